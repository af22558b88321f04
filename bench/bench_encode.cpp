// The encoder end to end, each run a child process of the built
// arok3d-encode (or AROK_ENCODER), measured by the kernel's accounting:
//
// - memory: peak RSS of the carrier command (5.1_4H in 5.1, the built-in
//   demo signal) and of the codec command (a 6-channel WAV) at 1 and at 10
//   minutes. Target: at most 64 MiB, the 10-minute run within 10% of the
//   1-minute one (memory does not grow with length).
// - speed: the carrier of a 1-minute 10-channel WAV source. Target: at least
//   40x real time in CPU time (one core); the peer is ffmpeg rewriting the
//   same source as 24-bit PCM in the same run.
// - size: codec MP4 against `flac -8` on noise, tones, music-like material
//   and 16-bit speech-like material in 24-bit words. Targets: at most 1.02x
//   flac's size, 1.05x for the 16-bit material.
//
// Scratch files go to TMPDIR (or /tmp) and are removed at exit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_child.h"
#include "io/pcm_writer.h"

namespace {

using arok::bench::ChildResult;
using arok::bench::run_child;
namespace fs = std::filesystem;

constexpr std::uint32_t kRate = 48000;

std::string encoder_path() {
  if (const char* env = std::getenv("AROK_ENCODER"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "src" / "arok3d-encode").string();
}

struct Scratch {
  fs::path dir;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arok_bench_encode_XXXXXX";
    if (mkdtemp(templ.data()) != nullptr) dir = templ;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string file(const std::string& name) const { return (dir / name).string(); }
};

// Sample j of channel c of a material, 24-bit.
using Material = double (*)(std::uint32_t c, std::uint64_t j, std::mt19937& rng);

double tones(std::uint32_t c, std::uint64_t j, std::mt19937&) {
  const double t = static_cast<double>(j) / kRate;
  return 2.4e6 * std::sin(2 * M_PI * (110.0 + 41.0 * c) * t + c) + 1.2e6 * std::sin(2 * M_PI * (330.0 + 7.0 * c) * t);
}

double noise(std::uint32_t, std::uint64_t, std::mt19937& rng) {
  return std::normal_distribution<double>(0.0, 6e5)(rng);
}

// Notes that change every half second under a slow swell, a shared noise
// floor (a room), one channel a little later than the other.
double music(std::uint32_t c, std::uint64_t j, std::mt19937& rng) {
  const double t = static_cast<double>(j) / kRate - 0.0007 * c;
  const double note = 220.0 * std::pow(2.0, static_cast<double>((static_cast<int>(t * 2) * 5) % 12) / 12.0);
  const double swell = 0.6 + 0.4 * std::sin(2 * M_PI * 0.25 * t);
  return swell * (1.8e6 * std::sin(2 * M_PI * note * t) + 6e5 * std::sin(2 * M_PI * 3 * note * t)) +
         std::normal_distribution<double>(0.0, 3e4)(rng);
}

// Bursts of band-limited noise with pauses, quantised to 16 bits.
double speech16(std::uint32_t, std::uint64_t j, std::mt19937& rng) {
  static double low = 0;
  const double t = static_cast<double>(j) / kRate;
  const double gate = std::sin(2 * M_PI * 0.7 * t) > -0.2 ? 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t) : 0.0;
  low += 0.25 * (std::normal_distribution<double>(0.0, 1.5e6)(rng) - low);
  return std::round(gate * low / 256.0) * 256.0;
}

bool write_material(const std::string& path, Material m, std::uint32_t channels, std::uint64_t frames) {
  arok::PcmFileWriter w;
  std::string error;
  if (!w.open(path, kRate, static_cast<std::uint16_t>(channels), frames, error)) return false;
  std::mt19937 rng(7);
  std::vector<std::uint8_t> bytes;
  constexpr std::uint64_t kPiece = 48000;
  for (std::uint64_t from = 0; from < frames; from += kPiece) {
    const std::uint64_t n = std::min(kPiece, frames - from);
    bytes.clear();
    for (std::uint64_t j = from; j < from + n; ++j) {
      double shared = 0;
      for (std::uint32_t c = 0; c < channels; ++c) {
        double v = m(c, j, rng);
        if (m == music) v = c == 0 ? (shared = v) : 0.5 * v + 0.5 * shared;  // channels share much
        const auto s = static_cast<std::int32_t>(std::clamp(v, -8388608.0, 8388607.0));
        const auto u = static_cast<std::uint32_t>(s);
        bytes.insert(bytes.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                   static_cast<std::uint8_t>(u >> 16)});
      }
    }
    if (!w.append(bytes, error)) return false;
  }
  return w.finish(error);
}

