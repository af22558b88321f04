// Binaural rendering speed against ffmpeg's "headphone" filter.
//
// Both render the same one-minute, 10-channel 48 kHz 24-bit input through the
// same 8192-tap responses (bank 0, room HOME, tapered like the renderer does)
// to stereo. ffmpeg runs as a child process on WAV files in a private temp
// directory; its time therefore includes reading the input, so a plain
// decode of the same file is timed as well and the report gives the ratio
// against both the whole ffmpeg run and its filtering share alone.
// Target: ratio < 1 (faster than ffmpeg).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "binaural/ir_bank.h"

// Lets posix_spawnp hand each child the benchmark's own environment, so PATH lookup and temp
// variables carry over.
extern char** environ;

namespace {

using namespace arok;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 10;
// One minute at 48 kHz is 2,880,000 frames per channel.
constexpr std::size_t kFrames = std::size_t{kRate} * 60;
// This order must match kFfmpegMap and the columns written to the response file, because channel c
// of the input is rendered with the responses at column pair c.
const std::vector<SpeakerChannel> kLayout = {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS};
// The same loudspeakers in ffmpeg's names and as a WAVE channel mask, in
// the same order (the mask's bit order).
constexpr const char* kFfmpegMap = "FL|FR|FC|LFE|SL|SR|TFL|TFR|TBL|TBR";
// The bits rise from entry to entry, so WAVE's bit-ordered channel assignment reads the
// interleaved channels in the same order as kLayout.
constexpr std::uint32_t kWaveMask = 0x1 | 0x2 | 0x4 | 0x8 | 0x200 | 0x400 | 0x1000 | 0x4000 | 0x8000 | 0x20000;

// Built once on first use (function-local static) and shared by every benchmark. With a fixed
// seed, each run gets the same 86,400,000 bytes: interleaved 24-bit little-endian samples within
// ±2,000,000.
const std::vector<std::uint8_t>& input_pcm() {
  static const std::vector<std::uint8_t> pcm = [] {
    std::vector<std::uint8_t> b(kFrames * kChannels * 3);
    std::mt19937 rng(1);
    std::uniform_int_distribution<std::int32_t> d(-2000000, 2000000);
    for (std::size_t i = 0; i < kFrames * kChannels; ++i) {
      // The cast to unsigned keeps the two's-complement bits, so the low three bytes form a
      // correctly signed 24-bit sample.
      const auto u = static_cast<std::uint32_t>(d(rng));
      b[3 * i] = static_cast<std::uint8_t>(u), b[3 * i + 1] = static_cast<std::uint8_t>(u >> 8),
            b[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
    }
    return b;
  }();
  return pcm;
}

// Appends the low `bytes` bytes of v, least significant first; higher bytes are dropped.
void le(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// WAVE_FORMAT_EXTENSIBLE header; format 1 = PCM, 3 = float.
std::string wav_header(std::uint32_t channels, std::uint32_t bits, std::uint32_t format, std::uint32_t mask,
                       std::uint64_t data_bytes) {
  std::string h = "RIFF";
  // The header is 68 bytes, and the RIFF size counts everything after its own 8-byte tag and size,
  // hence data plus 60.
  le(h, static_cast<std::uint32_t>(data_bytes + 60), 4);
  h += "WAVEfmt ";
  le(h, 40, 4);
  le(h, 0xFFFE, 2);
  le(h, channels, 2);
  le(h, kRate, 4);
  // Byte rate; for the input, 48000 × 10 × 24 / 8 = 1,440,000.
  le(h, kRate * channels * bits / 8, 4);
  le(h, channels * bits / 8, 2);
  le(h, bits, 2);
  // 22 extension bytes: valid bits, channel mask and the 16-byte sub-format GUID.
  le(h, 22, 2);
  le(h, bits, 2);
  le(h, mask, 4);
  le(h, format, 4);  // sub-format GUID: xxxxxxxx-0000-0010-8000-00aa00389b71
  const unsigned char guid_tail[12] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  h.append(reinterpret_cast<const char*>(guid_tail), 12);
  h += "data";
  le(h, static_cast<std::uint32_t>(data_bytes), 4);
  return h;
}

// O_EXCL makes the call fail rather than reuse an existing file. The header must go out in one
// write, while the data loop resumes after partial writes. A failing close also counts as failure.
bool write_file(const std::string& path, const std::string& header, const void* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, header.data(), header.size()) == static_cast<ssize_t>(header.size());
  const auto* p = static_cast<const char*>(data);
  while (ok && size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) ok = false;
    else p += n, size -= static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

// First non-empty of TEMP, TMP and TMPDIR, else /tmp.
std::string temp_root() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

// Private directory with the ffmpeg inputs; removed at exit.
struct FfmpegFiles {
  std::string dir, input, hrir;
  // Set only after both files are written; every early return leaves it false.
  bool ok = false;
  FfmpegFiles() {
    std::string templ = temp_root() + "/arok-bench-binaural-XXXXXX";
    // mkdtemp rewrites the XXXXXX in templ in place. On failure dir stays empty, so the destructor
    // removes nothing.
    if (::mkdtemp(templ.data()) == nullptr) return;
    dir = templ;
    input = dir + "/input.wav";
    hrir = dir + "/hrir.wav";
    const auto& pcm = input_pcm();
    if (!write_file(input, wav_header(kChannels, 24, 1, kWaveMask, pcm.size()), pcm.data(), pcm.size())) return;

    IrBank bank;
    std::string error;
    if (!bank.open_resource(error)) return;
    const std::uint32_t L = bank.header().ir_length;
    // One frame per tap with 2 × kChannels float columns: ears 0 and 1 of channel c go to columns
    // 2c and 2c+1.
    std::vector<float> ir(std::size_t{L} * 2 * kChannels);
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      const auto entry = bank.entry(0, kRoomHome, 0, *bank.channel_index(kLayout[c]));
      for (std::uint32_t ear = 0; ear < 2; ++ear)
        for (std::uint32_t j = 0; j < L; ++j) {
          double v = IrBank::sample(entry, ear, j);
          // Linear fade over the last 1024 taps: for L = 8192, taps 7168 through 8191 are scaled
          // from 1 down to 1/1024.
          if (j + 1024 >= L) v *= (L - j) / 1024.0;
          ir[std::size_t{j} * 2 * kChannels + 2 * c + ear] = static_cast<float>(v);
        }
    }
    // Mask 0, because these columns are response pairs rather than loudspeakers; format 3 stores
    // 32-bit floats, 4 bytes per sample.
    ok = write_file(hrir, wav_header(2 * kChannels, 32, 3, 0, ir.size() * 4), ir.data(), ir.size() * 4);
  }
  ~FfmpegFiles() {
    if (!input.empty()) ::unlink(input.c_str());
    if (!hrir.empty()) ::unlink(hrir.c_str());
    // rmdir only succeeds once both files are gone, so the files are unlinked first.
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// Created on the first ffmpeg benchmark and shared by both; its destructor runs at program exit.
FfmpegFiles& ffmpeg_files() {
  static FfmpegFiles f;
  return f;
}

bool run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // No file actions, so the child inherits this process's stdout and stderr; the quiet ffmpeg
  // flags keep that output small.
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // Retries until waitpid succeeds, for instance after being interrupted by a signal.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Mean seconds per run, read by main after all benchmarks. Each stays 0 if its benchmark is
// skipped or not selected, and main then prints nothing for it.
double g_ours = 0, g_ffmpeg = 0, g_ffmpeg_decode = 0;

// Guards against dividing by zero iterations.
double mean_seconds(benchmark::State& state, double total) {
  return state.iterations() > 0 ? total / static_cast<double>(state.iterations()) : 0.0;
}

void BM_RenderBinauralOneMinute10ch(benchmark::State& state) {
  const auto& in = input_pcm();
  std::vector<std::uint8_t> out;
  std::string error;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The output buffer is reused across iterations; only the render call sits inside the timed
    // span.
    if (!render_binaural_buffer(in, 24, kRate, kChannels, kLayout, kRoomHome, 0, out, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
    benchmark::DoNotOptimize(out.data());
  }
  g_ours = mean_seconds(state, total);
}

void ffmpeg_bench(benchmark::State& state, bool filter, double& result) {
  FfmpegFiles& f = ffmpeg_files();
  if (!f.ok) {
    state.SkipWithError("cannot prepare ffmpeg input files");
    return;
  }
  // `-f null -` discards ffmpeg's output, so a run costs reading the input plus, when filtering,
  // the headphone render.
  std::vector<std::string> args = {"ffmpeg",    "-hide_banner", "-nostdin", "-nostats",
                                   "-loglevel", "error",        "-i",       f.input};
  if (filter) {
    args.insert(args.end(),
                {"-i", f.hrir, "-filter_complex",
                 std::string("[0:a][1:a]headphone=map=") + kFfmpegMap + ":hrir=multich[out]", "-map", "[out]"});
  }
  args.insert(args.end(), {"-f", "null", "-"});
  double total = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!run(args)) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(s);
    total += s;
  }
  result = mean_seconds(state, total);
}

// Times the whole ffmpeg run, including process start and reading input.wav.
void BM_FfmpegHeadphoneOneMinute10ch(benchmark::State& state) { ffmpeg_bench(state, true, g_ffmpeg); }
// The same run without the filter, so main can subtract it.
void BM_FfmpegDecodeOnlyOneMinute10ch(benchmark::State& state) { ffmpeg_bench(state, false, g_ffmpeg_decode); }

BENCHMARK(BM_RenderBinauralOneMinute10ch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegHeadphoneOneMinute10ch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegDecodeOnlyOneMinute10ch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Example: ours 1.2 s and headphone 2.0 s give a ratio of 0.6; with a plain decode of 0.5 s,
  // filtering alone is 1.5 s and its ratio is 0.8.
  if (g_ours > 0 && g_ffmpeg > 0) {
    std::printf("binaural one minute, 10 ch: ours %.3f s, ffmpeg headphone %.3f s -> ratio %.3f (target < 1)\n", g_ours,
                g_ffmpeg, g_ours / g_ffmpeg);
    const double filtering = g_ffmpeg - g_ffmpeg_decode;
    // Printed only when the decode-only run succeeded and is shorter than the filtered run.
    if (g_ffmpeg_decode > 0 && filtering > 0)
      std::printf("against ffmpeg's filtering alone (%.3f s, run minus plain decode): ratio %.3f\n", filtering,
                  g_ours / filtering);
  }
  return 0;
}
