#include "io/tool_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <thread>

#include "base/interrupt.h"
#include "io/temp_file.h"
#include "io/tool_pipe.h"
#include "io/wav_reader.h"
#include "layout/wave_order.h"

extern char** environ;

namespace arok {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The program's full path from PATH (or as given when it names a folder),
// found here rather than in the child, which may only make system calls.
bool find_program(const std::string& program, std::string& path) {
  if (program.find('/') != std::string::npos) {
    path = program;
    return true;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// The child side of start_child, kept apart so that nothing but plain values
// lives in the frame the child shares with us until it execs; it only makes
// system calls.
[[gnu::noinline]] pid_t vfork_exec(const char* path, char* const* argv, int in_fd, int out_fd, int err_fd,
                                   const sigset_t* old_mask, volatile int* exec_errno) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    for (int s : kInterruptSignals) ::signal(s, SIG_DFL);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // We died before the request took effect: nobody would kill the child.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(in_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    ::sigprocmask(SIG_SETMASK, old_mask, nullptr);
    ::execve(path, argv, environ);
    *exec_errno = errno;
    ::_exit(127);
  }
  return pid;
}

}  // namespace

pid_t start_child(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd, int& slot,
                  int in_fd) {
  slot = -1;
  std::string path;
  if (!find_program(program, path)) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null_fd = in_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0 && null_fd < 0) return -1;

  // No signal handler may run in the child while it shares our memory; the
  // child restores the mask once its handlers are back to the defaults.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  volatile int exec_errno = 0;
  const pid_t pid =
      vfork_exec(path.c_str(), argv.data(), in_fd >= 0 ? in_fd : null_fd, out_fd, err_fd, &old, &exec_errno);
  const int spawn_errno = pid < 0 ? errno : exec_errno;
  pid_t started = pid;
  if (pid > 0 && spawn_errno != 0) {
    // The child could not exec: reap it now, it never ran the program.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    started = -1;
  }
  if (started > 0) slot = track_child(started);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (null_fd >= 0) ::close(null_fd);
  errno = spawn_errno;
  return started;
}

