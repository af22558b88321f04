// Codec decode speed.
//
// Lossless7_1: three minutes of 7.1 24-bit 48 kHz PCM, coded losslessly by
// our AWC encoder into an MP4, decoded by decode_codec_input to a WAV file.
// The same PCM is written as a WAV, encoded by `flac -8` and decoded by
// `flac -d` in the same run; the report gives the codec decode's wall time
// as a ratio to flac's ("ratio_vs_flac", target <= 1; "ratio_of_best" sets
// the fastest iteration of each against the other, which shifts less when
// the machine is busy). Both read their input file and write a WAV; flac's
// time includes starting its process.
//
// Lossless7_1_4H: one minute of 7.1+4H, reported as a multiple of real time.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "codec/decode/codec_decoder.h"
#include "encode/cli/codec_mode.h"
#include "io/output_files.h"
#include "io/pcm_writer.h"
#include "io/temp_file.h"

extern char** environ;

namespace {

using namespace arok;
namespace fs = std::filesystem;
using Planar = std::vector<std::vector<std::int32_t>>;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kSpau = 1024;

// A scratch directory for the run, removed at exit.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string tmpl = temp_directory() + "/arok_bench_codec_XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  std::string file(const char* name) const { return (path / name).string(); }
};

ScratchDir& scratch() {
  static ScratchDir dir;
  return dir;
}

// Music-like material: a few partials per channel with slow vibrato, shared
// components between channels and a little noise, around -12 dBFS.
Planar make_material(std::size_t channels, std::size_t frames) {
  Planar out(channels, std::vector<std::int32_t>(frames));
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 2000.0);
  const double two_pi = 6.283185307179586;
  for (std::size_t c = 0; c < channels; ++c) {
    const double f0 = 110.0 * (1.0 + 0.25 * static_cast<double>(c % 5));
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const double vib = 1.0 + 0.003 * std::sin(two_pi * 5.0 * t);
      double v = 0.0;
      for (int h = 1; h <= 6; ++h) v += std::sin(two_pi * f0 * h * vib * t + c) / h;
      v += 0.8 * std::sin(two_pi * 220.0 * t);  // shared by every channel
      out[c][i] = static_cast<std::int32_t>(v * 600000.0 + noise(rng));
    }
  }
  return out;
}

// The codec file as arok3d-encode writes it: one bed, one lossless AWC PDU
// per access unit, order-12 prediction with channel pairs.
bool write_codec_file(const std::string& path, const std::vector<std::uint32_t>& ids, const Planar& pcm,
                      std::string& error) {
  encode_cli::CodecEncodeSettings settings;
  settings.samples_per_access_unit = kSpau;
  settings.lpc_order = 12;
  return encode_cli::write_lossless_codec_mp4(path, kRate, ids, pcm, settings, error);
}

bool write_wav(const std::string& path, const Planar& pcm, std::string& error) {
  const std::size_t channels = pcm.size(), frames = pcm[0].size();
  std::vector<std::uint8_t> bytes(channels * frames * 3);
  std::size_t k = 0;
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c) {
      const auto u = static_cast<std::uint32_t>(pcm[c][i]);
      bytes[k++] = static_cast<std::uint8_t>(u);
      bytes[k++] = static_cast<std::uint8_t>(u >> 8);
      bytes[k++] = static_cast<std::uint8_t>(u >> 16);
    }
  return write_pcm24_file(path, kRate, static_cast<unsigned>(channels), bytes, error, 0x63F);
}

// Runs a program (searched in PATH) without a shell; true on exit code 0.
bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Prepared {
  bool ok = false;
  std::string error;
  std::string mp4;
  std::string flac;
  double duration = 0;
};

Prepared prepare(const char* stem, const std::vector<std::uint32_t>& ids, double seconds, bool with_flac) {
  Prepared p;
  if (scratch().path.empty()) {
    p.error = "no scratch directory";
    return p;
  }
  const std::size_t frames = static_cast<std::size_t>(seconds * kRate) / kSpau * kSpau;
  p.duration = static_cast<double>(frames) / kRate;
  const Planar pcm = make_material(ids.size(), frames);
  p.mp4 = scratch().file((std::string(stem) + ".mp4").c_str());
  if (!write_codec_file(p.mp4, ids, pcm, p.error)) return p;
  if (with_flac) {
    const std::string wav = scratch().file((std::string(stem) + "_src.wav").c_str());
    p.flac = scratch().file((std::string(stem) + ".flac").c_str());
    if (!write_wav(wav, pcm, p.error)) return p;
    if (!run({"flac", "-8", "-s", "-f", "-o", p.flac, wav})) {
      p.error = "flac -8 failed (is flac installed?)";
      return p;
    }
  }
  p.ok = true;
  return p;
}

double decode_once(const Prepared& p, std::string& error) {
  CodecDecodeSettings settings;
  settings.input_path = p.mp4;
  settings.output_path = scratch().file("codec_out.wav");
  CodecDecodeReport report;
  const auto t0 = Clock::now();
  const bool ok = decode_codec_input(settings, report, error, {}) && commit_outputs(error);
  const double t = seconds_since(t0);
  return ok ? t : -1.0;
}

void BM_Lossless7_1VersusFlac(benchmark::State& state) {
  static const Prepared p = prepare("bed71", {0, 1, 2, 3, 4, 5, 7, 8}, 180.0, true);
  if (!p.ok) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  double codec_total = 0, flac_total = 0;
  double codec_best = 0, flac_best = 0;
  for (auto _ : state) {
    std::string error;
    const double t = decode_once(p, error);
    if (t < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto t0 = Clock::now();
    if (!run({"flac", "-d", "-s", "-f", "-o", scratch().file("flac_out.wav"), p.flac})) {
      state.SkipWithError("flac -d failed");
      return;
    }
    const double f = seconds_since(t0);
    codec_total += t;
    flac_total += f;
    codec_best = codec_best == 0 ? t : std::min(codec_best, t);
    flac_best = flac_best == 0 ? f : std::min(flac_best, f);
    state.SetIterationTime(t);
  }
  state.counters["ratio_vs_flac"] = codec_total / flac_total;
  // Fastest against fastest: less sensitive to other load on the machine.
  state.counters["ratio_of_best"] = codec_best / flac_best;
  state.counters["codec_s"] = codec_total / static_cast<double>(state.iterations());
  state.counters["flac_s"] = flac_total / static_cast<double>(state.iterations());
  state.counters["x_realtime"] = p.duration * static_cast<double>(state.iterations()) / codec_total;
}
BENCHMARK(BM_Lossless7_1VersusFlac)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Lossless7_1_4H(benchmark::State& state) {
  static const Prepared p = prepare("bed714", {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 13, 14}, 60.0, false);
  if (!p.ok) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  double total = 0;
  for (auto _ : state) {
    std::string error;
    const double t = decode_once(p, error);
    if (t < 0) {
      state.SkipWithError(error.c_str());
      return;
    }
    total += t;
    state.SetIterationTime(t);
  }
  state.counters["x_realtime"] = p.duration * static_cast<double>(state.iterations()) / total;
}
BENCHMARK(BM_Lossless7_1_4H)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
