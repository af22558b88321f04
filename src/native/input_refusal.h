// Plain-words explanations for inputs the decoder instance refuses: what is
// wrong with the file and, where there is one, what the user can do about it
// (usually the ffmpeg command that makes 24-bit PCM). The decoder instance
// puts them after its status text, so a refusal never ends at "invalid or
// unsupported input" alone.
#pragma once

#include <cstdint>
#include <string>

#include "io/wav_reader.h"

#include "io/byte_source.h"

namespace arok {

// The operating system's reason why `path` cannot be opened for reading
// ("No such file or directory", "Permission denied", "Is a directory"), or
// empty when it can be opened.
std::string os_open_reason(const std::string& path);

// What the fmt chunk of a WAV-family file holds, in words ("16-bit integer
// PCM", "32-bit float", "24-bit container with 20 valid bits", "format tag
// 0x0055"); empty when no fmt chunk is found in the first 64 KiB.
std::string describe_wav_format(const std::string& path);
std::string describe_wav_format(ByteSource& source);

// How a suggested command names the input: its path, or "-" for a stream.
std::string command_input_name(const ByteSource& source);

// The command that turns any input ffmpeg reads into a 24-bit PCM WAV beside
// it, optionally resampled (rate 0 keeps the rate); raw input is described
// to ffmpeg by `raw`. Names are shell-quoted: pasted, the command does
// exactly what it says.
std::string pcm24_command(const std::string& path, std::uint32_t rate = 0, const RawFormat& raw = {});

// `s` as one shell word: in single quotes ('\'' for a quote), or in $'...'
// with \xNN escapes when it holds control characters; "./" in front of a
// name that starts with "-".
std::string shell_quoted(const std::string& s);

// The cause (and way out) of an acquisition refusal. `error` is the text the
// acquisition step returned (may be empty); `raw` tells whether --raw was
// given.
std::string acquisition_cause(const std::string& path, const std::string& error, bool raw);
std::string acquisition_cause(ByteSource& source, const std::string& error, bool raw);

}  // namespace arok
