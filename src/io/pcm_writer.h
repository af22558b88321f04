// PCM output files: RIFF/WAVE (RF64 when the data outgrows a RIFF size field)
// with LIST/INFO metadata, and Sony Wave64; 24-bit streaming and one-shot
// 24/16-bit writers. 32 bits per sample always means IEEE float.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/disk_flusher.h"
#include "layout/speaker_channel.h"

namespace arok {

struct OutputMetadata {
  std::string comment;
  std::string keywords;
};

// "Decoded by arok3d-decode 0.5.9, author <handle>" and the channel names of
// `order` joined with ",".
OutputMetadata build_output_metadata(std::span<const SpeakerChannel> order);
// The comment text alone.
std::string output_comment();

// The largest data size still written as plain RIFF.
inline constexpr std::uint64_t kRiffMaxDataBytes = 0xFFFF0000ull;

enum class PcmContainer { riff, rf64, w64 };

// RIFF up to kRiffMaxDataBytes of data, RF64 above; Wave64 when asked.
constexpr PcmContainer choose_pcm_container(std::uint64_t data_bytes, bool w64) {
  return w64 ? PcmContainer::w64 : (data_bytes > kRiffMaxDataBytes ? PcmContainer::rf64 : PcmContainer::riff);
}

// The file header up to and including the data chunk header, with every
// size that is known before the PCM (RF64 RIFF size and Wave64 file size
// are 0 until the file is finished).
std::vector<std::uint8_t> build_pcm_header(PcmContainer container, std::uint32_t sample_rate, std::uint16_t channels,
                                           unsigned bits_per_sample, std::uint64_t data_bytes,
                                           std::uint32_t channel_mask);

// The header of a WAV or Wave64 written where nothing can be patched (a
// pipe). WAV: the lengths are left unknown as ffmpeg leaves them for an
// unseekable output (RIFF and data sizes 0xFFFFFFFF), the LIST/INFO chunk of
// `metadata` before the data chunk (a reader takes everything after the data
// header as audio). Wave64: ffmpeg's unknown lengths (file size all ones,
// data size 2^63-1) are refused by ffmpeg's own reader, so when the data
// size is known in advance (`data_bytes`) the true sizes are written, the
// file padded to 8 bytes at its end; only a stream of unknown length gets
// ffmpeg's values.
std::vector<std::uint8_t> build_stream_pcm_header(bool w64, std::uint32_t sample_rate, std::uint16_t channels,
                                                  unsigned bits_per_sample, std::uint32_t channel_mask,
                                                  const OutputMetadata& metadata,
                                                  std::optional<std::uint64_t> data_bytes = std::nullopt);

// The output path that means standard output.
inline constexpr const char* kStandardOutputPath = "-";

// The LIST/INFO chunk for the metadata; empty when both texts are empty.
std::vector<std::uint8_t> build_list_info_chunk(const OutputMetadata& metadata);

// Streaming 24-bit writer: the header is written at open from the declared
// frame count, blocks go straight to the file, finish patches the total size.
class PcmFileWriter {
 public:
  PcmFileWriter() = default;
  ~PcmFileWriter();
  PcmFileWriter(const PcmFileWriter&) = delete;
  PcmFileWriter& operator=(const PcmFileWriter&) = delete;

  OutputMetadata metadata;  // set before open; written at finish (WAV/RF64)
  // The file's name in error texts, set before open: the name the user gave
  // when the writer fills a staged file under another name. Empty: the path
  // given to open.
  std::string display_path;
  // False when the caller's own prefix already names the file.
  bool name_in_errors = true;

  [[nodiscard]] bool open(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                          std::uint64_t total_frames, std::string& error, std::uint32_t channel_mask = 0,
                          bool w64 = false);
  [[nodiscard]] bool append(const std::uint8_t* data, std::size_t size, std::string& error);
  [[nodiscard]] bool append(std::span<const std::uint8_t> block, std::string& error) {
    return append(block.data(), block.size(), error);
  }
  [[nodiscard]] bool finish(std::string& error);
  // Hands every appended byte to the kernel, so that another descriptor of
  // the same file reads them.
  [[nodiscard]] bool flush(std::string& error);
  // Closes the file as it stands (sizes as declared at open), for a run that
  // failed part way.
  void abandon() { close_file(); }

