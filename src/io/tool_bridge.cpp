#include "io/tool_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

namespace arok {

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

namespace {

std::uint32_t stream_bits(const ProbedStream& s) {
  return s.bits_per_raw_sample != 0 ? s.bits_per_raw_sample : s.bits_per_sample;
}

bool is_pcm_codec(std::string_view codec, std::initializer_list<std::string_view> kinds) {
  if (codec.size() < 2) return false;
  const std::string_view end = codec.substr(codec.size() - 2);
  if (end != "le" && end != "be") return false;
  for (const std::string_view k : kinds)
    if (codec.substr(0, codec.size() - 2) == k) return true;
  return false;
}

}  // namespace

bool stream_qualifies(const ProbedStream& s) {
  const std::uint32_t bits = stream_bits(s);
  if (s.index == -1) return false;
  if ((s.codec_name == "flac" || is_pcm_codec(s.codec_name, {"pcm_s24"})) && bits == 24) return true;
  return s.codec_name == "dts" && s.profile.find("dts-hd ma") != std::string::npos && (bits == 0 || bits == 24);
}

bool stream_converts(const ProbedStream& s) {
  if (s.index == -1 || stream_qualifies(s)) return false;
  const std::uint32_t bits = stream_bits(s);
  if (s.codec_name == "flac") return bits == 16 || bits == 32;
  return is_pcm_codec(s.codec_name, {"pcm_s16", "pcm_s32", "pcm_f32", "pcm_f64"});
}

std::string_view stream_output_codec(const ProbedStream& s) {
  // Samples of another width come as they are, so that the WAV reader does
  // the one conversion to 24 bits (and says what it converted) whichever
  // way the input came.
  if (!stream_converts(s)) return "pcm_s24le";
  if (s.codec_name == "flac") return stream_bits(s) == 16 ? "pcm_s16le" : "pcm_s32le";
  if (is_pcm_codec(s.codec_name, {"pcm_s16"})) return "pcm_s16le";
  if (is_pcm_codec(s.codec_name, {"pcm_s32"})) return "pcm_s32le";
  if (is_pcm_codec(s.codec_name, {"pcm_f32"})) return "pcm_f32le";
  return "pcm_f64le";
}

bool choose_stream(std::string_view listing, ProbedStream& chosen) {
  // A 24-bit stream (which may carry a carrier) before one to convert.
  for (const bool converted : {false, true}) {
    std::size_t start = 0;
    while (start < listing.size()) {
      std::size_t nl = listing.find('\n', start);
      if (nl == std::string_view::npos) nl = listing.size();
      const ProbedStream s = parse_probe_line(listing.substr(start, nl - start));
      if (converted ? stream_converts(s) : stream_qualifies(s)) {
        chosen = s;
        return true;
      }
      start = nl + 1;
    }
  }
  return false;
}

bool choose_stream(std::string_view listing, int& index) {
  ProbedStream s;
  if (!choose_stream(listing, s)) return false;
  index = s.index;
  return true;
}

namespace {

// The stream to extract from ffprobe's listing, or a message that says
// what the input does hold, so the user sees why it was passed over.
bool choose_stream_or_explain(const std::string& listing, ProbedStream& stream, std::string& error) {
  if (!choose_stream(listing, stream)) {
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
    error = "no FLAC, PCM or DTS-HD MA audio stream found";
    error += found.empty() ? " (the file has no audio stream)" : " (audio streams: " + found + ")";
    return false;
  }
  return true;
}

}  // namespace

namespace {

constexpr std::uint64_t kProbeFeedBytes = 32ull << 20;  // as much as -probesize looks at

}  // namespace

bool select_audio_stream(const std::string& input, ProbedStream& stream, std::string& error) {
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
  return choose_stream_or_explain(listing, stream, error);
}

void append_pcm24_pipe_output(std::vector<std::string>& args, int index, std::uint32_t target_rate,
                              std::string_view codec) {
  args.insert(args.end(), {"-map", "0:" + std::to_string(index), "-c:a", std::string(codec)});
  if (target_rate != 0) {
    args.push_back("-ar");
    args.push_back(std::to_string(target_rate));
  }
  // On a pipe the header cannot be rewritten at the end: its sizes stay
  // open (0xFFFFFFFF) and the data runs to the end of the stream.
  for (const char* a : {"-rf64", "auto", "-f", "wav", "pipe:1"}) args.push_back(a);
}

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

bool select_piped_audio_stream(ByteSource& source, ProbedStream& stream, std::string& error) {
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
    long n = 0;
    while ((n = probe.read(chunk, sizeof chunk)) > 0)
      if (listing.size() < (1u << 20))
        listing.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
    // ffprobe's output ends only as it exits, which ends the feed too; a
    // failed read leaves it running, and it is stopped before the join.
    if (n < 0) probe.terminate();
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
  return choose_stream_or_explain(listing, stream, error);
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
  // Raw PCM in and out through pipes: nothing of it is ever on disk.
  const std::vector<std::string> args = {"-v",
                                         "error",
                                         "-protocol_whitelist",
                                         "pipe",
                                         "-f",
                                         bits == 24 ? "s24le" : "s16le",
                                         "-ar",
                                         std::to_string(source_rate),
                                         "-ac",
                                         std::to_string(channels),
                                         "-i",
                                         "pipe:0",
                                         "-ar",
                                         std::to_string(target_rate),
                                         "-c:a",
                                         "pcm_s24le",
                                         "-f",
                                         "s24le",
                                         "pipe:1"};
  ToolPipe tool;
  if (!tool.start("ffmpeg", args, true, true, error)) return false;
  std::thread feeder([&tool, &pcm] {
    (void)tool.write(pcm.data(), pcm.size());
    tool.close_stdin();
  });
  bool read_ok = true;
  try {
    std::vector<std::uint8_t> chunk(std::size_t{1} << 16);
    long n = 0;
    while ((n = tool.read(chunk.data(), chunk.size())) > 0) out.insert(out.end(), chunk.data(), chunk.data() + n);
    read_ok = n == 0;
  } catch (const std::bad_alloc&) {
    read_ok = false;
  }
  // A reader that gave up leaves ffmpeg running: it is stopped before the
  // feeding thread is joined.
  if (!read_ok) tool.terminate();
  feeder.join();
  const int rc = tool.wait();
  if (!read_ok || rc != 0) {
    out.clear();
    const std::string line = tool.last_error_line();
    error = "ffmpeg failed to resample PCM to " + std::to_string(target_rate) + " Hz" +
            (line.empty() ? std::string() : ": " + line);
    return false;
  }
  if (out.size() % (std::size_t{3} * channels) != 0) {
    out.clear();
    error = "resampled PCM is not a whole number of frames";
    return false;
  }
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