// Waits for a child from start_child(); its exit code, or -1 when it ended
// by a signal.
int finish_child(pid_t pid, int slot) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  untrack_child(slot);
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// Runs the child and collects its stdout (when `captured` is given) and its
// stderr (when `err_text` is given) at the same time, so that neither pipe
// can fill up and stall it. Of stderr only the end is kept.
int spawn_and_wait(const std::string& program, const std::vector<std::string>& args, std::string* captured,
                   std::string* err_text) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (captured != nullptr && ::pipe2(out_pipe, O_CLOEXEC) != 0) return -1;
  if (err_text != nullptr && ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    if (out_pipe[0] >= 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    return -1;
  }
  int slot = -1;
  const pid_t pid = start_child(program, args, out_pipe[1], err_pipe[1], slot);
  const int start_errno = errno;
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  if (err_pipe[1] >= 0) ::close(err_pipe[1]);
  if (pid < 0) {
    if (out_pipe[0] >= 0) ::close(out_pipe[0]);
    if (err_pipe[0] >= 0) ::close(err_pipe[0]);
    if (err_text != nullptr) {
      *err_text = "cannot start " + program + ": " + std::strerror(start_errno != 0 ? start_errno : ENOENT);
    }
    return -1;
  }
  int fds[2] = {out_pipe[0], err_pipe[0]};
  char buf[16384];
  while (fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[2];
    int which[2];
    nfds_t n = 0;
    for (int k = 0; k < 2; ++k) {
      if (fds[k] < 0) continue;
      p[n] = pollfd{fds[k], POLLIN, 0};
      which[n++] = k;
    }
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t got = ::read(p[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      const int k = which[i];
      if (got <= 0) {
        ::close(fds[k]);
        fds[k] = -1;
        continue;
      }
      std::string& sink = k == 0 ? *captured : *err_text;
      sink.append(buf, static_cast<std::size_t>(got));
      // A chatty tool must not grow the error text without bound.
      if (k == 1 && sink.size() > 65536) sink.erase(0, sink.size() - 8192);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return finish_child(pid, slot);
}

// "<message>: <the tool's last error line>", or the message alone when the
// tool printed nothing.
std::string with_tool_line(const std::string& message, const std::string& tool_stderr) {
  const std::string line = last_error_line(tool_stderr);
  return line.empty() ? message : message + ": " + line;
}

void report(const ProgressCallback& cb, std::string_view stage, int percent) { report_progress(cb, stage, percent); }

// Starts `program -hide_banner -version` with every stream on /dev/null.
pid_t start_version_check(const std::string& program, int& slot) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  const pid_t pid = start_child(program, {"-hide_banner", "-version"}, null_fd, null_fd, slot);
  ::close(null_fd);
  return pid;
}

bool exited_with_zero(pid_t pid, int slot) { return pid >= 0 && finish_child(pid, slot) == 0; }

}  // namespace

std::string last_error_line(std::string_view text) {
  std::size_t end = text.size();
  for (;;) {
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ' || text[end - 1] == '\t'))
      --end;
    if (end == 0) return {};
    const std::size_t nl = text.find_last_of("\r\n", end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    if (end > begin) return std::string(text.substr(begin, end - begin));
    end = begin;
  }
}

int run_tool(const std::string& program, const std::vector<std::string>& args) {
  return spawn_and_wait(program, args, nullptr, nullptr);
}

int run_tool_diagnosed(const std::string& program, const std::vector<std::string>& args, std::string& error_line) {
  std::string text;
  const int rc = spawn_and_wait(program, args, nullptr, &text);
  error_line = last_error_line(text);
  return rc;
}

bool run_tool_capture(const std::string& program, const std::vector<std::string>& args, std::string& output) {
  output.clear();
  return spawn_and_wait(program, args, &output, nullptr) == 0;
}

bool tool_available(const std::string& program) {
  int slot = -1;
  const pid_t pid = start_version_check(program, slot);
  return exited_with_zero(pid, slot);
}

bool check_external_tools(const std::function<void(std::string_view)>& print_error) {
  ExternalToolCheck check;
  check.start();
  return check.finish(print_error);
}

void ExternalToolCheck::start() {
  if (started_) return;
  started_ = true;
  // Both checks run at once: each is a full program start-up, and together
  // they are a noticeable part of a short decode.
  ffmpeg_pid_ = start_version_check("ffmpeg", ffmpeg_slot_);
  ffprobe_pid_ = start_version_check("ffprobe", ffprobe_slot_);
}

bool ExternalToolCheck::finish(const std::function<void(std::string_view)>& print_error) {
  if (!started_) start();
  if (finished_) return result_;
  finished_ = true;
  auto print = [&](std::string_view text) {
    if (print_error) print_error(text);
    else std::cerr << "\xE2\x9C\x96 " << text << '\n';
  };
  const bool ffmpeg = exited_with_zero(ffmpeg_pid_, ffmpeg_slot_);
  const bool ffprobe = exited_with_zero(ffprobe_pid_, ffprobe_slot_);
  if (!ffmpeg) print("ffmpeg not found in PATH (or failed to run)");
  if (!ffprobe) print("ffprobe not found in PATH (or failed to run)");
  result_ = ffmpeg && ffprobe;
  if (!result_) print("Install FFmpeg and ensure ffmpeg/ffprobe are available in PATH.");
  return result_;
}

ExternalToolCheck::~ExternalToolCheck() {
  if (started_ && !finished_) {
    exited_with_zero(ffmpeg_pid_, ffmpeg_slot_);
    exited_with_zero(ffprobe_pid_, ffprobe_slot_);
  }
}

bool make_temp_wav_path(std::string& path, std::string& error) {
  return create_temp_file(temp_directory(), "koro3d_decode_audio_", ".wav", path, error);
}

std::string tool_path_argument(const std::string& path) { return "file:" + path; }

std::vector<std::string> tool_input_arguments(const std::string& path, bool ours) {
  // Only local files are read, and only by the demuxers this road supports:
  // a playlist, a network address or a concatenation script under a media
  // name must not make the tools read anything the user did not name.
  std::vector<std::string> args = {"-protocol_whitelist", "file", "-format_whitelist",
                                   std::string(ours ? kOwnFormatWhitelist : kInputFormatWhitelist)};
  if (ours) args.insert(args.end(), {"-f", "wav"});
  args.push_back("-i");
  args.push_back(tool_path_argument(path));
  return args;
}

namespace {

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

// Whole non-negative decimal number, else 0 (empty, "N/A", garbage, overflow).
std::uint32_t parse_u32(std::string_view v) {
  if (v.empty() || v.size() > 10) return 0;
  std::uint64_t r = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    r = r * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return r > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(r);
}

std::int32_t parse_index(std::string_view v) {
  const std::uint32_t u = parse_u32(v);
  return u > 0x7FFFFFFFu ? 0 : static_cast<std::int32_t>(u);
}

}  // namespace

ProbedStream parse_probe_line(std::string_view line) {
  ProbedStream s;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  std::size_t start = 0;
  while (start <= line.size()) {
    std::size_t bar = line.find('|', start);
    if (bar == std::string_view::npos) bar = line.size();
    const std::string_view field = line.substr(start, bar - start);
    const std::size_t eq = field.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view key = field.substr(0, eq);
      const std::string_view value = field.substr(eq + 1);
      if (key == "index") s.index = parse_index(value);
      else if (key == "codec_name") s.codec_name = lower(value);
      else if (key == "profile") s.profile = lower(value);
      else if (key == "bits_per_sample") s.bits_per_sample = parse_u32(value);
      else if (key == "bits_per_raw_sample") s.bits_per_raw_sample = parse_u32(value);
    }
    start = bar + 1;
  }
  return s;
}

bool stream_qualifies(const ProbedStream& s) {
  const std::uint32_t bits = s.bits_per_raw_sample != 0 ? s.bits_per_raw_sample : s.bits_per_sample;
  if (s.index == -1) return false;
  if (s.codec_name == "flac" && bits == 24) return true;
  return s.codec_name == "dts" && s.profile.find("dts-hd ma") != std::string::npos && (bits == 0 || bits == 24);
}

bool choose_stream(std::string_view listing, int& index) {
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t nl = listing.find('\n', start);
    if (nl == std::string_view::npos) nl = listing.size();
    const ProbedStream s = parse_probe_line(listing.substr(start, nl - start));
    if (stream_qualifies(s)) {
      index = s.index;
      return true;
    }
    start = nl + 1;
  }
  return false;
}

