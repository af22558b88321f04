// AWC lossless decode throughput on music-like material.
//
// Several minutes of 24-bit 48 kHz PCM (7.1 = 8 channels, 7.1+4H = 12
// channels) are coded once by our AWC lossless encoder, one payload per
// access unit as the codec stream carries them; the benchmarks then decode
// every payload. "x_realtime" is seconds of audio decoded per second.
//
// BM_AwcVsFlac_8ch decodes the same 8-channel PCM both ways in every
// iteration: our decoder, and `flac -d` on that PCM coded with `flac -8`
// (coded once, before timing). "vs_flac_cpu" and "vs_flac_wall" are flac's
// time divided by ours: 1 or more means we decode at least as fast. The CPU
// figure (our thread's CPU time against the child's user+system time) is the
// steadier one on a loaded machine.
//
// "encode_x_realtime" is the AWC lossless encoder's own speed (CPU time,
// material generation excluded), for the record.
//
// AROK_BENCH_AWC_SECONDS overrides the length of the material (default 180).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/awc/awc_decoder.h"
#include "encode/awc/awc_encoder.h"

extern char** environ;

namespace {

using namespace arok;

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrame = 2048;  // samples per access unit
constexpr unsigned kDepth = 24;

std::uint64_t material_seconds() {
  if (const char* s = std::getenv("AROK_BENCH_AWC_SECONDS")) {
    const long v = std::strtol(s, nullptr, 10);
    if (v > 0 && v <= 3600) return static_cast<std::uint64_t>(v);
  }
  return 180;
}

// Music-like material: a few shared voices (harmonic tones with moving
// pitch and note envelopes, percussive noise bursts) panned over the
// channels, plus each channel's own low-level noise floor. Channels are
// correlated, as real mixes are, so channel pairs pay off.
class Material {
 public:
  Material(std::uint32_t channels, std::uint32_t seed) : channels_(channels), rng_(seed) {
    for (unsigned v = 0; v < kVoices; ++v) {
      Voice& voice = voices_[v];
      voice.base_hz = 55.0 * std::pow(2.0, (static_cast<double>(rng_() % 36)) / 12.0);
      for (std::uint32_t c = 0; c < channels; ++c) {
        voice.gain[c] = 0.15 + 0.35 * unit();
      }
      voice.gain[(v * 3) % channels] += 0.4;
    }
    noise_state_.assign(channels, 0.0);
  }

  // The next `count` frames, planar, at 24 bits.
  void next(std::size_t count, std::vector<std::vector<std::int32_t>>& out) {
    const double top = 8388607.0;
    out.resize(channels_);
    for (auto& ch : out) ch.assign(count, 0);
    for (std::size_t i = 0; i < count; ++i, ++t_) {
      double mix[kVoices];
      for (unsigned v = 0; v < kVoices; ++v) mix[v] = voices_[v].sample(t_, *this);
      double burst = 0.0;
      if (t_ % 12000 == 0) burst_level_ = 0.3 * unit();
      burst_level_ *= 0.9993;
      burst_state_ = 0.6 * burst_state_ + 0.4 * gauss();
      burst = burst_level_ * burst_state_;
      for (std::uint32_t c = 0; c < channels_; ++c) {
        double x = 0.0;
        for (unsigned v = 0; v < kVoices; ++v) x += voices_[v].gain[c] * mix[v];
        x += burst * (0.5 + 0.1 * (c % 5));
        // Noise floor around -95 dBFS, lightly coloured.
        noise_state_[c] = 0.5 * noise_state_[c] + gauss() * 18.0e-6;
        x += noise_state_[c];
        x = std::clamp(x * 0.5, -1.0, 1.0);
        out[c][i] = static_cast<std::int32_t>(std::lround(x * top));
      }
    }
  }

 private:
  static constexpr unsigned kVoices = 5;
  static constexpr std::uint32_t kMaxChannels = 16;

