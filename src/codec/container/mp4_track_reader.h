// Finds the codec audio track ("b7es" sample entry) in an MP4 file held in
// memory and turns its sample tables into a list of access units.
//
// The box walk never reports errors of its own: malformed, truncated or
// oversized boxes end the walk of their container and missing tables leave
// vectors empty. Callers turn the outcome into their own messages.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/byte_source.h"
#include "layout/speaker_channel.h"

namespace arok {

struct SampleToChunkEntry {
  std::uint32_t first_chunk = 0;  // 1-based
  std::uint32_t samples_per_chunk = 0;
  friend bool operator==(const SampleToChunkEntry&, const SampleToChunkEntry&) = default;
};

// The first entry of the track's edit list, with the timescales it needs:
// the presentation shows `duration` (movie timescale) of the media from
// `media_time` (media timescale; -1 for an empty edit).
struct TrackEdit {
  bool present = false;
  std::int64_t media_time = 0;
  std::uint64_t duration = 0;
  std::uint32_t movie_timescale = 0;  // "mvhd"
  std::uint32_t media_timescale = 0;  // "mdhd"
};

struct CodecTrack {
  bool is_sound = false;         // a "soun" handler was seen
  bool has_codec_entry = false;  // the first sample entry is "b7es"
  std::uint16_t channel_count = 0;
  std::uint16_t sample_size = 0;  // bits per sample, 0 = unspecified
  std::uint32_t sample_rate = 0;  // integer part of the 16.16 rate
  std::uint32_t sample_count = 0;
  std::uint32_t samples_per_access_unit = 0;
  std::vector<std::uint32_t> sample_sizes;
  std::vector<std::uint64_t> chunk_offsets;
  std::vector<SampleToChunkEntry> sample_to_chunk;
  std::vector<std::uint64_t> sample_offsets;  // one absolute file offset per access unit
  std::vector<std::uint8_t> decoder_config;   // "kcxd" payload
  TrackEdit edit;
  // Set when the sample tables ask for more than the file holds (a count
  // beyond what its box or the file can hold, tables beyond the reader's
  // limits): the track is not decoded, and this says why.
  std::string table_error;

  // The decoder configuration carries a layout mask in bytes 36..37.
  [[nodiscard]] bool has_declared_layout() const { return decoder_config.size() >= 38; }
  // Big-endian 16-bit mask from bytes 36..37; 0 when there is none.
  SpeakerMask declared_layout() const;

  std::size_t access_unit_count() const { return sample_offsets.size(); }
  // Whether access unit i lies completely inside a file of file_size bytes
  // (overflow-safe; false for an index without an offset or a size).
  [[nodiscard]] bool access_unit_in_file(std::size_t i, std::uint64_t file_size) const;
};

// Name of a declared layout for the decode path and the mapping XML:
// "7.1", "5.1+4H (9.1)", "7.1+4H (11.1)", "7.1+5H+T (13.1)", else "custom".
std::string_view declared_layout_name(SpeakerMask mask);

// The probe names only 0x7FBF, 0x663F and 0x01BF; empty for any other mask.
std::string_view probe_layout_name(SpeakerMask mask);

// Walks the file's boxes and returns the first track in file order with a
// "soun" handler and a "b7es" first sample entry, sample offsets computed.
std::optional<CodecTrack> find_codec_track(std::span<const std::uint8_t> file);

// The most access units a table of constant sample size is taken to
// declare (about 12 hours of 1024-sample units at 48 kHz): such a table
// costs a few bytes in the file whatever its count, so its count alone
// must not decide what is held in memory. Tables that list every size are
// bounded by their own bytes instead.
inline constexpr std::uint64_t kMaxConstantSizeUnits = std::uint64_t{1} << 21;
// The most bytes of sample tables read from one track.
inline constexpr std::uint64_t kMaxSampleTableBytes = std::uint64_t{256} << 20;

// Rebuilds track.sample_offsets from sample_sizes, chunk_offsets and
// sample_to_chunk. Never yields more offsets than there are sample sizes.
void compute_sample_offsets(CodecTrack& track);

// Reads a whole file into bytes. False when it cannot be opened or read.
[[nodiscard]] bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes);

// True when the file starts with an "ftyp" box and holds a codec track.
// Produces no message.
[[nodiscard]] bool is_codec_input(const std::string& path);
// The same over a source, read from byte 0; false for a source of unknown
// length.
[[nodiscard]] bool is_codec_input(ByteSource& source);

// The decode path's input step: reads the file and finds its codec track.
// Errors: "cannot open input", "ArokCX b7es audio track not found",
// "missing MP4 sample table data".
[[nodiscard]] bool load_codec_track(const std::string& path, std::vector<std::uint8_t>& file_bytes, CodecTrack& track,
                                    std::string& error);

// An MP4 file read piece by piece: finding the track loads only the "moov"
// boxes, and access units are read through a window that moves forward
// through the file. A long stream then costs neither a whole-file copy nor
// the memory to hold it, and a file that shrinks while it is read gives a
// failed read, not a fault.
class CodecInputFile {
 public:
  CodecInputFile() = default;
  ~CodecInputFile();
  CodecInputFile(const CodecInputFile&) = delete;
  CodecInputFile& operator=(const CodecInputFile&) = delete;

  // False when the path cannot be opened or is not a regular file.
  [[nodiscard]] bool open(const std::string& path);
  // Reads through `source`; false when its length is unknown.
  [[nodiscard]] bool open(std::unique_ptr<ByteSource> source);
  // The same over a source the caller keeps (it must outlive the reads).
  [[nodiscard]] bool open(ByteSource& source);
  std::uint64_t size() const { return size_; }

  // The track find_codec_track would give for the whole file's bytes.
  // False when the file cannot be read; `track` is then empty.
  [[nodiscard]] bool find_track(std::optional<CodecTrack>& track);

  // The `size` bytes at `offset`, valid until the next call. False when
  // they lie outside the file or cannot be read in full.
  [[nodiscard]] bool read(std::uint64_t offset, std::size_t size, std::span<const std::uint8_t>& bytes);

 private:
  [[nodiscard]] bool read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t size);
  [[nodiscard]] bool attach(ByteSource* source);

  std::unique_ptr<ByteSource> source_;
  ByteSource* borrowed_ = nullptr;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_offset_ = 0;
  std::size_t window_bytes_ = 0;
};

}  // namespace arok
