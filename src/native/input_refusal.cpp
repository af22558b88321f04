/*
 * Builds the messages shown when an input is refused. acquisition_cause takes the acquisition
 * error and, where it helps, adds the file's actual WAV format or an ffmpeg command that turns the
 * input into 24-bit PCM. When the error is empty, it reads the first bytes itself to say why the
 * file was not accepted. shell_quoted makes file names paste into that command as one argument,
 * and os_open_reason gives the operating system's reason a path cannot be opened. The overloads
 * that take a path open a ByteSource and delegate to the others; an unopenable path gets an
 * UnreadableSource, so a message is still produced.
 */
#include "native/input_refusal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/le_bytes.h"
#include "io/temp_file.h"
#include "io/wav_reader.h"

namespace arok {

namespace {

std::uint16_t rd16(const std::uint8_t* p) { return read_le16(p); }
std::uint32_t rd32(const std::uint8_t* p) { return read_le32(p); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Writes the low 16 bits as four upper-case hex digits; for example, 85 becomes "0x0055".
std::string hex4(std::uint32_t v) {
  static const char* digits = "0123456789ABCDEF";
  std::string s = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
  return s;
}

// "in.flac" -> "in_s24.wav" beside it.
std::string pcm24_name(const std::string& path) {
  if (path == "-") return "input_s24.wav";  // standard input has no name to go by
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.rfind('.');
  // A dot counts only after the last slash, so "dir.v2/in" becomes "dir.v2/in_s24.wav" and not
  // "dir_s24.wav".
  const std::string stem = dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path.substr(0, dot)
                                                                                                   : path;
  return stem + "_s24.wav";
}

}  // namespace

std::string shell_quoted(const std::string& s) {
  // A name ffmpeg would take for an option gets a "./" in front.
  const std::string name = !s.empty() && s.front() == '-' && s != "-" ? "./" + s : s;
  bool control = false;
  // A single byte below 0x20 or equal to 0x7F switches the whole name to the $'...' form.
  for (const char c : name) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  std::string out;
  if (!control) {
    // Single quotes keep every byte as it is; a quote itself ends them,
    // is escaped, and they start again.
    out = "'";
    // For example, it's becomes 'it'\''s'.
    for (const char c : name) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // Control characters could not be shown or pasted inside plain quotes:
  // the $'...' form spells them out (bash, zsh, ksh; a shell without it
  // reads a wrong name, never a command).
  static const char kHex[] = "0123456789abcdef";
  out = "$'";
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // For example, a newline (0x0A) is written as \x0a.
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else if (c == '\'' || c == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out + "'";
}

namespace {

// A path that cannot be opened: every read fails, so the explanation falls
// back on the acquisition's own words.
class UnreadableSource final : public ByteSource {
 public:
  explicit UnreadableSource(std::string name) : name_(std::move(name)) {}
  // Every read fails with got 0, whatever the offset or size.
  bool read_at(std::uint64_t, void*, std::size_t, std::size_t& got, std::string& error) override {
    got = 0;
    error = "cannot open file";
    return false;
  }
  std::optional<std::uint64_t> size() const override { return std::nullopt; }
  const std::string& name() const override { return name_; }
  const std::string* file_path() const override { return &name_; }

 private:
  std::string name_;
};

// The header reader's error text is dropped; false means only that the header could not be read.
bool wav_probe(ByteSource& source, std::uint64_t& size, std::uint16_t& channels) {
  PcmSource pcm;
  std::string ignored;
  if (!read_pcm_header(source, pcm, ignored)) return false;
  size = pcm.data_size;
  channels = pcm.channels;
  return true;
}

}  // namespace

// Returns the strerror text when open fails, the EISDIR text for a directory, and an empty string
// otherwise; a failed fstat is treated as not a directory.
std::string os_open_reason(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  struct stat st {};
  const bool directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  ::close(fd);
  return directory ? std::strerror(EISDIR) : std::string();
}

// Returns an empty string when the file cannot be opened.
std::string describe_wav_format(const std::string& path) {
  std::string error;
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  return source ? describe_wav_format(*source) : std::string();
}

// A source without a file path (standard input) is named "-", which pcm24_name turns into
// input_s24.wav.
std::string command_input_name(const ByteSource& source) {
  return source.file_path() != nullptr ? *source.file_path() : std::string("-");
}

std::string describe_wav_format(ByteSource& source) {
  std::vector<std::uint8_t> b;
  std::string error;
  // Only the first 65536 bytes are read, so a fmt chunk that starts after that yields an empty
  // result.
  if (!read_source_prefix(source, 65536, b, error) || !has_wave_header(b.data(), b.size())) return {};
  // Walks RIFF chunks from offset 12, each with an 8-byte id and size header and padded to an even
  // length; for example, a chunk of size 5 at offset 12 moves p to 12 + 8 + 5 + 1 = 26.
  for (std::size_t p = 12; p + 8 <= b.size();) {
    const std::uint32_t size = rd32(&b[p + 4]);
    if (std::memcmp(&b[p], "fmt ", 4) == 0) {
      if (size < 16 || p + 8 + 16 > b.size()) return {};
      const std::uint8_t* c = &b[p + 8];
      std::uint32_t tag = rd16(c);
      const std::uint32_t bits = rd16(c + 14);
      std::uint32_t valid = bits;
      // Tag 0xFFFE is the extensible form: the valid bit count is at offset 18 of the chunk body
      // and the sub-format at offset 24.
      if (tag == 0xFFFE && size >= 40 && p + 8 + 40 <= b.size()) {
        valid = rd16(c + 18);
        tag = rd16(c + 24);  // the sub-format GUID starts with the plain tag
      }
      std::string text;
      if (tag == 1) {
        text = std::to_string(bits) + "-bit integer PCM";
        // For example, a 32-bit container with 24 valid bits is reported as such and not as plain
        // PCM.
        if (valid != bits) text = std::to_string(bits) + "-bit container with " + std::to_string(valid) + " valid bits";
      } else if (tag == 3) {
        text = std::to_string(bits) + "-bit float";
      } else {
        text = "format tag " + hex4(tag) + ", " + std::to_string(bits) + "-bit";
      }
      return text;
    }
    // A chunk size larger than the whole prefix ends the walk instead of skipping past the buffer.
    if (size > b.size()) return {};
    p += 8 + static_cast<std::size_t>(size) + (size & 1u);
  }
  return {};
}

std::string pcm24_command(const std::string& path, std::uint32_t rate, const RawFormat& raw) {
  std::string cmd = "ffmpeg";
  // Raw samples say nothing about themselves: ffmpeg is told what they are.
  if (raw.enabled) cmd += " -f s24le -ar " + std::to_string(raw.sample_rate) + " -ac " + std::to_string(raw.channels);
  cmd += " -i " + shell_quoted(path) + " -map 0:a:0";
  if (rate != 0) cmd += " -ar " + std::to_string(rate);
  return cmd + " -c:a pcm_s24le " + shell_quoted(pcm24_name(path));
}

std::string acquisition_cause(const std::string& path, const std::string& error, bool raw) {
  std::string ignored;
  if (std::unique_ptr<ByteSource> source = open_file_source(path, ignored))
    return acquisition_cause(*source, error, raw);
  UnreadableSource none(path);
  return acquisition_cause(none, error, raw);
}

std::string acquisition_cause(ByteSource& source, const std::string& error, bool raw) {
  // For example, a source at in.flac gives "ffmpeg -i 'in.flac' -map 0:a:0 -c:a pcm_s24le
  // 'in_s24.wav'" when the default arguments leave out the rate and raw options.
  const std::string convert = "; make 24-bit PCM first: " + pcm24_command(command_input_name(source));
  if (starts_with(error, "WAV must be")) {
    const std::string format = describe_wav_format(source);
    return error + (format.empty() ? "" : " (this file: " + format + ")") + convert;
  }
  if (starts_with(error, "no FLAC, PCM or DTS-HD MA")) return error + convert;
  if (starts_with(error, "cannot create temporary file"))
    return error + "; point " + temp_directory_variable() +
           " at an existing, writable folder with room for the extracted audio";
  // Any other non-empty error is returned unchanged; only an empty error goes on to inspect the
  // file's bytes.
  if (!error.empty()) return error;

  std::vector<std::uint8_t> head;
  std::string ignored;
  if (!read_source_prefix(source, 512, head, ignored)) return "the file cannot be read";
  const bool container = needs_external_decode(head.data(), head.size(), source.name());
  // --raw on a container is reported before any WAV check, because the raw reading ignores
  // headers.
  if (raw && container) return "--raw was given, but the file is a container or compressed stream; leave out --raw";
  if (has_wave_header(head.data(), head.size())) {
    std::uint64_t size = 0;
    std::uint16_t channels = 0;
    if (wav_probe(source, size, channels)) {
      // A header that parses but is still refused is taken to mean zero channels or a data size
      // that is not whole 24-bit frames.
      if (channels == 0) return "the fmt chunk declares 0 channels";
      return "the data chunk (" + std::to_string(size) + " bytes) is not a whole number of " +
             std::to_string(channels) + "-channel 24-bit frames";
    }
  }
  // Checked after the WAV test: an empty prefix has no WAV header, so it always reaches this line.
  if (head.empty()) return "the file is empty";
  return "not a WAV, RF64 or BW64 file, nor a FLAC, Matroska, MP4, MPEG-TS/M2TS or DTS file to extract" + convert;
}

}  // namespace arok