  double unit() { return static_cast<double>(rng_() % 1000000) / 1000000.0; }

  // Roughly Gaussian noise of unit variance (a sum of four uniforms from a
  // xorshift generator), cheap enough to make minutes of material quickly.
  double gauss() {
    noise_ ^= noise_ << 13;
    noise_ ^= noise_ >> 7;
    noise_ ^= noise_ << 17;
    const std::uint64_t r = noise_;
    const double sum = static_cast<double>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48));
    return (sum / 65536.0 - 2.0) * 1.7320508075688772;
  }

  struct Voice {
    double base_hz = 110.0;
    double gain[kMaxChannels] = {};
    double phase = 0.0;
    double env = 0.0;
    double hz = 110.0;

    double sample(std::uint64_t t, Material& m) {
      // A new note every quarter second or so, decaying.
      if (t % 11025 == 0) {
        env = 0.2 + 0.5 * m.unit();
        hz = base_hz * std::pow(2.0, static_cast<double>(m.rng_() % 12) / 12.0);
      }
      env *= 0.99996;
      const double vibrato = 1.0 + 0.003 * std::sin(2.0 * M_PI * 5.0 * static_cast<double>(t) / kRate);
      phase += 2.0 * M_PI * hz * vibrato / kRate;
      if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
      return env * (0.6 * std::sin(phase) + 0.25 * std::sin(2.0 * phase + 0.3) + 0.1 * std::sin(3.0 * phase + 1.1) +
                    0.05 * std::sin(5.0 * phase));
    }
  };

  std::uint32_t channels_;
  std::mt19937 rng_;
  Voice voices_[kVoices];
  std::vector<double> noise_state_;
  std::uint64_t noise_ = 0x9E3779B97F4A7C15ull;
  double burst_level_ = 0.0;
  double burst_state_ = 0.0;
  std::uint64_t t_ = 0;
};

struct Coded {
  bool ok = false;
  std::string error;
  std::uint32_t channels = 0;
  std::uint64_t frames = 0;
  std::vector<std::vector<std::uint8_t>> payloads;  // one per access unit
  std::vector<std::uint64_t> payload_bits;
  std::uint64_t coded_bytes = 0;
  std::uint64_t checksum = 0;  // over the source samples
  double encode_seconds = 0.0;
  std::vector<std::uint8_t> interleaved;  // s24le, kept only when asked for
};

AwcStreamGeometry geometry() {
  AwcStreamGeometry g;
  g.block_size = kFrame;
  g.sample_rate = kRate;
  g.factor = 1;
  g.bit_depth = kDepth;
  return g;
}

