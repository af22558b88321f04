// Native export end to end: the built arok3d-decode turns a 1-minute and a
// 10-minute 5.1 carrier of 5.1_4H into a 10-channel 24-bit WAV (streaming
// export). Each run is a child process, so its peak RSS comes from the
// kernel's accounting. In the same iteration ffmpeg rewrites the same input
// as plain 24-bit PCM (`ffmpeg -i in.wav -c:a pcm_s24le out.wav`) as the
// yardstick for time.
//
// Targets: the 10-minute decode's peak RSS within 10% of the 1-minute one
// (memory does not grow with length) and a decode time of at most 2x the
// ffmpeg rewrite. Each case runs three rounds, ffmpeg and the decoder in
// turn, and the time ratio compares the best round of each (the shared
// machine adds noise, never removes it). The summary after the benchmark
// table prints both ratios, and the CPU-time ratio beside the wall-time one.
//
// The decoder is looked up as ../src/arok3d-decode next to this program's
// directory, or AROK_DECODER when set. Scratch files go to TMPDIR (or /tmp)
// and are removed at exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_child.h"
#include "encode/carrier/carrier_writer.h"
#include "io/pcm_writer.h"

namespace {

using namespace arok;
using bench::ChildResult;
using bench::run_child;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint64_t kMinuteFrames = 60ull * kRate;  // 2880 sync blocks of 1000

std::string decoder_path() {
  if (const char* env = std::getenv("AROK_DECODER"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "arok3d-decode").string();
}

fs::path scratch_dir() {
  static const fs::path dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arok_bench_native_XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    const char* made = mkdtemp(buf.data());
    return made != nullptr ? fs::path(made) : fs::path();
  }();
  return dir;
}

// The 1- and 10-minute carriers: one minute is written by the carrier writer
// and repeated (a minute is a whole number of sync blocks, so the repeats
// continue the block grid). Both files are made on first use and every
// buffer is released before any child runs: a child's peak RSS as the
// kernel reports it includes what the parent held when the child was
// spawned.
bool make_carriers(std::map<int, std::string>& made) {
  std::vector<std::uint8_t> minute_pcm;
  std::uint32_t channels = 0;
  {
    std::vector<std::vector<std::int32_t>> src;
    std::uint32_t c = 0;
    const SpeakerMask decoded = 0x663F;
    for (std::uint32_t s = 0; s < kSpeakerChannelCount; ++s) {
      if (!mask_has(decoded, s)) continue;
      std::vector<std::int32_t> v(kMinuteFrames);
      for (std::uint64_t j = 0; j < kMinuteFrames; ++j) {
        const double t = static_cast<double>(j) / kRate;
        v[j] = static_cast<std::int32_t>(1.4e6 * (0.6 * std::sin(2 * M_PI * (70.0 + 29.0 * c) * t + c) +
                                                  0.3 * std::sin(2 * M_PI * (190.0 + 37.0 * c) * t)));
      }
      src.push_back(std::move(v));
      ++c;
    }
    CarrierWriterConfig cfg;  // 5.1_4H over 5.1, blocks of 1000
    CarrierWriterResult w;
    std::string error;
    if (!write_carrier(src, cfg, w, error)) {
      std::fprintf(stderr, "carrier writer: %s\n", error.c_str());
      return false;
    }
    channels = w.channels;
    minute_pcm.resize(w.interleaved.size() * 3);
    for (std::size_t i = 0; i < w.interleaved.size(); ++i) {
      const auto u = static_cast<std::uint32_t>(w.interleaved[i]);
      minute_pcm[3 * i] = static_cast<std::uint8_t>(u);
      minute_pcm[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
      minute_pcm[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
    }
  }
  for (int minutes : {1, 10}) {
    const std::string path = (scratch_dir() / ("carrier_" + std::to_string(minutes) + "min.wav")).string();
    PcmFileWriter writer;
    std::string error;
    bool ok = writer.open(path, kRate, static_cast<std::uint16_t>(channels), kMinuteFrames * minutes, error, 0x60F);
    for (int m = 0; ok && m < minutes; ++m) ok = writer.append(minute_pcm, error);
    if (!ok || !writer.finish(error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    made[minutes] = path;
  }
  minute_pcm = {};
  malloc_trim(0);
  return true;
}

std::string carrier_file(int minutes) {
  static std::map<int, std::string> made;
  static const bool ok = make_carriers(made);
  if (!ok) return {};
  const auto it = made.find(minutes);
  return it == made.end() ? std::string() : it->second;
}

struct Figures {
  double best_decode_s = 0;
  double best_ffmpeg_s = 0;
  double decode_s = 0;
  double ffmpeg_s = 0;
  double decode_cpu_s = 0;
  double ffmpeg_cpu_s = 0;
  long decode_rss_kb = 0;
  long ffmpeg_rss_kb = 0;
};
std::map<int, Figures> g_figures;

void BM_NativeExportVsFfmpeg(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  const std::string input = carrier_file(minutes);
  const std::string decoder = decoder_path();
  if (input.empty() || !fs::exists(decoder)) {
    state.SkipWithError(("missing input or decoder " + decoder).c_str());
    return;
  }
  const std::string decoded = (scratch_dir() / "decoded.wav").string();
  const std::string rewritten = (scratch_dir() / "rewritten.wav").string();
  Figures f;
  for (auto _ : state) {
    // Fresh files each round: truncating last round's output would be timed too.
    fs::remove(rewritten);
    fs::remove(decoded);
    const ChildResult ff =
        run_child({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", input, "-c:a", "pcm_s24le", rewritten});
    const ChildResult dec = run_child({decoder, "-i", input, "-o", decoded});
    if (!ff.ok || !dec.ok) {
      state.SkipWithError(!ff.ok ? "ffmpeg failed" : "arok3d-decode failed");
      return;
    }
    state.SetIterationTime(dec.seconds);
    f.best_decode_s = f.best_decode_s == 0 ? dec.seconds : std::min(f.best_decode_s, dec.seconds);
    f.best_ffmpeg_s = f.best_ffmpeg_s == 0 ? ff.seconds : std::min(f.best_ffmpeg_s, ff.seconds);
    f.decode_s += dec.seconds;
    f.ffmpeg_s += ff.seconds;
    f.decode_cpu_s += dec.cpu_seconds;
    f.ffmpeg_cpu_s += ff.cpu_seconds;
    f.decode_rss_kb = std::max(f.decode_rss_kb, dec.peak_rss_kb);
    f.ffmpeg_rss_kb = std::max(f.ffmpeg_rss_kb, ff.peak_rss_kb);
  }
  const double n = static_cast<double>(state.iterations());
  f.decode_s /= n;
  f.ffmpeg_s /= n;
  f.decode_cpu_s /= n;
  f.ffmpeg_cpu_s /= n;
  g_figures[minutes] = f;
  state.counters["decode_s"] = f.decode_s;
  state.counters["ffmpeg_s"] = f.ffmpeg_s;
  state.counters["time_ratio"] = f.best_ffmpeg_s > 0 ? f.best_decode_s / f.best_ffmpeg_s : 0;
  state.counters["cpu_ratio"] = f.ffmpeg_cpu_s > 0 ? f.decode_cpu_s / f.ffmpeg_cpu_s : 0;
  state.counters["peak_rss_MiB"] = static_cast<double>(f.decode_rss_kb) / 1024.0;
  state.counters["x_realtime"] = f.decode_s > 0 ? 60.0 * minutes / f.decode_s : 0;
  fs::remove(decoded);
  fs::remove(rewritten);
  fs::remove(decoded.substr(0, decoded.size() - 4) + ".xml");
}
BENCHMARK(BM_NativeExportVsFfmpeg)->Arg(1)->Arg(10)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  if (g_figures.count(1) && g_figures.count(10)) {
    const Figures& a = g_figures[1];
    const Figures& b = g_figures[10];
    const double rss_ratio = a.decode_rss_kb > 0 ? static_cast<double>(b.decode_rss_kb) / a.decode_rss_kb : 0;
    std::printf("\nnative export summary\n");
    std::printf("  peak RSS  1 min: %.1f MiB, 10 min: %.1f MiB, ratio %.3f (target <= 1.10) %s\n",
                a.decode_rss_kb / 1024.0, b.decode_rss_kb / 1024.0, rss_ratio, rss_ratio <= 1.10 ? "ok" : "MISSED");
    for (const auto& [minutes, f] : g_figures) {
      const double ratio = f.best_ffmpeg_s > 0 ? f.best_decode_s / f.best_ffmpeg_s : 0;
      std::printf(
          "  %2d min: decode best %.2f s (mean %.2f), ffmpeg pcm_s24le rewrite best %.2f s (mean %.2f),"
          " ratio %.2f (target <= 2.0) %s; mean CPU time %.2f s vs %.2f s, ratio %.2f\n",
          minutes, f.best_decode_s, f.decode_s, f.best_ffmpeg_s, f.ffmpeg_s, ratio, ratio <= 2.0 ? "ok" : "MISSED",
          f.decode_cpu_s, f.ffmpeg_cpu_s, f.ffmpeg_cpu_s > 0 ? f.decode_cpu_s / f.ffmpeg_cpu_s : 0);
    }
  }
  std::error_code ec;
  if (!scratch_dir().empty()) fs::remove_all(scratch_dir(), ec);
  return 0;
}