namespace {

// The stream to extract from ffprobe's listing, or a message that says
// what the input does hold, so the user sees why it was passed over.
bool choose_stream_or_explain(const std::string& listing, int& stream_index, std::string& error) {
  if (!choose_stream(listing, stream_index)) {
    // Say what the file does hold, so the user sees why it was passed over.
    std::string found;
    for (std::size_t start = 0; start < listing.size();) {
      std::size_t nl = listing.find('\n', start);
      if (nl == std::string::npos) nl = listing.size();
      const ProbedStream st = parse_probe_line(std::string_view(listing).substr(start, nl - start));
      start = nl + 1;
      if (st.index < 0) continue;
      const std::uint32_t bits = st.bits_per_raw_sample != 0 ? st.bits_per_raw_sample : st.bits_per_sample;
      found += found.empty() ? "" : ", ";
      found += "#" + std::to_string(st.index) + " " + (st.codec_name.empty() ? "unknown" : st.codec_name);
      if (bits != 0) found += " " + std::to_string(bits) + "-bit";
    }
    error = "no 24-bit FLAC or DTS-HD MA audio stream found";
    error += found.empty() ? " (the file has no audio stream)" : " (audio streams: " + found + ")";
    return false;
  }
  return true;
}

}  // namespace

bool select_audio_stream(const std::string& input, int& stream_index, std::string& error) {
  std::vector<std::string> args = {"-v",
                                   "error",
                                   "-protocol_whitelist",
                                   "file",
                                   "-format_whitelist",
                                   std::string(kInputFormatWhitelist),
                                   "-probesize",
                                   "32M",
                                   "-analyzeduration",
                                   "20M",
                                   "-select_streams",
                                   "a",
                                   "-show_entries",
                                   "stream=index,codec_name,profile,bits_per_sample,bits_per_raw_sample",
                                   "-of",
                                   "compact=p=0:nk=0",
                                   tool_path_argument(input)};
  std::string listing, tool_stderr;
  if (spawn_and_wait("ffprobe", args, &listing, &tool_stderr) != 0) {
    error = with_tool_line("ffprobe failed to inspect input audio streams", tool_stderr);
    return false;
  }
  return choose_stream_or_explain(listing, stream_index, error);
}