  bool is_open() const { return file_ != nullptr; }
  bool is_rf64() const { return rf64_; }
  bool is_w64() const { return w64_; }
  // Written front to back without going back (standard output, a device or
  // a pipe): nothing can be read back or rewritten.
  bool is_streaming() const { return streaming_; }
  std::uint64_t written_bytes() const { return written_bytes_; }
  std::uint64_t expected_bytes() const { return expected_bytes_; }
  // Where the PCM starts in the file.
  std::uint64_t data_offset() const { return data_size_position_ + (w64_ ? 8 : 4); }

  // When false, the frame count given to open is only an estimate (it
  // chooses RIFF or RF64): append takes any number of whole frames and
  // finish writes the sizes of what was appended. For streams whose length
  // is known only at their end (resampled audio).
  bool exact_length = true;

  // Writes to standard output instead of `path`, streaming: the header is
  // build_stream_pcm_header's and nothing is patched at finish.
  bool to_standard_output = false;

  // Through the cache, the kernel is asked to start writing each
  // kWritebackBytes to disk as soon as they are written, so that the
  // commit's flush finds little left to write instead of the whole file.
  // Off for a file that may be rewritten in place after it is written (the
  // disk would get its bytes twice); may be turned on again from another
  // thread while a background appender writes, and then covers everything
  // written before.
  static constexpr std::uint64_t kWritebackBytes = std::uint64_t{2} << 20;
  std::atomic<bool> early_writeback{true};
  // Set before open: what early writeback hands on is also flushed to
  // stable storage as the run goes (see DiskFlusher); a flush that failed
  // fails finish.
  DiskFlusher* flusher = nullptr;

  // Writes RF64 whatever the size (used to exercise the RF64 layout without
  // multi-gigabyte files). Ignored for Wave64.
  bool force_rf64 = false;

  // The most data a RIFF file holds. A file begun as RIFF from an estimate
  // (exact_length false) that outgrows it becomes RF64 at finish, its
  // chunks moved up for the ds64 chunk. Lowered only to exercise that
  // without multi-gigabyte files.
  std::uint64_t riff_max_data_bytes = kRiffMaxDataBytes;

  // Shared with the one-shot 16-bit writer.
  [[nodiscard]] bool open_with_bits(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                                    std::uint64_t total_frames, unsigned bits_per_sample, std::string& error,
                                    std::uint32_t channel_mask, bool w64);

 private:
  void close_file();
  // Turns the finished RIFF file of `end` bytes into RF64: everything after
  // "WAVE" moves up by a ds64 chunk, which is written in the gap.
  bool promote_to_rf64(std::uint64_t& end);
  // Hands what the kernel holds past writeback_from_ to disk writeback.
  void start_writeback();
  // "write failed" (or `what`) with the file's name and the cause in errno.
  void describe_failure(std::string& error, const char* what = "write failed") const;

  std::FILE* file_ = nullptr;
  std::uint64_t expected_bytes_ = 0;
  std::uint64_t written_bytes_ = 0;
  std::uint64_t total_frames_ = 0;
  std::uint32_t frame_size_ = 0;
  std::uint64_t ds64_position_ = 0;
  std::uint64_t w64_size_position_ = 0;
  std::uint64_t data_size_position_ = 0;  // RIFF: u32 data size; W64: u64 chunk size
  bool rf64_ = false;
  bool w64_ = false;
  bool streaming_ = false;  // standard output, a device or a pipe: written once, front to back
  std::vector<char> buffer_;
  std::string name_;                  // for error texts
  std::uint64_t writeback_from_ = 0;  // file offset not yet handed to writeback
  int flusher_id_ = -1;
};

bool write_pcm24_file(const std::string& path, std::uint32_t sample_rate, unsigned channels,
                      std::span<const std::uint8_t> pcm, std::string& error, std::uint32_t channel_mask = 0,
                      const OutputMetadata& metadata = {}, bool w64 = false);

bool write_pcm16_file(const std::string& path, std::uint32_t sample_rate, unsigned channels,
                      std::span<const std::uint8_t> pcm, std::string& error, std::uint32_t channel_mask = 0,
                      const OutputMetadata& metadata = {}, bool w64 = false);

}  // namespace arok