std::uint64_t mix(std::uint64_t h, std::int32_t v) {
  h ^= static_cast<std::uint32_t>(v);
  return h * 0x100000001b3ull;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::unique_ptr<Coded> encode_material(std::uint32_t channels, bool keep_pcm) {
  auto coded = std::make_unique<Coded>();
  coded->channels = channels;
  const std::uint64_t units = material_seconds() * kRate / kFrame;
  coded->frames = units * kFrame;
  Material material(channels, 20260 + channels);
  AwcEncodeOptions options;
  options.lpc_order = 8;
  options.subblock_count = 1;
  options.pair_mode = AwcPairMode::automatic;
  const AwcStreamGeometry g = geometry();
  std::vector<std::vector<std::int32_t>> pcm;
  std::uint64_t h = 0xcbf29ce484222325ull;
  if (keep_pcm) coded->interleaved.reserve(coded->frames * channels * 3);
  double encode_seconds = 0.0;
  for (std::uint64_t u = 0; u < units; ++u) {
    material.next(kFrame, pcm);
    for (const auto& ch : pcm)
      for (std::int32_t v : ch) h = mix(h, v);
    if (keep_pcm) {
      for (std::uint32_t i = 0; i < kFrame; ++i)
        for (std::uint32_t c = 0; c < channels; ++c) {
          const std::uint32_t v = static_cast<std::uint32_t>(pcm[c][i]);
          coded->interleaved.push_back(static_cast<std::uint8_t>(v));
          coded->interleaved.push_back(static_cast<std::uint8_t>(v >> 8));
          coded->interleaved.push_back(static_cast<std::uint8_t>(v >> 16));
        }
    }
    BitWriter w;
    AwcEncodeReport report;
    const double begin = thread_cpu_seconds();
    if (!encode_awc_lossless(w, g, kFrame, pcm, options, report, coded->error)) return coded;
    encode_seconds += thread_cpu_seconds() - begin;
    coded->payload_bits.push_back(w.bit_position());
    coded->payloads.push_back(w.take_bytes());
    coded->coded_bytes += coded->payloads.back().size();
  }
  coded->encode_seconds = encode_seconds;
  coded->checksum = h;
  coded->ok = true;
  return coded;
}

const Coded& material(std::uint32_t channels) {
  static std::map<std::uint32_t, std::unique_ptr<Coded>> cache;
  auto it = cache.find(channels);
  if (it == cache.end()) it = cache.emplace(channels, encode_material(channels, channels == 8)).first;
  return *it->second;
}

// Decodes every access unit; false (with error) on any failure. checksum
// receives the hash of the decoded samples in source order.
bool decode_all(const Coded& c, std::vector<std::vector<std::int32_t>>& out, std::uint64_t* checksum,
                std::string& error) {
  const AwcStreamGeometry g = geometry();
  std::uint64_t h = 0xcbf29ce484222325ull;
  AwcWorkspace workspace;  // one decode run: owned for the whole pass
  if (!workspace.reserve(c.channels, kFrame, error)) return false;
  for (std::size_t u = 0; u < c.payloads.size(); ++u) {
    BitReader reader(c.payloads[u], 0, c.payload_bits[u]);
    if (!decode_awc_lossless(reader, g, c.channels, kFrame, workspace, out, error)) return false;
    if (reader.remaining_bits() != 0) {
      error = "payload under-read";
      return false;
    }
    if (checksum != nullptr)
      for (const auto& ch : out)
        for (std::int32_t v : ch) h = mix(h, v);
    benchmark::DoNotOptimize(out.data());
  }
  if (checksum != nullptr) *checksum = h;
  return true;
}

// Checks once that the material decodes bit-exactly before it is timed.
bool verified(const Coded& c, benchmark::State& state) {
  if (!c.ok) {
    state.SkipWithError(("encoder failed: " + c.error).c_str());
    return false;
  }
  std::vector<std::vector<std::int32_t>> out;
  std::uint64_t h = 0;
  std::string error;
  if (!decode_all(c, out, &h, error)) {
    state.SkipWithError(("decoder failed: " + error).c_str());
    return false;
  }
  if (h != c.checksum) {
    state.SkipWithError("decoded samples differ from the source");
    return false;
  }
  return true;
}

void set_material_counters(benchmark::State& state, const Coded& c) {
  const double seconds = static_cast<double>(c.frames) / kRate;
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio_pct"] = 100.0 * static_cast<double>(c.coded_bytes) /
                                (static_cast<double>(c.frames) * c.channels * 3.0);
  state.counters["encode_x_realtime"] = c.encode_seconds > 0 ? seconds / c.encode_seconds : 0.0;
}

void BM_AwcLosslessDecode(benchmark::State& state) {
  const Coded& c = material(static_cast<std::uint32_t>(state.range(0)));
  if (!verified(c, state)) return;
  std::vector<std::vector<std::int32_t>> out;
  std::string error;
  for (auto _ : state) {
    if (!decode_all(c, out, nullptr, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  set_material_counters(state, c);
}
// Rates are per CPU second of the benchmark thread: on a shared machine the
// wall clock mostly measures the other load.
BENCHMARK(BM_AwcLosslessDecode)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

// ---- flac -8 / flac -d on the same PCM --------------------------------------

std::string temp_dir() {
  for (const char* name : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

// A file created exclusively (mkstemps) and removed with this object.
class TempFile {
 public:
  explicit TempFile(const char* suffix) {
    std::string pattern = temp_dir() + "/arok-bench-awc-XXXXXX" + suffix;
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    fd_ = mkstemps(buf.data(), static_cast<int>(std::strlen(suffix)));
    if (fd_ >= 0) path_ = buf.data();
  }
  ~TempFile() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

struct ChildResult {
  bool ok = false;
  double cpu_seconds = 0.0;
  double wall_seconds = 0.0;
};

// Runs argv (no shell) with standard output and error going to /dev/null
// and reports the child's CPU time.
ChildResult run_program(const std::vector<std::string>& args) {
  ChildResult r;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto begin = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return r;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<std::string> raw_format_args(std::uint32_t channels) {
  return {"--force-raw-format", "--endian=little",
          "--sign=signed",      "--channels=" + std::to_string(channels),
          "--bps=24",           "--sample-rate=" + std::to_string(kRate)};
}

void BM_AwcVsFlac_8ch(benchmark::State& state) {
  const Coded& c = material(8);
  if (!verified(c, state)) return;
  TempFile raw(".raw");
  TempFile flac(".flac");
  if (!raw.ok() || !flac.ok() || !write_all(raw.fd(), c.interleaved)) {
    state.SkipWithError("cannot write the temporary PCM");
    return;
  }
  std::vector<std::string> encode = {"flac", "-8", "-s", "-f"};
  for (const std::string& a : raw_format_args(8)) encode.push_back(a);
  encode.insert(encode.end(), {"-o", flac.path(), raw.path()});
  const ChildResult encoded = run_program(encode);
  if (!encoded.ok) {
    state.SkipWithError("flac -8 failed (is flac installed?)");
    return;
  }
  std::vector<std::string> decode = {"flac",          "-d",       "-s", "-c", "--force-raw-format", "--endian=little",
                                     "--sign=signed", flac.path()};

  std::vector<std::vector<std::int32_t>> out;
  std::string error;
  double awc_cpu = 0.0, awc_wall = 0.0, flac_cpu = 0.0, flac_wall = 0.0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    if (!decode_all(c, out, nullptr, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    const double cpu = thread_cpu_seconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const ChildResult f = run_program(decode);
    if (!f.ok) {
      state.SkipWithError("flac -d failed");
      return;
    }
    awc_cpu += cpu;
    awc_wall += wall;
    flac_cpu += f.cpu_seconds;
    flac_wall += f.wall_seconds;
    state.SetIterationTime(wall);
  }
  const double seconds = static_cast<double>(c.frames) / kRate;
  const double n = static_cast<double>(state.iterations());
  state.counters["vs_flac_cpu"] = awc_cpu > 0 ? flac_cpu / awc_cpu : 0.0;
  state.counters["vs_flac_wall"] = awc_wall > 0 ? flac_wall / awc_wall : 0.0;
  state.counters["awc_x_realtime_cpu"] = awc_cpu > 0 ? seconds * n / awc_cpu : 0.0;
  state.counters["flac_x_realtime_cpu"] = flac_cpu > 0 ? seconds * n / flac_cpu : 0.0;
  struct stat st {};
  state.counters["flac_ratio_pct"] = ::stat(flac.path().c_str(), &st) == 0
                                         ? 100.0 * static_cast<double>(st.st_size) /
                                               static_cast<double>(c.interleaved.size())
                                         : 0.0;
  state.counters["awc_ratio_pct"] = 100.0 * static_cast<double>(c.coded_bytes) /
                                    static_cast<double>(c.interleaved.size());
}
BENCHMARK(BM_AwcVsFlac_8ch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
