// Reading 24-bit PCM input: WAV/RF64/BW64 headers, raw s24le, whole files and
// prefixes, and recognising container input that ffmpeg must convert first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"
#include "io/byte_source.h"
#include "io/pcm_convert.h"
#include "io/temp_file.h"

namespace arok {

// Where the 24-bit interleaved PCM of a WAV-family file lives.
struct PcmSource {
  std::uint64_t data_offset = 0;
  std::uint64_t data_size = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t channel_mask = 0;  // 0 for plain PCM fmt chunks
  SampleFormat format;             // what the data chunk holds
  std::string path;                // the input's name in messages
  bool open_ended = false;         // the data size was not declared: it runs to the end of the input
  // Open-ended in a stream whose end is not known yet (a pipe): data_size
  // is then a bound only, and the true length is learnt at the end.
  bool length_unknown = false;
};

// Reads up to n bytes from the start of the file (fewer when it is shorter).
[[nodiscard]] bool read_file_prefix(const std::string& path, std::size_t n, std::vector<std::uint8_t>& bytes,
                                    std::string& error);

[[nodiscard]] bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes, std::string& error);

// Chunk walk over a buffer that starts at file offset 0. `file_size` is the
// size of the whole file (used only for an open-ended data chunk).
[[nodiscard]] bool parse_wav_header(const std::uint8_t* bytes, std::size_t len, std::uint64_t file_size, PcmSource& out,
                                    std::string& error);

// The header walk of a WAV-family input read through `source`: only the
// part where the data chunk must start (the first MiB) is read.
[[nodiscard]] bool read_pcm_header(ByteSource& source, PcmSource& out, std::string& error);

[[nodiscard]] bool probe_wav_file(const std::string& path, std::uint64_t& data_offset, std::uint64_t& data_size,
                                  std::uint32_t& sample_rate, std::uint16_t& channels, std::string& error);

// Validates the header and opens `stream` on the file (binary); the stream is
// positioned at 0 -- callers seek to data_offset.
[[nodiscard]] bool open_pcm_stream(const std::string& path, PcmSource& out, std::ifstream& stream, std::string& error);

// True when the first bytes (up to 512) or the file name say the input is a
// container or compressed stream that ffmpeg has to convert.
bool needs_external_decode(const std::uint8_t* bytes, std::size_t len, std::string_view path);

// True when the buffer starts with a RIFF/RF64/BW64 "WAVE" header.
bool has_wave_header(const std::uint8_t* bytes, std::size_t len);

enum class AcquireStatus { ok, io_error, invalid_input };

// An acquired input: the bytes of a WAV-family input (maybe ffmpeg's
// conversion of a container, read as ffmpeg makes it), or of raw s24le read
// in pieces like a WAV data chunk.
struct AcquiredInput {
  PcmSource source;
  std::unique_ptr<ByteSource> bytes;  // the PCM input (raw s24le from byte 0 when `raw`)
  bool raw = false;
  bool converted = false;    // `bytes` is ffmpeg's conversion of a container
  bool tool_failed = false;  // the container conversion failed; the error is the tool's
  // Set when the samples are not 24-bit: `bytes` then presents them
  // converted to 24 bits, and `source` describes that presentation.
  std::shared_ptr<ConversionReport> conversion;

  void reset();
};

struct RawFormat {
  bool enabled = false;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// The acquisition order of the decoder instance's open. On failure `error`
// holds the reason (may be empty for a plain "invalid input").
AcquireStatus acquire_input(const std::string& path, const RawFormat& raw, AcquiredInput& out, std::string& error,
                            const ProgressCallback& progress = {});
// The same over any source. On success the source moves into `out` (for a
// stream holding a container, into the conversion that ffmpeg is fed from
// it; a container file is read by ffmpeg itself and the source is left
// behind); on failure it stays with the caller, which may read it again to
// explain the refusal.
AcquireStatus acquire_input(std::unique_ptr<ByteSource>& source, const RawFormat& raw, AcquiredInput& out,
                            std::string& error, const ProgressCallback& progress = {});

}  // namespace arok