namespace {

// The output half of a conversion to a 24-bit WAV in the temp folder: the
// chosen stream, resampled on request, RF64 past 4 GiB.
void append_pcm24_wav_output(std::vector<std::string>& args, int index, std::uint32_t target_rate,
                             const std::string& path) {
  args.insert(args.end(), {"-map", "0:" + std::to_string(index), "-c:a", "pcm_s24le"});
  if (target_rate != 0) {
    args.push_back("-ar");
    args.push_back(std::to_string(target_rate));
  }
  for (const char* a : {"-rf64", "auto", "-f", "wav"}) args.push_back(a);
  args.push_back(tool_path_argument(path));
}

// Runs ffmpeg with `args` (its options and input) into a new temporary 24-bit
// WAV of stream `index`, which is removed again when ffmpeg fails.
[[nodiscard]] bool ffmpeg_to_temp_wav(std::vector<std::string> args, int index, std::uint32_t target_rate,
                                      const char* failure, std::string& wav_path, std::string& error) {
  std::string temp_path;
  if (!make_temp_wav_path(temp_path, error)) return false;
  TempFile temp(temp_path);
  append_pcm24_wav_output(args, index, target_rate, temp.path());
  std::string tool_stderr;
  if (spawn_and_wait("ffmpeg", args, nullptr, &tool_stderr) != 0) {
    error = with_tool_line(failure, tool_stderr);
    return false;  // temp deleted here
  }
  wav_path = temp.release();
  return true;
}

}  // namespace

bool resample_pcm24_wav(const std::string& wav, std::uint32_t target_rate, std::string& wav_path, std::string& error,
                        const ProgressCallback& progress) {
  wav_path.clear();
  report(progress, "resampling", -1);
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error"};
  for (std::string& a : tool_input_arguments(wav, true)) args.push_back(std::move(a));
  if (!ffmpeg_to_temp_wav(std::move(args), 0, target_rate, "ffmpeg failed to resample PCM24 WAV", wav_path, error))
    return false;
  report(progress, "resampling", 100);
  return true;
}

bool decode_to_pcm24_wav(const std::string& input, std::string& wav_path, std::string& error, std::uint32_t target_rate,
                         const ProgressCallback& progress) {
  wav_path.clear();
  const std::string_view stage = target_rate != 0 ? "resampling" : "demux";
  report(progress, stage, -1);
  int index = 0;
  if (!select_audio_stream(input, index, error)) return false;
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error", "-probesize", "32M", "-analyzeduration", "20M"};
  for (std::string& a : tool_input_arguments(input, false)) args.push_back(std::move(a));
  if (!ffmpeg_to_temp_wav(std::move(args), index, target_rate,
                          "ffmpeg failed to decode selected audio stream to PCM24 WAV", wav_path, error))
    return false;
  report(progress, stage, 100);
  return true;
}

namespace {

constexpr std::uint64_t kProbeFeedBytes = 32ull << 20;  // as much as -probesize looks at

// Feeds `source` from byte 0 (up to `limit` bytes) into the child's
// standard input on a thread of its own, so that the caller can read the
// child's output meanwhile. A read error is kept: the child then saw a
// truncated input, and whatever it made of it must not be taken.
class SourceFeeder {
 public:
  SourceFeeder(ByteSource& source, ToolPipe& pipe, std::uint64_t limit)
      : source_(source), pipe_(pipe), limit_(limit), thread_([this] { run(); }) {}
  ~SourceFeeder() { join(); }
  SourceFeeder(const SourceFeeder&) = delete;
  SourceFeeder& operator=(const SourceFeeder&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Empty when every byte up to the end (or the limit) was read.
  const std::string& read_error() const { return read_error_; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; offset < limit_;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit_ - offset));
      std::size_t got = 0;
      std::string error;
      if (!source_.read_at(offset, buffer.data(), want, got, error)) {
        read_error_ = error.empty() ? "read error" : error;
        break;
      }
      // A child that stops reading (it has seen enough, or failed) ends
      // the feed; its exit code tells which.
      if (got == 0 || !pipe_.write(buffer.data(), got)) break;
      offset += got;
    }
    pipe_.close_stdin();
  }

  ByteSource& source_;
  ToolPipe& pipe_;
  std::uint64_t limit_;
  std::string read_error_;
  std::thread thread_;
};

