#include "io/wav_reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/le_bytes.h"
#include "io/tool_bridge.h"
#include "io/tool_stream.h"

namespace arok {

namespace {

std::uint16_t rd16(const std::uint8_t* p) { return read_le16(p); }
std::uint32_t rd32(const std::uint8_t* p) { return read_le32(p); }
std::uint64_t rd64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(rd32(p)) | (static_cast<std::uint64_t>(rd32(p + 4)) << 32);
}
bool is_id(const std::uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

constexpr std::uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr const char* kBadFormat = "WAV must be 16-, 24- or 32-bit integer or 32/64-bit float PCM";
constexpr std::size_t kOpenPrefix = 1048576;

// A pipe or device would block an open or a read, or yield its bytes only
// once; inputs are regular files. A path that cannot be examined is left to
// the open that follows, which reports it.
bool refuse_special_file(const std::string& path, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return false;
  error = "not a regular file";
  return true;
}

bool file_size_of(std::ifstream& in, std::uint64_t& size) {
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  if (!in || end < 0) return false;
  size = static_cast<std::uint64_t>(end);
  in.seekg(0, std::ios::beg);
  return static_cast<bool>(in);
}

}  // namespace

bool has_wave_header(const std::uint8_t* b, std::size_t len) {
  return len >= 12 && (is_id(b, "RIFF") || is_id(b, "RF64") || is_id(b, "BW64")) && is_id(b + 8, "WAVE");
}

bool read_file_prefix(const std::string& path, std::size_t n, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  if (refuse_special_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open file";
    return false;
  }
  bytes.resize(n);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(n));
  const std::streamsize got = in.gcount();
  if (in.bad() && got == 0) {
    bytes.clear();
    error = "read error";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(got));
  return true;
}

bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  if (refuse_special_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open file";
    return false;
  }
  std::uint64_t size = 0;
  if (!file_size_of(in, size) || size > static_cast<std::uint64_t>(SIZE_MAX / 2)) {
    error = "file size";
    return false;
  }
  bytes.resize(static_cast<std::size_t>(size));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
  if (static_cast<std::uint64_t>(in.gcount()) != size) {
    bytes.clear();
    error = "read error";
    return false;
  }
  return true;
}

bool parse_wav_header(const std::uint8_t* b, std::size_t len, std::uint64_t file_size, PcmSource& out,
                      std::string& error) {
  PcmSource r;
  r.path = out.path;
  if (!has_wave_header(b, len)) {
    error = "not RIFF/WAVE";
    return false;
  }
  std::uint64_t p = 12;
  bool have_ds64 = false;
  std::uint64_t ds64_data_size = 0;
  bool have_fmt = false;
  for (;;) {
    if (len < 8 || p > len - 8) {
      error = "no data chunk";
      return false;
    }
    const std::uint8_t* h = b + p;
    const std::uint32_t size = rd32(h + 4);
    const bool is_data = is_id(h, "data");
    const bool is_ds64 = is_id(h, "ds64");
    if (size == 0xFFFFFFFFu && !is_data && !is_ds64) {
      error = "unsupported 64-bit chunk before data";
      return false;
    }
    if (!is_data && static_cast<std::uint64_t>(size) > len - p - 8) {
      error = "truncated chunk";
      return false;
    }
    const std::uint8_t* c = h + 8;
    if (is_ds64) {
      if (size < 28 || len - p < 36) {
        error = "ds64 chunk truncated";
        return false;
      }
      // A ds64 of size 0xFFFFFFFF never fits in the buffer, so it was refused
      // as truncated above; the check is kept for clarity of intent.
      if (size == 0xFFFFFFFFu) {
        error = "ds64 chunk size must be known";
        return false;
      }
      ds64_data_size = rd64(c + 8);
      have_ds64 = true;
    } else if (is_id(h, "fmt ")) {
      if (size < 16) {
        error = "fmt too small";
        return false;
      }
      const std::uint16_t tag = rd16(c);
      const std::uint16_t channels = rd16(c + 2);
      const std::uint32_t rate = rd32(c + 4);
      const std::uint16_t bits = rd16(c + 14);
      std::uint32_t mask = 0;
      SampleFormat format{bits, tag == 3};
      bool ok = (tag == 1 && (bits == 16 || bits == 24 || bits == 32)) || (tag == 3 && (bits == 32 || bits == 64));
      if (tag == 0xFFFE && size >= 40 && rd16(c + 16) >= 22 && rd16(c + 18) == bits) {
        const bool pcm = std::memcmp(c + 24, kPcmSubformat, 16) == 0;
        const bool flt = c[24] == 3 && std::memcmp(c + 25, kPcmSubformat + 1, 15) == 0;
        ok = (pcm && (bits == 16 || bits == 24 || bits == 32)) || (flt && (bits == 32 || bits == 64));
        format.is_float = flt;
        mask = rd32(c + 20);
      }
      if (!ok) {
        error = kBadFormat;
        return false;
      }
      r.format = format;
      r.channels = channels;
      r.sample_rate = rate;
      r.channel_mask = mask;
      have_fmt = true;
    } else if (is_data) {
      if (!have_fmt) {
        error = "fmt chunk missing or invalid";
        return false;
      }
      r.data_offset = p + 8;
      // Writers into a pipe leave the lengths open: all ones as ffmpeg
      // writes them, or zeros from others. An empty data chunk in a RIFF
      // whose own size is open, with bytes after it, is such a chunk.
      const std::uint32_t riff_size = rd32(b + 4);
      const bool open_zero = size == 0 && is_id(b, "RIFF") && (riff_size == 0 || riff_size == 0xFFFFFFFFu) &&
                             p + 8 < file_size;
      if (size != 0xFFFFFFFFu && !open_zero) {
        r.data_size = size;
      } else if (have_ds64) {
        r.data_size = ds64_data_size;
      } else if (p + 8 < file_size) {
        r.data_size = file_size - (p + 8);
        r.open_ended = true;
      } else {
        error = "oversized data chunk requires ds64 or file size";
        return false;
      }
      out = std::move(r);
      return true;
    }
    p += 8 + static_cast<std::uint64_t>(size) + (size & 1u);
  }
}

