// Every output mode on both roads, end to end through the built decoder, at
// two input lengths: memory must not grow with the length and no mode may
// be much slower than the plain 24-bit WAV decode of the same input.
//
// Inputs (made here by our encoders): a 5.1_2H carrier in 5.1 (eight
// output channels, so FLAC is allowed) at 48 and 44.1 kHz for the native
// road, and a lossless eight-channel codec stream at 48 kHz for the codec
// road; a short and a long length (1 and 10 minutes unless given as
// arguments: bench_output_modes SHORT_MINUTES LONG_MINUTES).
//
// Targets, printed beside the figures:
//  - peak RSS: the long run within 10% of the short one, and at most 64 MiB;
//  - time: at most 1.2x the 24-bit WAV decode of the same input; FLAC at
//    most 1.2x (24-bit decode + ffmpeg's own FLAC encode of that PCM);
//    binaural at most 1.0x ffmpeg's headphone filter with multichannel
//    impulse responses of our length (8192) on the decoded PCM.
// The inputs' LFE carries a tone: the restore-LFE row times the presence
// test (which stops at the first sound) and nothing is rewritten.
// Beside the mono-track row, a row "mono_bound" (no target) times writing
// the tracks' bytes again the way the decoder does, and sets the mode
// against wav24 plus that time: the mode writes twice the bytes, and where
// the disk or the page cache bounds the run that sum is what it can reach.
// Each row is the median of AROK_BENCH_RUNS runs (3 unless given); a row
// timed against wav24 alternates with runs of wav24, and its peer is their
// median. Each run is a child process: its peak RSS is the kernel's figure
// (wait4), and its CPU time (user + system) is printed beside the wall
// time, which on a busy machine says more than the wall time alone.
// The decoder is ../src/arok3d-decode beside this program, or AROK_DECODER.
//
// AROK_BENCH_DIR=folder keeps the inputs there for the next run.
// To time only some rows: AROK_BENCH_MODES=mono_tracks,restore_lfe (the
// wav24 row always runs: it is the other rows' peer) and
// AROK_BENCH_ROADS=native or codec.
#include <fcntl.h>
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
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_child.h"
#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "io/pcm_writer.h"

namespace {

using namespace arok;
namespace fs = std::filesystem;

using bench::ChildResult;
using bench::run_child;

// AROK_BENCH_DIR: a folder kept between runs, whose inputs are made once
// and reused (repeated runs then time only the decodes).
const char* kept_dir() {
  const char* d = std::getenv("AROK_BENCH_DIR");
  return d != nullptr && *d != '\0' ? d : nullptr;
}

fs::path scratch() {
  static const fs::path dir = [] {
    if (const char* kept = kept_dir()) {
      fs::create_directories(kept);
      return fs::path(kept);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/arok_bench_modes_XXXXXX";
    return fs::path(mkdtemp(t.data()));
  }();
  return dir;
}

std::vector<std::vector<std::int32_t>> tones(std::uint32_t channels, std::uint32_t rate, std::uint64_t frames) {
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(frames, 0));
  for (std::uint32_t c = 0; c < channels; ++c)
    for (std::uint64_t j = 0; j < frames; ++j) {
      const double t = static_cast<double>(j) / rate;
      out[c][j] = static_cast<std::int32_t>(1.4e6 * (0.6 * std::sin(2 * M_PI * (70.0 + 29.0 * c) * t + c) +
                                                     0.3 * std::sin(2 * M_PI * (190.0 + 37.0 * c) * t)));
    }
  return out;
}

// One minute of carrier written by the carrier writer, repeated: a minute
// is a whole number of sync blocks of 1000 at both rates, so the repeats
// continue the block grid.
bool make_native(std::uint32_t rate, const std::map<int, std::string>& want, std::map<int, std::string>& made) {
  bool all_there = true;
  for (const auto& [minutes, path] : want) all_there = all_there && fs::exists(path);
  if (all_there) return true;
  CarrierWriterConfig cfg;
  cfg.layout_id = 15;
  cfg.carrier_layout = 0x3F;
  cfg.block_length = 1000;
  const std::uint64_t frames = 60ull * rate;
  CarrierWriterResult w;
  std::string error;
  if (!write_carrier(tones(8, rate, frames), cfg, w, error)) {
    std::fprintf(stderr, "carrier: %s\n", error.c_str());
    return false;
  }
  std::vector<std::uint8_t> pcm(w.interleaved.size() * 3);
  for (std::size_t i = 0; i < w.interleaved.size(); ++i) {
    const auto u = static_cast<std::uint32_t>(w.interleaved[i]);
    pcm[3 * i] = static_cast<std::uint8_t>(u);
    pcm[3 * i + 1] = static_cast<std::uint8_t>(u >> 8);
    pcm[3 * i + 2] = static_cast<std::uint8_t>(u >> 16);
  }
  for (const auto& [minutes, path] : want) {
    PcmFileWriter writer;
    bool ok = writer.open(path, rate, static_cast<std::uint16_t>(w.channels), frames * minutes, error, 0x3F);
    for (int m = 0; ok && m < minutes; ++m) ok = writer.append(pcm, error);
    if (!ok || !writer.finish(error)) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    made[minutes] = path;
  }
  return true;
}

bool make_codec(int minutes, const std::string& path) {
  if (fs::exists(path)) return true;
  std::vector<std::uint32_t> ids;
  std::string error;
  if (!encode_cli::codec_channel_ids(0x63F, 8, ids, error)) return false;
  encode_cli::CodecEncodeSettings settings;
  if (!encode_cli::write_lossless_codec_mp4(path, 48000, ids, tones(8, 48000, 60ull * 48000 * minutes), settings,
                                            error)) {
    std::fprintf(stderr, "codec: %s\n", error.c_str());
    return false;
  }
  return true;
}

// Sixteen channels (left and right ear of each of the eight inputs) of
// decaying noise, 8192 taps: the shape of our own responses.
bool make_irs(const std::string& path) {
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0.0, 1.0);
  std::vector<std::uint8_t> pcm;
  for (int j = 0; j < 8192; ++j)
    for (int c = 0; c < 16; ++c) {
      const auto v = static_cast<std::int32_t>(2e5 * n(rng) * std::exp(-j / 1500.0));
      const auto u = static_cast<std::uint32_t>(v);
      pcm.push_back(static_cast<std::uint8_t>(u));
      pcm.push_back(static_cast<std::uint8_t>(u >> 8));
      pcm.push_back(static_cast<std::uint8_t>(u >> 16));
    }
  std::string error;
  return write_pcm24_file(path, 48000, 16, pcm, error);
}