std::vector<std::string> pipe_input_arguments() {
  // The bytes come only through our pipe and only the demuxers of this
  // road may read them.
  return {"-protocol_whitelist",
          "pipe",
          "-format_whitelist",
          std::string(kInputFormatWhitelist),
          "-probesize",
          "32M",
          "-analyzeduration",
          "20M",
          "-i",
          "pipe:0"};
}

bool select_piped_stream(ByteSource& source, int& stream_index, std::string& error) {
  std::vector<std::string> args = {"-v", "error"};
  for (std::string& a : pipe_input_arguments()) args.push_back(std::move(a));
  args.pop_back();
  args.pop_back();  // ffprobe names its input without -i
  for (const char* a :
       {"-select_streams", "a", "-show_entries", "stream=index,codec_name,profile,bits_per_sample,bits_per_raw_sample",
        "-of", "compact=p=0:nk=0", "pipe:0"})
    args.push_back(a);
  ToolPipe probe;
  if (!probe.start("ffprobe", args, true, true, error)) return false;
  std::string listing;
  {
    SourceFeeder feeder(source, probe, kProbeFeedBytes);
    std::uint8_t chunk[4096];
    for (long n; (n = probe.read(chunk, sizeof chunk)) > 0;)
      if (listing.size() < (1u << 20))
        listing.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    feeder.join();
    if (!feeder.read_error().empty()) {
      error = "cannot read " + source.name() + ": " + feeder.read_error();
      return false;
    }
  }
  if (probe.wait() != 0) {
    const std::string line = probe.last_error_line();
    error = "ffprobe failed to inspect input audio streams" + (line.empty() ? std::string() : ": " + line);
    return false;
  }
  return choose_stream_or_explain(listing, stream_index, error);
}

}  // namespace

bool decode_source_to_pcm24_wav(ByteSource& source, std::string& wav_path, std::string& error,
                                std::uint32_t target_rate, const ProgressCallback& progress) {
  wav_path.clear();
  const std::string_view stage = target_rate != 0 ? "resampling" : "demux";
  report(progress, stage, -1);
  int index = 0;
  if (!select_piped_stream(source, index, error)) return false;
  std::string temp_path;
  if (!make_temp_wav_path(temp_path, error)) return false;
  TempFile temp(temp_path);
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error"};
  for (std::string& a : pipe_input_arguments()) args.push_back(std::move(a));
  append_pcm24_wav_output(args, index, target_rate, temp.path());
  ToolPipe tool;
  if (!tool.start("ffmpeg", args, true, false, error)) return false;
  SourceFeeder feeder(source, tool, std::numeric_limits<std::uint64_t>::max());
  feeder.join();
  const int rc = tool.wait();
  if (!feeder.read_error().empty()) {
    error = "cannot read " + source.name() + ": " + feeder.read_error();
    return false;  // temp deleted here
  }
  if (rc != 0) {
    const std::string line = tool.last_error_line();
    error = "ffmpeg failed to decode selected audio stream to PCM24 WAV" + (line.empty() ? std::string() : ": " + line);
    return false;
  }
  wav_path = temp.release();
  report(progress, stage, 100);
  return true;
}