// One read of the part of the input where the data chunk must start, and
// one walk over it: the time and memory of an open do not depend on what the
// input claims or how long it is.
bool read_pcm_header(ByteSource& source, PcmSource& out, std::string& error) {
  std::vector<std::uint8_t> prefix;
  if (!read_source_prefix(source, kOpenPrefix, prefix, error)) return false;
  // A stream of unknown length: an open-ended data chunk runs to its end.
  const std::uint64_t size = source.size().value_or(std::numeric_limits<std::uint64_t>::max());
  PcmSource src;
  std::string msg;
  if (parse_wav_header(prefix.data(), prefix.size(), size, src, msg)) {
    src.path = source.name();
    out = std::move(src);
    return true;
  }
  // The walk left the prefix while the input goes on: the data chunk starts
  // beyond the first MiB, where it is refused whatever follows.
  const bool goes_on = !source.size() || *source.size() > prefix.size();
  if ((msg == "no data chunk" || msg == "truncated chunk") && goes_on) {
    error = "data chunk does not start within the first 1048576 bytes";
  } else {
    error = msg;
  }
  return false;
}

namespace {

bool read_header(const std::string& path, PcmSource& out, std::string& error) {
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  return source && read_pcm_header(*source, out, error);
}

}  // namespace

bool probe_wav_file(const std::string& path, std::uint64_t& data_offset, std::uint64_t& data_size,
                    std::uint32_t& sample_rate, std::uint16_t& channels, std::string& error) {
  PcmSource src;
  if (!read_header(path, src, error)) return false;
  data_offset = src.data_offset;
  data_size = src.data_size;
  sample_rate = src.sample_rate;
  channels = src.channels;
  return true;
}

bool open_pcm_stream(const std::string& path, PcmSource& out, std::ifstream& stream, std::string& error) {
  PcmSource src;
  if (!read_header(path, src, error)) return false;
  if (!src.format.is_pcm24()) {
    error = "WAV must be PCM 24-bit (this file: " + describe_sample_format(src.format) + ")";
    return false;
  }
  if (stream.is_open()) stream.close();
  stream.clear();
  stream.open(path, std::ios::binary);
  if (!stream) {
    error = "cannot open PCM stream";
    return false;
  }
  out = std::move(src);
  return true;
}

bool needs_external_decode(const std::uint8_t* b, std::size_t len, std::string_view path) {
  auto eq = [&](std::size_t at, std::initializer_list<std::uint8_t> pat) {
    return len >= at + pat.size() && std::equal(pat.begin(), pat.end(), b + at);
  };
  if (len >= 4 && (std::memcmp(b, "fLaC", 4) == 0 || eq(0, {0x1A, 0x45, 0xDF, 0xA3}))) return true;
  if (len >= 12 && std::memcmp(b + 4, "ftyp", 4) == 0) return true;
  // Wave64: the "riff" GUID.
  if (eq(0, {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}))
    return true;
  if (len >= 389 && b[4] == 0x47 && b[196] == 0x47 && b[388] == 0x47) return true;
  if (len >= 377 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) return true;
  if (len >= 8 && std::memcmp(b, "DTSHDHDR", 8) == 0) return true;
  if (len >= 4) {
    static const std::uint8_t kSync[6][4] = {{0x7F, 0xFE, 0x80, 0x01}, {0xFE, 0x7F, 0x01, 0x80},
                                             {0x1F, 0xFF, 0xE8, 0x00}, {0xFF, 0x1F, 0x00, 0xE8},
                                             {0x64, 0x58, 0x20, 0x25}, {0x25, 0x20, 0x58, 0x64}};
    for (const auto& s : kSync)
      if (std::memcmp(b, s, 4) == 0) return true;
  }
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(path.substr(dot));
    for (char& ch : ext)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ext == ".dts" || ext == ".dtshd") return true;
  }
  return false;
}