std::uintmax_t size_of(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t s = fs::file_size(path, ec);
  return ec ? 0 : s;
}

void memory(const Scratch& s, const std::string& enc) {
  std::printf("memory (peak RSS; target <= 64 MiB, 10 min within 10%% of 1 min)\n");
  long carrier[2] = {0, 0};
  long codec[2] = {0, 0};
  const int minutes[2] = {1, 10};
  for (int k = 0; k < 2; ++k) {
    const ChildResult r =
        run_child({enc, "carrier", "--demo", "--seconds", std::to_string(60 * minutes[k]), "-o", s.file("demo.wav")});
    carrier[k] = r.ok ? r.peak_rss_kb : -1;
    const std::string wav = s.file("bed.wav");
    if (!write_material(wav, tones, 6, 60ull * minutes[k] * kRate)) {
      std::printf("  cannot write the codec source\n");
      return;
    }
    const ChildResult c = run_child({enc, "codec", "-i", wav, "-o", s.file("bed.mp4")});
    codec[k] = c.ok ? c.peak_rss_kb : -1;
    fs::remove(wav);
  }
  std::printf("  carrier 10 ch:  1 min %6.1f MiB  10 min %6.1f MiB  ratio %.3f\n", carrier[0] / 1024.0,
              carrier[1] / 1024.0, static_cast<double>(carrier[1]) / carrier[0]);
  std::printf("  codec    6 ch:  1 min %6.1f MiB  10 min %6.1f MiB  ratio %.3f\n", codec[0] / 1024.0, codec[1] / 1024.0,
              static_cast<double>(codec[1]) / codec[0]);
}

void speed(const Scratch& s, const std::string& enc) {
  const std::string wav = s.file("src10.wav");
  if (!write_material(wav, tones, 10, 60ull * kRate)) return;
  ChildResult best, peer;
  for (int round = 0; round < 3; ++round) {
    const ChildResult r = run_child({enc, "carrier", "-i", wav, "-o", s.file("carrier.wav")});
    const ChildResult p =
        run_child({"ffmpeg", "-y", "-v", "error", "-i", wav, "-c:a", "pcm_s24le", s.file("rewrite.wav")});
    if (r.ok && (best.cpu_seconds == 0 || r.cpu_seconds < best.cpu_seconds)) best = r;
    if (p.ok && (peer.cpu_seconds == 0 || p.cpu_seconds < peer.cpu_seconds)) peer = p;
  }
  std::printf("speed (carrier of a 1-minute 10-channel source; target >= 40x real time on one core)\n");
  std::printf("  arok3d-encode: %.2f s CPU (%.1fx real time), %.2f s wall\n", best.cpu_seconds, 60.0 / best.cpu_seconds,
              best.seconds);
  std::printf("  ffmpeg rewrite: %.2f s CPU, %.2f s wall\n", peer.cpu_seconds, peer.seconds);
}

void sizes(const Scratch& s, const std::string& enc) {
  struct Case {
    const char* name;
    Material m;
    double target;
  };
  const Case cases[] = {{"noise", noise, 1.02},
                        {"tones", tones, 1.02},
                        {"music-like", music, 1.02},
                        {"16-bit speech-like in 24", speech16, 1.05}};
  std::printf("size (2 channels, 20 s; codec MP4 against flac -8)\n");
  for (const Case& c : cases) {
    const std::string wav = s.file("m.wav"), mp4 = s.file("m.mp4"), flac = s.file("m.flac");
    if (!write_material(wav, c.m, 2, 20ull * kRate)) continue;
    const ChildResult e = run_child({enc, "codec", "-i", wav, "-o", mp4});
    const ChildResult f = run_child({"flac", "-8", "-s", "-f", "-o", flac, wav});
    if (!e.ok || !f.ok) {
      std::printf("  %-26s failed (encoder %d, flac %d)\n", c.name, e.ok, f.ok);
      continue;
    }
    const double ratio = static_cast<double>(size_of(mp4)) / static_cast<double>(size_of(flac));
    std::printf("  %-26s mp4 %9ju  flac %9ju  ratio %.4f  (target <= %.2f)\n", c.name, size_of(mp4), size_of(flac),
                ratio, c.target);
  }
}

}  // namespace

int main() {
  const std::string enc = encoder_path();
  if (!fs::exists(enc)) {
    std::fprintf(stderr, "no encoder at %s (set AROK_ENCODER)\n", enc.c_str());
    return 1;
  }
  Scratch s;
  if (s.dir.empty()) return 1;
  sizes(s, enc);
  speed(s, enc);
  memory(s, enc);
  return 0;
}
