// Bridge to the external ffprobe/ffmpeg programs: tool check, stream choice,
// the arguments of the conversions to 24-bit WAV (run by tool_stream.h),
// resampling and flac encoding. Children are started with argument vectors
// (never through a shell, see child_process.h), each in its own process
// group, die with us (the kernel's parent-death signal) and are killed by
// the interrupt handler.
// The tools read input only from local files and only through the demuxers
// listed below.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "io/byte_source.h"
#include "io/child_process.h"
#include "io/pcm_writer.h"

namespace arok {

// Demuxers the tools may use on a user's file: the WAV family, FLAC,
// Matroska, MP4/MOV, MPEG-TS and DTS. Our own intermediates are WAV only.
inline constexpr std::string_view kInputFormatWhitelist = "wav,w64,flac,matroska,mov,mpegts,dts,dtshd";
inline constexpr std::string_view kOwnFormatWhitelist = "wav";

// Runs `program` (searched in PATH) with `args`; stdin is /dev/null, stdout and
// stderr are inherited. Returns the exit code, or -1 when it could not be
// started or ended by a signal.
int run_tool(const std::string& program, const std::vector<std::string>& args);

// As run_tool, but stderr is collected and its last non-empty line returned
// in `error_line` (or why the program could not be started).
int run_tool_diagnosed(const std::string& program, const std::vector<std::string>& args, std::string& error_line);

// The last non-empty line of a tool's error output, trailing blanks removed.
std::string last_error_line(std::string_view text);

// The input part of a tool command line: the protocol and format
// whitelists, then -i and the path. `ours` marks a WAV we wrote ourselves.
std::vector<std::string> tool_input_arguments(const std::string& path, bool ours);

// As run_tool, but stdout is captured into `output`. True on exit code 0.
[[nodiscard]] bool run_tool_capture(const std::string& program, const std::vector<std::string>& args,
                                    std::string& output);

// Runs `program -hide_banner -version` with its output discarded; true on exit 0.
bool tool_available(const std::string& program);

// Tests ffmpeg then ffprobe; prints the failure lines through `print_error`
// (default: "✖ <text>" on stderr). True when both can be run.
bool check_external_tools(const std::function<void(std::string_view)>& print_error = {});

// check_external_tools in two halves, so that a caller can do work of its
// own while the two programs start up: start() launches both checks,
// finish() waits for them and reports exactly as check_external_tools does.
// A check that was started and never finished is waited for on destruction.
class ExternalToolCheck {
 public:
  ExternalToolCheck() = default;
  ~ExternalToolCheck();
  ExternalToolCheck(const ExternalToolCheck&) = delete;
  ExternalToolCheck& operator=(const ExternalToolCheck&) = delete;

  void start();
  bool finish(const std::function<void(std::string_view)>& print_error = {});

 private:
  bool started_ = false;
  bool finished_ = false;
  bool result_ = false;
  int ffmpeg_pid_ = -1;
  int ffprobe_pid_ = -1;
  int ffmpeg_slot_ = -1;  // interrupt-handler slots of the two children
  int ffprobe_slot_ = -1;
};

// The path form handed to ffmpeg/ffprobe: the "file:" protocol prefix makes
// the tools treat every character (":" included) as part of a local path.
std::string tool_path_argument(const std::string& path);

// One line of ffprobe's compact stream listing.
struct ProbedStream {
  std::int32_t index = -1;
  std::string codec_name;  // lower-cased
  std::string profile;     // lower-cased
  std::uint32_t bits_per_sample = 0;
  std::uint32_t bits_per_raw_sample = 0;
};

// Parses one "key=value|key=value" line of the listing.
ProbedStream parse_probe_line(std::string_view line);
// True for a 24-bit FLAC or PCM stream or a DTS-HD MA stream of 0 or 24 bits.
bool stream_qualifies(const ProbedStream& s);
// True for a stream that is read converted to 24 bits: 16- or 32-bit FLAC,
// 16- or 32-bit integer or 32/64-bit float PCM.
bool stream_converts(const ProbedStream& s);
// The codec ffmpeg writes the stream in: pcm_s24le for a qualifying stream,
// else the stream's own width and kind (pcm_s16le, pcm_s32le, pcm_f32le,
// pcm_f64le), converted to 24 bits by the WAV reader.
std::string_view stream_output_codec(const ProbedStream& s);
// First qualifying stream of a whole listing, else the first that converts;
// false when none.
[[nodiscard]] bool choose_stream(std::string_view listing, ProbedStream& chosen);
[[nodiscard]] bool choose_stream(std::string_view listing, int& index);

[[nodiscard]] bool select_audio_stream(const std::string& input, ProbedStream& stream, std::string& error);

// The output half of a conversion of stream `index` to a WAV on ffmpeg's
// standard output (target_rate 0 = keep the source rate).
void append_pcm24_pipe_output(std::vector<std::string>& args, int index, std::uint32_t target_rate,
                              std::string_view codec = "pcm_s24le");

// The input half of a command that reads a user's container bytes from its
// standard input: only the pipe protocol, only the demuxers of this road.
std::vector<std::string> pipe_input_arguments();

// select_audio_stream for bytes fed through a pipe: ffprobe sees the first
// 32 MiB of `source` from byte 0.
[[nodiscard]] bool select_piped_audio_stream(ByteSource& source, ProbedStream& stream, std::string& error);

// Resamples interleaved 24- or 16-bit PCM; the result is always 24-bit.
bool resample_pcm(const std::vector<std::uint8_t>& pcm, unsigned bits_per_sample, unsigned channels,
                  std::uint32_t source_rate, std::uint32_t target_rate, std::vector<std::uint8_t>& out,
                  std::string& error, const ProgressCallback& progress = {});

// The ffmpeg arguments of encode_flac; the muxer is always named (-f flac),
// whatever the output's name.
// The output half of every FLAC encode: the tags, the first audio stream,
// the FLAC codec and muxer, the output path. A `channel_mask` other than 0
// and other than FLAC's default for `channels` is written as the
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK tag, the one FLAC readers take the
// speakers from; the channels must already be in WAVE order.
std::vector<std::string> flac_output_arguments(const std::string& output_path, const OutputMetadata& metadata,
                                               std::uint32_t channels = 0, std::uint32_t channel_mask = 0);

std::vector<std::string> flac_encode_arguments(const std::string& wav_path, const std::string& output_path,
                                               const OutputMetadata& metadata, std::uint32_t channels = 0,
                                               std::uint32_t channel_mask = 0);

// Failure: "ffmpeg failed to encode FLAC: " + ffmpeg's last error line.
[[nodiscard]] bool encode_flac(const std::string& wav_path, const std::string& output_path, std::string& error,
                               const OutputMetadata& metadata, std::uint32_t channels = 0,
                               std::uint32_t channel_mask = 0);

}  // namespace arok
