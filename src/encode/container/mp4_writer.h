// MP4 muxer for codec streams: one sound track with a "b7es" sample entry and
// a "kcxd" decoder configuration, its sample tables and the media data.
//
// Typical use (a whole file from a list of schema+payload blobs):
//   CodecMp4Settings s;  s.sample_rate = 48000;  s.channel_count = 12;
//   s.samples_per_access_unit = 1024;  s.decoder_config = make_decoder_config(0x67BF);
//   std::vector<uint8_t> file;  std::string error;
//   build_codec_mp4(s, frame_access_units(blobs), file, error);
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode/container/access_unit_writer.h"
#include "layout/speaker_channel.h"

namespace arok {

// Big-endian byte builder with nested boxes, also used by tests to craft
// hostile files box by box.
class Mp4BoxWriter {
 public:
  void u8(std::uint8_t v) { bytes_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void fourcc(const char* type);  // exactly 4 characters
  void bytes(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { bytes_.insert(bytes_.end(), n, 0); }

  // Opens a box with a 32-bit size (or, with large, size 1 and a 64-bit size)
  // patched by end_box; returns a token for end_box.
  std::size_t begin_box(const char* type, bool large = false);
  void end_box(std::size_t token);
  // Opens a full box: header plus version and 24-bit flags.
  std::size_t begin_full_box(const char* type, std::uint8_t version, std::uint32_t flags);

  // Writes a 32-bit value at an earlier position (for fields known later).
  void patch_u32(std::size_t at, std::uint32_t v);
  void patch_u64(std::size_t at, std::uint64_t v);

  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& data() { return bytes_; }
  std::vector<std::uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

enum class MdatHeader {
  kAuto,   // 32-bit size, 64-bit when the media data needs it
  kLarge,  // size 1 and a 64-bit size
  kToEnd,  // size 0: extends to the end of the file (only valid as the last box)
};

struct CodecMp4Settings {
  std::uint32_t sample_rate = 48000;  // also the movie and media timescale
  std::uint16_t channel_count = 2;
  std::uint16_t sample_size = 24;
  std::uint32_t samples_per_access_unit = 1024;
  std::vector<std::uint8_t> decoder_config;  // the "kcxd" payload
  // Chunking: chunk_sample_counts (one entry per chunk, may hold zeros) wins;
  // otherwise samples_per_chunk per chunk (0: everything in one chunk).
  std::vector<std::uint32_t> chunk_sample_counts;
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t chunk_padding = 0;  // zero bytes between chunks in the media data
  bool force_co64 = false;          // co64 even when 32-bit offsets suffice
  bool constant_size_table = true;  // stsz with one constant size when all sizes agree
  bool moov_first = true;           // ftyp, moov, mdat (else ftyp, mdat, moov)
  MdatHeader mdat_header = MdatHeader::kAuto;
  // The frames the track presents, when fewer than its access units decode
  // to (the last one padded): written as an edit list that starts after the
  // configuration unit, and as the track's duration. Unset: no edit list,
  // the duration of every access unit.
  std::optional<std::uint64_t> presented_frames;
};

// A 38-byte decoder configuration declaring layout (bytes 36..37, big-endian);
// the other bytes are zero.
std::vector<std::uint8_t> make_decoder_config(SpeakerMask layout);

// Frames every blob as a coded-audio access unit, with access_unit_key(i).
std::vector<std::vector<std::uint8_t>> frame_access_units(const std::vector<std::vector<std::uint8_t>>& blobs);

// Builds the whole file from already framed access units.
[[nodiscard]] bool build_codec_mp4(const CodecMp4Settings& settings,
                                   const std::vector<std::vector<std::uint8_t>>& access_units,
                                   std::vector<std::uint8_t>& file, std::string& error);

// build_codec_mp4 and write the bytes to path (replacing it).
[[nodiscard]] bool write_codec_mp4(const std::string& path, const CodecMp4Settings& settings,
                                   const std::vector<std::vector<std::uint8_t>>& access_units, std::string& error);

// The same file written as it goes: ftyp and the media data first, one
// access unit at a time, then the sample tables (kept as one size per access
// unit) in a moov at the end. settings.chunk_* and moov_first are not used.
class CodecMp4StreamWriter {
 public:
  CodecMp4StreamWriter() = default;
  ~CodecMp4StreamWriter();
  CodecMp4StreamWriter(const CodecMp4StreamWriter&) = delete;
  CodecMp4StreamWriter& operator=(const CodecMp4StreamWriter&) = delete;

  [[nodiscard]] bool open(const std::string& path, const CodecMp4Settings& settings, std::string& error);
  [[nodiscard]] bool append(std::span<const std::uint8_t> access_unit, std::string& error);
  // Sets the frames the track presents (see CodecMp4Settings) before finish.
  void set_presented_frames(std::uint64_t frames) { settings_.presented_frames = frames; }
  // Writes the tables, patches the media data's size, syncs and closes.
  [[nodiscard]] bool finish(std::string& error);

 private:
  [[nodiscard]] bool put(const std::uint8_t* data, std::size_t size, std::string& error);

  CodecMp4Settings settings_;
  std::FILE* file_ = nullptr;
  std::uint64_t mdat_at_ = 0;
  std::uint64_t media_bytes_ = 0;
  std::vector<std::uint32_t> sizes_;
};

}  // namespace arok