// The disk's share of the mono-track set: the time to write the tracks'
// bytes once more (pieces of 128 KiB, one thread, every file flushed at the
// end, the flushes run at once), into fresh files beside them. The decoder
// overlaps its flushes with the decode, so this is the most the disk can
// add to its run. The tracks double the bytes a run writes; their
// decode costs nothing, so wav24 + this time is what the mode can reach
// when the disk and the page cache are the bound. Seconds, or 0 on failure.
double write_tracks_again(const fs::path& out_dir) {
  std::vector<fs::path> tracks;
  for (const auto& e : fs::directory_iterator(out_dir))
    if (e.path().filename().string().find(" (") != std::string::npos) tracks.push_back(e.path());
  if (tracks.empty()) return 0;
  std::vector<char> piece(std::size_t{1} << 17);
  std::vector<int> fds;
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (const fs::path& t : tracks) {
    const int in = open(t.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open((t.string() + ".again").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ok = ok && in >= 0 && out >= 0;
    for (ssize_t n; ok && (n = read(in, piece.data(), piece.size())) > 0;)
      ok = write(out, piece.data(), static_cast<std::size_t>(n)) == n;
    if (in >= 0) close(in);
    if (out >= 0) fds.push_back(out);
  }
  std::vector<std::thread> syncs;
  for (int fd : fds) syncs.emplace_back([fd] { fsync(fd); });
  for (std::thread& t : syncs) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int fd : fds) close(fd);
  return ok ? seconds : 0;
}

struct Mode {
  const char* name;
  const char* extension;
  std::vector<std::string> args;
};

// AROK_BENCH_RUNS (default 3): each timed row is the median of that many
// runs; a shared disk's speed varies from one run to the next by more than
// the margins the targets leave.
int runs_per_row() {
  const char* r = std::getenv("AROK_BENCH_RUNS");
  const int n = r != nullptr ? std::atoi(r) : 0;
  return n > 0 ? n : 3;
}

// A fresh output folder for every run: nothing of a previous run is
// overwritten in place or counted.
ChildResult run_fresh(const std::vector<std::string>& args, const fs::path& out_dir) {
  fs::remove_all(out_dir);
  fs::create_directories(out_dir);
  return run_child(args);
}

// The median wall and CPU times of the runs, the largest peak RSS; ok only
// if every run was.
ChildResult median_of(std::vector<ChildResult> runs) {
  ChildResult r;
  if (runs.empty()) return r;
  r.ok = true;
  for (const ChildResult& x : runs) {
    r.ok = r.ok && x.ok;
    r.peak_rss_kb = std::max(r.peak_rss_kb, x.peak_rss_kb);
  }
  const std::size_t mid = runs.size() / 2;
  std::sort(runs.begin(), runs.end(), [](const ChildResult& a, const ChildResult& b) { return a.seconds < b.seconds; });
  r.seconds = runs[mid].seconds;
  std::sort(runs.begin(), runs.end(),
            [](const ChildResult& a, const ChildResult& b) { return a.cpu_seconds < b.cpu_seconds; });
  r.cpu_seconds = runs[mid].cpu_seconds;
  return r;
}

// Whether `name` is in the comma-separated list of environment variable
// `variable`; everything is when the variable is unset or empty.
bool selected(const char* variable, const std::string& name) {
  const char* list = std::getenv(variable);
  if (list == nullptr || *list == '\0') return true;
  const std::string l = std::string(",") + list + ",";
  return l.find("," + name + ",") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  const int short_minutes = argc > 1 ? std::atoi(argv[1]) : 1;
  const int long_minutes = argc > 2 ? std::atoi(argv[2]) : 10;
  std::string decoder;
  if (const char* env = std::getenv("AROK_DECODER"); env != nullptr && *env != '\0') {
    decoder = env;
  } else {
    decoder = (fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "arok3d-decode").string();
  }
  const fs::path dir = scratch();
  const int runs = runs_per_row();
  std::map<int, std::string> native48, native44, codec;
  const std::map<int, std::string> lengths48 = {{short_minutes, (dir / "n48_s.wav").string()},
                                                {long_minutes, (dir / "n48_l.wav").string()}};
  const std::map<int, std::string> lengths44 = {{short_minutes, (dir / "n44_s.wav").string()},
                                                {long_minutes, (dir / "n44_l.wav").string()}};
  for (int m : {short_minutes, long_minutes}) codec[m] = (dir / ("c_" + std::to_string(m) + ".mp4")).string();
  const std::string irs = (dir / "irs.wav").string();
  // The inputs are made in a child that exits afterwards: a forked child's
  // peak RSS includes what its parent held, and the codec encoder takes the
  // whole signal in memory.
  const pid_t maker = fork();
  if (maker == 0) {
    const bool native = selected("AROK_BENCH_ROADS", "native");
    const bool native44_wanted = native && selected("AROK_BENCH_MODES", "binaural");
    bool ok = (!native || make_native(48000, lengths48, native48)) &&
              (!native44_wanted || make_native(44100, lengths44, native44)) && make_irs(irs);
    if (selected("AROK_BENCH_ROADS", "codec"))
      for (int m : {short_minutes, long_minutes}) ok = ok && make_codec(m, codec[m]);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  if (maker < 0 || waitpid(maker, &status, 0) != maker || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "could not make the inputs\n");
    return 1;
  }
  native48 = lengths48;
  native44 = lengths44;

  const std::vector<Mode> modes = {
      {"wav24", ".wav", {}},
      {"w64", ".w64", {}},
      {"wav16", ".wav", {"--output-bits", "16"}},
      {"flac", ".flac", {}},
      {"binaural", ".wav", {"--binaural"}},
      {"mono_tracks", ".wav", {"--mono-tracks"}},
      {"restore_lfe", ".wav", {"--restore-lfe"}},
  };
  std::printf(
      "targets: peak RSS long <= 1.10 x short and <= 64 MiB; time <= 1.2 x wav24 "
      "(flac: <= 1.2 x (wav24 + ffmpeg flac encode); binaural: <= 1.0 x ffmpeg headphone)\n");
  std::printf("%-7s %-6s %-12s %4s %8s %8s %8s %8s %7s %s\n", "road", "rate", "mode", "min", "time_s", "cpu_s",
              "rss_MiB", "peer_s", "ratio", "verdict");
  int failures = 0;
  struct Input {
    const char* road;
    const char* rate;
    std::map<int, std::string>* files;
  };
  for (const Input& in :
       {Input{"native", "48000", &native48}, Input{"native", "44100", &native44}, Input{"codec", "48000", &codec}}) {
    if (!selected("AROK_BENCH_ROADS", in.road)) continue;
    if (std::string(in.rate) == "44100" && !selected("AROK_BENCH_MODES", "binaural")) continue;
    std::map<std::string, long> short_rss;
    for (int minutes : {short_minutes, long_minutes}) {
      const std::string input = in.files->at(minutes);
      for (const Mode& m : modes) {
        const bool binaural44 = std::string(m.name) == "binaural" && std::string(in.rate) == "44100";
        if (std::string(in.rate) == "44100" && !binaural44) continue;  // 44.1 kHz input: binaural only
        if (std::string(m.name) != "wav24" && !selected("AROK_BENCH_MODES", m.name)) continue;
        const fs::path out_dir = dir / "out";
        const std::string out = (out_dir / (std::string("o") + m.extension)).string();
        std::vector<std::string> args = {decoder, "-i", input, "-o", out};
        args.insert(args.end(), m.args.begin(), m.args.end());
        const bool against_wav24 = std::string(m.name) != "wav24" && std::string(m.name) != "flac" &&
                                   std::string(m.name) != "binaural";
        // A row timed against wav24 takes turns with it, so that both see
        // the disk alike; the mode runs last, leaving its files for the
        // bound below.
        std::vector<ChildResult> mine, peers;
        for (int k = 0; k < runs; ++k) {
          if (against_wav24)
            peers.push_back(run_fresh({decoder, "-i", input, "-o", (out_dir / "o.wav").string()}, out_dir));
          mine.push_back(run_fresh(args, out_dir));
        }
        const ChildResult run = median_of(mine);
        double peer = 0;
        std::string target = "1.2x wav24";
        if (std::string(m.name) == "wav24") {
          peer = run.seconds;
        } else if (std::string(m.name) == "flac") {
          // The plain decode, then ffmpeg's own encode of that PCM.
          const std::string pcm = (dir / "peer.wav").string();
          std::vector<ChildResult> d, f;
          for (int k = 0; k < runs; ++k) {
            d.push_back(run_child({decoder, "-i", input, "-o", pcm}));
            f.push_back(run_child(
                {"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", pcm, "-c:a", "flac", (dir / "peer.flac").string()}));
          }
          peer = median_of(d).seconds + median_of(f).seconds;
          target = "1.2x decode+ffmpeg flac";
        } else if (std::string(m.name) == "binaural") {
          const std::string pcm = (dir / "peer.wav").string();
          run_child({decoder, "-i", input, "-o", pcm});
          std::vector<ChildResult> hs;
          for (int k = 0; k < runs; ++k)
            hs.push_back(run_child({"ffmpeg", "-nostdin", "-y", "-v", "error", "-i", pcm, "-i", irs, "-filter_complex",
                                    "[0:a][1:a]headphone=map=FL|FR|FC|LFE|SL|SR|TFL|TFR:hrir=multich", "-ar", "48000",
                                    "-c:a", "pcm_s24le", (dir / "peer_hp.wav").string()}));
          const ChildResult h = median_of(hs);
          peer = h.ok ? h.seconds : 0;
          target = h.ok ? "1.0x ffmpeg headphone" : "ffmpeg headphone failed";
        } else {
          peer = median_of(peers).seconds;
        }
        const double limit = std::string(m.name) == "binaural" ? 1.0 : 1.2;
        const double ratio = peer > 0 ? run.seconds / peer : 0;
        const long rss_mib = run.peak_rss_kb / 1024;
        std::string verdict = run.ok ? "" : "FAILED-RUN ";
        if (std::string(m.name) != "wav24" && peer > 0 && ratio > limit) verdict += "SLOW ";
        if (rss_mib > 64) verdict += "RSS>64MiB ";
        const std::string key = m.name;
        if (minutes == short_minutes) {
          short_rss[key] = run.peak_rss_kb;
        } else if (short_rss.count(key) && run.peak_rss_kb > short_rss[key] * 11 / 10) {
          verdict += "RSS-GROWS ";
        }
        if (!verdict.empty()) ++failures;
        std::printf("%-7s %-6s %-12s %4d %8.2f %8.2f %8ld %8.2f %7.2f %s(%s)\n", in.road, in.rate, m.name, minutes,
                    run.seconds, run.cpu_seconds, rss_mib, peer, ratio, verdict.empty() ? "ok " : verdict.c_str(),
                    target.c_str());
        if (std::string(m.name) == "mono_tracks" && run.ok) {
          // Not a target: how near the mode is to the disk's bound.
          const double again = write_tracks_again(out_dir);
          const double bound = peer + again;
          std::printf("%-7s %-6s %-12s %4d %8.2f %8s %8s %8.2f %7.2f info (wav24 + writing the tracks' bytes again)\n",
                      in.road, in.rate, "mono_bound", minutes, again, "-", "-", bound,
                      bound > 0 ? run.seconds / bound : 0.0);
        }
        std::fflush(stdout);
      }
    }
  }
  if (kept_dir() == nullptr) fs::remove_all(dir);
  std::printf("%d row(s) off target\n", failures);
  return 0;
}