bool resample_pcm(const std::vector<std::uint8_t>& pcm, unsigned bits, unsigned channels, std::uint32_t source_rate,
                  std::uint32_t target_rate, std::vector<std::uint8_t>& out, std::string& error,
                  const ProgressCallback& progress) {
  out.clear();
  if (channels == 0 || (bits != 24 && bits != 16) || source_rate == 0 || target_rate == 0) {
    error = "unsupported PCM format for resample";
    return false;
  }
  if (source_rate == target_rate) {
    out = pcm;
    report(progress, "resampling", 100);
    return true;
  }
  report(progress, "resampling", -1);
  if (pcm.size() % (static_cast<std::size_t>(channels) * (bits / 8)) != 0) {
    error = "PCM size is not an integer number of frames";
    return false;
  }
  std::string in_path, out_path;
  if (!make_temp_wav_path(in_path, error)) return false;
  TempFile in_file(in_path);
  if (!make_temp_wav_path(out_path, error)) return false;
  TempFile out_file(out_path);
  const OutputMetadata none;
  const bool written = bits == 24 ? write_pcm24_file(in_path, source_rate, channels, pcm, error, 0, none, false)
                                  : write_pcm16_file(in_path, source_rate, channels, pcm, error, 0, none, false);
  if (!written) return false;
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error"};
  for (std::string& a : tool_input_arguments(in_path, true)) args.push_back(std::move(a));
  args.insert(args.end(), {"-ar", std::to_string(target_rate), "-c:a", "pcm_s24le", "-f", "wav"});
  args.push_back(tool_path_argument(out_path));
  std::string tool_stderr;
  const int rc = spawn_and_wait("ffmpeg", args, nullptr, &tool_stderr);
  in_file.reset();
  if (rc != 0) {
    error = with_tool_line("ffmpeg failed to resample PCM to " + std::to_string(target_rate) + " Hz", tool_stderr);
    return false;
  }
  std::vector<std::uint8_t> bytes;
  if (!read_whole_file(out_path, bytes, error)) return false;
  out_file.reset();
  PcmSource src;
  std::string msg;
  // The payload is taken only when it lies wholly inside the bytes read.
  if (!parse_wav_header(bytes.data(), bytes.size(), bytes.size(), src, msg) || src.channels != channels ||
      src.sample_rate != target_rate || src.data_offset > bytes.size() ||
      src.data_size > bytes.size() - src.data_offset) {
    error = "resampled WAV parse failed";
    return false;
  }
  out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset),
             bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset + src.data_size));
  report(progress, "resampling", 100);
  return true;
}

std::vector<std::string> flac_encode_arguments(const std::string& wav_path, const std::string& output_path,
                                               const OutputMetadata& metadata, std::uint32_t channels,
                                               std::uint32_t channel_mask) {
  std::vector<std::string> args = {"-y", "-nostdin", "-v", "error"};
  for (std::string& a : tool_input_arguments(wav_path, true)) args.push_back(std::move(a));
  for (std::string& a : flac_output_arguments(output_path, metadata, channels, channel_mask))
    args.push_back(std::move(a));
  return args;
}

std::vector<std::string> flac_output_arguments(const std::string& output_path, const OutputMetadata& metadata,
                                               std::uint32_t channels, std::uint32_t channel_mask) {
  std::vector<std::string> args;
  // Named by us rather than left to the muxer: not every ffmpeg writes it,
  // and without it a reader maps the channels by FLAC's default order.
  if (channel_mask != 0 && channel_mask != flac_default_mask(channels)) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(channel_mask));
    args.push_back("-metadata");
    args.push_back(std::string("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=") + hex);
  }
  if (!metadata.comment.empty()) {
    args.push_back("-metadata");
    args.push_back("comment=" + metadata.comment);
  }
  if (!metadata.keywords.empty()) {
    args.push_back("-metadata");
    args.push_back("keywords=" + metadata.keywords);
  }
  // The muxer is named: ffmpeg would otherwise pick it from the file name
  // and write, say, a RIFF file holding FLAC audio for "x.wav".
  for (const char* a : {"-map", "0:a:0", "-c:a", "flac", "-f", "flac"}) args.push_back(a);
  args.push_back(tool_path_argument(output_path));
  return args;
}

bool encode_flac(const std::string& wav_path, const std::string& output_path, std::string& error,
                 const OutputMetadata& metadata, std::uint32_t channels, std::uint32_t channel_mask) {
  std::string tool_stderr;
  if (spawn_and_wait("ffmpeg", flac_encode_arguments(wav_path, output_path, metadata, channels, channel_mask), nullptr,
                     &tool_stderr) != 0) {
    error = with_tool_line("ffmpeg failed to encode FLAC", tool_stderr);
    return false;
  }
  return true;
}

}  // namespace arok
