// A long container input: time to the first output byte and peak temporary
// disk of a decode of a 10-minute 8-channel FLAC, beside a peer measured in
// the same run: the same decode done the way a whole-file extraction does
// it (ffmpeg writes the whole PCM to a WAV in the temp folder first, then
// the decoder reads that), which is what this road did before it streamed.
//
//   bench_container_input <arok3d-decode> [seconds=600] [channels=8]
//
// Targets: peak temporary disk <= 80 MiB; time to first byte <= 0.5 x the
// peer's. The decode's own output goes into a pipe read and discarded here.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Run {
  bool ok = false;
  double first_byte_s = -1;
  double total_s = 0;
  std::uint64_t peak_temp = 0;
};

// Bytes on disk of what `pid` holds open under `dir` (named or not) plus
// the files named in `dir`.
std::uint64_t temp_bytes(pid_t pid, const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  const std::string prefix = dir.string() + "/";
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Runs argv with TMPDIR=tmp and stdout into a pipe that is read here: the
// time of its first byte, the total time and the peak of temp_bytes.
Run measure(const std::vector<std::string>& argv, const fs::path& tmp, std::chrono::steady_clock::time_point start) {
  Run r;
  int out[2];
  if (::pipe(out) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(null_fd, 2);
    ::close(out[0]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::vector<char> buf(1 << 20);
  for (;;) {
    r.peak_temp = std::max(r.peak_temp, temp_bytes(pid, tmp));
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 5) <= 0) continue;
    const ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    if (r.first_byte_s < 0)
      r.first_byte_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.total_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

bool run_quiet(const std::vector<std::string>& argv, const fs::path& tmp) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double mib(std::uint64_t b) { return static_cast<double>(b) / 1048576.0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <arok3d-decode> [seconds=600] [channels=8]\n", argv[0]);
    return 2;
  }
  const std::string decoder = argv[1];
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 600;
  const int channels = argc > 3 ? std::atoi(argv[3]) : 8;
  char pattern[] = "/tmp/arok_bench_container_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = pattern;
  const fs::path tmp = dir / "tmp";
  fs::create_directories(tmp);

  std::string expr;
  for (int c = 0; c < channels; ++c)
    expr += (c ? "|" : "") + std::string("0.3*sin(2*PI*") + std::to_string(110 * (c + 2)) + "*t)+0.01*random(" +
            std::to_string(c) + ")";
  const std::string flac = (dir / "long.flac").string();
  std::printf("making a %d s %d-channel 24-bit FLAC at 48 kHz...\n", seconds, channels);
  std::fflush(stdout);
  if (!run_quiet({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                  "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds), "-c:a", "flac", "-sample_fmt", "s32",
                  "-bits_per_raw_sample", "24", flac},
                 tmp)) {
    std::fprintf(stderr, "ffmpeg could not make the input\n");
    return 1;
  }
  const std::string layout = channels == 8 ? "7.1_4H" : channels <= 3 ? "5.1" : "5.1_4H";

  // The decoder, streaming.
  auto t0 = std::chrono::steady_clock::now();
  const Run mine = measure({decoder, "-i", flac, "--dsp-output-channels", layout, "-o", "-"}, tmp, t0);

  // The peer: the whole PCM extracted into the temp folder, then decoded.
  const fs::path extracted = tmp / "extracted.wav";
  t0 = std::chrono::steady_clock::now();
  const Run extract = measure({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flac, "-map", "0:0", "-c:a",
                               "pcm_s24le", "-rf64", "auto", "-f", "wav", extracted.string()},
                              tmp, t0);
  const Run after = measure({decoder, "-i", extracted.string(), "--dsp-output-channels", layout, "-o", "-"}, tmp, t0);
  fs::remove_all(dir);

  Run peer;
  peer.ok = extract.ok && after.ok;
  peer.first_byte_s = after.first_byte_s;
  peer.total_s = after.total_s;
  peer.peak_temp = std::max(extract.peak_temp, after.peak_temp);

  std::printf("targets: peak temporary disk <= 80 MiB; time to first byte <= 0.5 x peer (extract, then decode)\n");
  std::printf("%-28s %14s %10s %14s\n", "run", "first_byte_s", "total_s", "peak_temp_MiB");
  std::printf("%-28s %14.2f %10.2f %14.1f\n", "streamed (this decoder)", mine.first_byte_s, mine.total_s,
              mib(mine.peak_temp));
  std::printf("%-28s %14.2f %10.2f %14.1f\n", "peer: extract then decode", peer.first_byte_s, peer.total_s,
              mib(peer.peak_temp));
  const bool ok = mine.ok && peer.ok && mine.peak_temp <= (std::uint64_t{80} << 20) &&
                  mine.first_byte_s <= 0.5 * peer.first_byte_s;
  std::printf("verdict: %s\n", !mine.ok || !peer.ok ? "a run failed" : ok ? "met" : "MISSED");
  return ok ? 0 : 1;
}
