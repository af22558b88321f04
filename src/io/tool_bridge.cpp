#include "io/tool_bridge.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "io/temp_file.h"
#include "io/wav_reader.h"

extern char** environ;

namespace arok {

namespace {

// Starts the child with stdin from /dev/null; stdout goes to `out_fd` and
// stderr to `err_fd` when they are >= 0 (inherited otherwise).
int spawn_and_wait(const std::string& program, const std::vector<std::string>& args, int out_fd,
                   int err_fd, int capture_read_fd, std::string* captured) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return -1;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's copy of the capture pipe's write end must go, or the read
  // below never sees the end of the child's output.
  if (capture_read_fd >= 0) ::close(out_fd >= 0 ? out_fd : err_fd);
  if (rc != 0) {
    if (capture_read_fd >= 0) ::close(capture_read_fd);
    return -1;
  }
  if (capture_read_fd >= 0) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(capture_read_fd, buf, sizeof buf);
      if (n > 0) {
        captured->append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(capture_read_fd);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void report(const ProgressCallback& cb, std::string_view stage, int percent) {
  report_progress(cb, stage, percent);
}

}  // namespace

int run_tool(const std::string& program, const std::vector<std::string>& args) {
  return spawn_and_wait(program, args, -1, -1, -1, nullptr);
}

int run_tool_capture_error(const std::string& program, const std::vector<std::string>& args,
                           std::string& last_line) {
  last_line.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run_tool(program, args);
  std::string text;
  // spawn_and_wait reads the capture pipe; the child's stderr is its write end.
  const int rc = spawn_and_wait(program, args, -1, fds[1], fds[0], &text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const std::size_t nl = text.find_last_of('\n');
  last_line = nl == std::string::npos ? text : text.substr(nl + 1);
  return rc;
}

bool run_tool_capture(const std::string& program, const std::vector<std::string>& args,
                      std::string& output) {
  output.clear();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  return spawn_and_wait(program, args, fds[1], -1, fds[0], &output) == 0;
}

namespace {

// Starts `program -hide_banner -version` with every stream on /dev/null;
// returns the child's pid, or -1 when it could not be started.
pid_t start_version_check(const std::string& program) {
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) return -1;
  std::string hide = "-hide_banner", version = "-version";
  char* argv[] = {const_cast<char*>(program.c_str()), hide.data(), version.data(), nullptr};
  posix_spawn_file_actions_t fa;
  pid_t pid = -1;
  if (posix_spawn_file_actions_init(&fa) == 0) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, null_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, null_fd, 2);
    if (posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ::close(null_fd);
  return pid;
}

bool exited_with_zero(pid_t pid) {
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool tool_available(const std::string& program) { return exited_with_zero(start_version_check(program)); }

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
  ffmpeg_pid_ = start_version_check("ffmpeg");
  ffprobe_pid_ = start_version_check("ffprobe");
}

bool ExternalToolCheck::finish(const std::function<void(std::string_view)>& print_error) {
  if (!started_) start();
  if (finished_) return result_;
  finished_ = true;
  auto print = [&](std::string_view text) {
    if (print_error) print_error(text);
    else std::cerr << "\xE2\x9C\x96 " << text << '\n';
  };
  const bool ffmpeg = exited_with_zero(ffmpeg_pid_);
  const bool ffprobe = exited_with_zero(ffprobe_pid_);
  if (!ffmpeg) print("ffmpeg not found in PATH (or failed to run)");
  if (!ffprobe) print("ffprobe not found in PATH (or failed to run)");
  result_ = ffmpeg && ffprobe;
  if (!result_) print("Install FFmpeg and ensure ffmpeg/ffprobe are available in PATH.");
  return result_;
}

ExternalToolCheck::~ExternalToolCheck() {
  if (started_ && !finished_) {
    exited_with_zero(ffmpeg_pid_);
    exited_with_zero(ffprobe_pid_);
  }
}

bool make_temp_wav_path(std::string& path, std::string& error) {
  return create_temp_file(temp_directory(), "koro3d_decode_audio_", ".wav", path, error);
}

std::string tool_path_argument(const std::string& path) { return "file:" + path; }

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
  return s.codec_name == "dts" && s.profile.find("dts-hd ma") != std::string::npos &&
         (bits == 0 || bits == 24);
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

bool select_audio_stream(const std::string& input, int& stream_index, std::string& error) {
  std::string listing;
  if (!run_tool_capture("ffprobe",
                        {"-v", "error", "-probesize", "32M", "-analyzeduration", "20M",
                         "-select_streams", "a", "-show_entries",
                         "stream=index,codec_name,profile,bits_per_sample,bits_per_raw_sample",
                         "-of", "compact=p=0:nk=0", tool_path_argument(input)},
                        listing)) {
    error = "ffprobe failed to inspect input audio streams";
    return false;
  }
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

bool decode_to_pcm24_wav(const std::string& input, std::string& wav_path, std::string& error,
                         std::uint32_t target_rate, const ProgressCallback& progress) {
  wav_path.clear();
  const std::string_view stage = target_rate != 0 ? "resampling" : "demux";
  report(progress, stage, -1);
  int index = 0;
  if (!select_audio_stream(input, index, error)) return false;
  std::string temp_path;
  if (!make_temp_wav_path(temp_path, error)) return false;
  TempFile temp(temp_path);
  std::vector<std::string> args = {"-y", "-v", "error", "-probesize", "32M", "-analyzeduration",
                                   "20M", "-i", tool_path_argument(input), "-map",
                                   "0:" + std::to_string(index), "-c:a", "pcm_s24le"};
  if (target_rate != 0) {
    args.push_back("-ar");
    args.push_back(std::to_string(target_rate));
  }
  for (const char* a : {"-rf64", "auto", "-f", "wav"}) args.push_back(a);
  args.push_back(tool_path_argument(temp.path()));
  std::string reason;
  if (run_tool_capture_error("ffmpeg", args, reason) != 0) {
    error = "ffmpeg failed to decode selected audio stream to PCM24 WAV";
    if (!reason.empty()) error += ": " + reason;
    return false;  // temp deleted here
  }
  wav_path = temp.release();
  report(progress, stage, 100);
  return true;
}

bool resample_pcm(const std::vector<std::uint8_t>& pcm, unsigned bits, unsigned channels,
                  std::uint32_t source_rate, std::uint32_t target_rate,
                  std::vector<std::uint8_t>& out, std::string& error,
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
  const bool written =
      bits == 24 ? write_pcm24_file(in_path, source_rate, channels, pcm, error, 0, none, false)
                 : write_pcm16_file(in_path, source_rate, channels, pcm, error, 0, none, false);
  if (!written) return false;
  const int rc = run_tool("ffmpeg", {"-y", "-v", "error", "-i", tool_path_argument(in_path), "-ar",
                                     std::to_string(target_rate), "-c:a", "pcm_s24le", "-f", "wav",
                                     tool_path_argument(out_path)});
  in_file.reset();
  if (rc != 0) {
    error = "ffmpeg failed to resample PCM to " + std::to_string(target_rate) + " Hz";
    return false;
  }
  std::vector<std::uint8_t> bytes;
  if (!read_whole_file(out_path, bytes, error)) return false;
  out_file.reset();
  PcmSource src;
  std::string msg;
  // The payload is taken only when it lies wholly inside the bytes read.
  if (!parse_wav_header(bytes.data(), bytes.size(), bytes.size(), src, msg) ||
      src.channels != channels || src.sample_rate != target_rate ||
      src.data_offset > bytes.size() || src.data_size > bytes.size() - src.data_offset) {
    error = "resampled WAV parse failed";
    return false;
  }
  out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset),
             bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset + src.data_size));
  report(progress, "resampling", 100);
  return true;
}

bool encode_flac(const std::string& wav_path, const std::string& output_path, std::string& error,
                 const OutputMetadata& metadata) {
  std::vector<std::string> args = {"-y", "-v", "error", "-i", tool_path_argument(wav_path)};
  if (!metadata.comment.empty()) {
    args.push_back("-metadata");
    args.push_back("comment=" + metadata.comment);
  }
  if (!metadata.keywords.empty()) {
    args.push_back("-metadata");
    args.push_back("keywords=" + metadata.keywords);
  }
  for (const char* a : {"-map", "0:a:0", "-c:a", "flac"}) args.push_back(a);
  args.push_back(tool_path_argument(output_path));
  if (run_tool("ffmpeg", args) != 0) {
    error = "ffmpeg failed to encode FLAC (is ffmpeg available in PATH?)";
    return false;
  }
  return true;
}

}  // namespace arok