void AcquiredInput::reset() {
  bytes.reset();
  conversion.reset();
  source = PcmSource{};
  raw = false;
  converted = false;
  tool_failed = false;
}

AcquireStatus acquire_input(const std::string& path, const RawFormat& raw_format, AcquiredInput& out,
                            std::string& error, const ProgressCallback& progress) {
  out.reset();
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  if (!source) return AcquireStatus::io_error;
  return acquire_input(source, raw_format, out, error, progress);
}

namespace {

// ffmpeg's 24-bit WAV of a container, as it comes: from the file itself
// when there is one, else from the bytes fed to it through a pipe (the
// source then moves into the conversion).
bool convert_container(std::unique_ptr<ByteSource>& source, AcquiredInput& out, std::string& error,
                       const ProgressCallback& progress) {
  std::unique_ptr<ByteSource> wav = source->file_path() != nullptr
                                        ? open_container_pcm24(*source->file_path(), 0, error, progress)
                                        : open_container_pcm24(source, 0, error, progress);
  if (!wav) {
    out.tool_failed = true;
    return false;
  }
  if (!read_pcm_header(*wav, out.source, error)) {
    // ffmpeg's own reason when it failed at once; the header's otherwise.
    // A stream that fed the conversion comes back to the caller.
    out.tool_failed = true;
    out.reset();
    if (std::unique_ptr<ByteSource> input = stop_and_take_input(std::move(wav))) source = std::move(input);
    return false;
  }
  out.bytes = std::move(wav);
  out.converted = true;
  return true;
}

}  // namespace

namespace {

// Samples of another width are read through a conversion that presents them
// as 24-bit PCM from byte 0, block by block as the decoder reads them.
void present_as_pcm24(AcquiredInput& out) {
  PcmSource& s = out.source;
  out.conversion = std::make_shared<ConversionReport>();
  out.conversion->from = s.format;
  out.bytes = make_pcm24_conversion(std::move(out.bytes), s.data_offset, s.format, out.conversion);
  s.data_size = s.data_size / s.format.bytes() * 3;
  s.data_offset = 0;
  s.format = SampleFormat{};
}

}  // namespace

AcquireStatus acquire_input(std::unique_ptr<ByteSource>& source, const RawFormat& raw_format, AcquiredInput& out,
                            std::string& error, const ProgressCallback& progress) {
  out.reset();
  if (!source) {
    error = "no input";
    return AcquireStatus::io_error;
  }
  std::vector<std::uint8_t> head;
  if (!read_source_prefix(*source, 512, head, error)) return AcquireStatus::io_error;
  const bool container = needs_external_decode(head.data(), head.size(), source->name());
  if (raw_format.enabled) {
    if (container) {
      error.clear();
      return AcquireStatus::invalid_input;
    }
    // Read in pieces like the data chunk of a WAV that starts at byte 0 and
    // runs to the end of the input: memory stays flat however long it is.
    out.raw = true;
    out.source.path = source->name();
    out.source.data_offset = 0;
    out.source.data_size = source->size().value_or(std::numeric_limits<std::uint64_t>::max());
    out.source.sample_rate = raw_format.sample_rate;
    out.source.channels = raw_format.channels;
  } else if (has_wave_header(head.data(), head.size())) {
    if (!read_pcm_header(*source, out.source, error)) return AcquireStatus::invalid_input;
  } else if (container) {
    if (!convert_container(source, out, error, progress)) return AcquireStatus::invalid_input;
  } else {
    error.clear();
    return AcquireStatus::invalid_input;
  }
  // A stream that runs to its end: the length, and whether it holds whole
  // frames, are known only there.
  const ByteSource& read_from = out.bytes ? *out.bytes : *source;
  out.source.length_unknown = !read_from.size() && (out.raw || out.source.open_ended);
  const std::uint64_t frame = std::uint64_t{out.source.format.bytes()} * out.source.channels;
  if (out.source.channels == 0 || (!out.source.length_unknown && out.source.data_size % frame != 0)) {
    error.clear();
    if (out.raw && out.source.channels != 0) {
      error = "the raw input (" + std::to_string(out.source.data_size) + " bytes) is not a whole number of " +
              std::to_string(out.source.channels) + "-channel 24-bit frames; check --channels";
    }
    out.reset();
    return AcquireStatus::invalid_input;
  }
  if (!out.bytes) out.bytes = std::move(source);
  if (!out.source.format.is_pcm24()) present_as_pcm24(out);
  return AcquireStatus::ok;
}

}  // namespace arok
