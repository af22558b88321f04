/*
 * Builds WAV, RF64 and Wave64 headers and LIST/INFO chunks as little-endian byte vectors, and
 * writes PCM files through PcmFileWriter. open chooses the container and writes a header carrying
 * the declared sizes; append passes whole frames through a stdio buffer of kWritePiece bytes;
 * finish adds padding or metadata, then seeks back to patch the sizes, promoting a RIFF to RF64
 * when an estimated length outgrew it. Outputs that cannot seek (standard output, pipes, devices)
 * get a stream header whose sizes are final or unknown at open and are never patched. The one-shot
 * writers wrap a single open, append and finish.
 */
#include "io/pcm_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/fd_io.h"
#include "io/output_files.h"

#ifndef AROK_AUTHOR_HANDLE
#define AROK_AUTHOR_HANDLE ""
#endif

namespace arok {

namespace {

// Appends the low `bytes` bytes of x, least significant first, the byte order of every field in
// these formats.
void put(std::vector<std::uint8_t>& v, std::uint64_t x, int bytes) {
  for (int i = 0; i < bytes; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
// Copies exactly four characters, so id must hold at least four.
void put_id(std::vector<std::uint8_t>& v, const char* id) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(id[i]));
}
void put_bytes(std::vector<std::uint8_t>& v, const std::uint8_t (&b)[16]) {
  for (std::uint8_t x : b) v.push_back(x);
}

constexpr std::uint8_t kPcmSubformat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                            0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr std::uint8_t kW64Riff[16] = {0x72, 0x69, 0x66, 0x66, 0x2E, 0x91, 0xCF, 0x11,
                                       0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr std::uint8_t kW64Wave[16] = {0x77, 0x61, 0x76, 0x65, 0xF3, 0xAC, 0xD3, 0x11,
                                       0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr std::uint8_t kW64Fmt[16] = {0x66, 0x6D, 0x74, 0x20, 0xF3, 0xAC, 0xD3, 0x11,
                                      0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr std::uint8_t kW64Data[16] = {0x64, 0x61, 0x74, 0x61, 0xF3, 0xAC, 0xD3, 0x11,
                                       0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

constexpr std::uint8_t kFloatSubformat[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// 32 bits are written only as IEEE float, always in the extensible form
// (with a zero mask when no speakers are named): a plain format-3 header
// would need the extra size field and a fact chunk that readers complain
// about when missing; 16 and 24 bits are integers.
bool extensible_fmt(unsigned bits, std::uint32_t mask) { return mask != 0 || bits == 32; }

// The extensible body is the 16 base bytes plus a 2-byte extension size and 22 bytes of extension.
std::uint32_t fmt_chunk_size(unsigned bits, std::uint32_t mask) { return extensible_fmt(bits, mask) ? 40 : 16; }

// Block align is channels times bytes per sample and the byte rate is rate times align, cut to 32
// bits; 48000 Hz with 6 channels at 24 bits gives align 18 and 864000 bytes per second. The tag is
// 0xFFFE for the extensible form, 1 otherwise.
void put_fmt_content(std::vector<std::uint8_t>& v, std::uint32_t rate, std::uint16_t channels, unsigned bits,
                     std::uint32_t mask) {
  const std::uint32_t align = channels * (bits / 8);
  const bool ieee_float = bits == 32;
  put(v, extensible_fmt(bits, mask) ? 0xFFFE : 1, 2);
  put(v, channels, 2);
  put(v, rate, 4);
  put(v, static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * align), 4);
  put(v, align, 2);
  put(v, bits, 2);
  if (extensible_fmt(bits, mask)) {
    // Extension size, valid bits (all of the container), the speaker mask and the subformat
    // identifier.
    put(v, 22, 2);
    put(v, bits, 2);
    put(v, mask, 4);
    put_bytes(v, ieee_float ? kFloatSubformat : kPcmSubformat);
  }
}

// The size counts the text and its terminating zero; an odd size gets one more, uncounted pad byte
// so the next sub-chunk starts on an even offset. Example: "ab" has size 3 and takes 8 + 3 + 1 =
// 12 bytes.
void put_info_sub(std::vector<std::uint8_t>& v, const char* id, const std::string& text) {
  const std::uint32_t size = static_cast<std::uint32_t>(text.size() + 1);
  put_id(v, id);
  put(v, size, 4);
  v.insert(v.end(), text.begin(), text.end());
  v.push_back(0);
  if (size & 1u) v.push_back(0);
}

// Writes reach the kernel in pieces of at most this size: much larger
// writes copy into the page cache markedly slower (the source no longer
// stays in cache while it is copied), much smaller ones cost more calls.
constexpr std::size_t kWritePiece = std::size_t{1} << 17;

// Stops at the first short write and returns false, leaving errno for describe_failure.
bool write_all(std::FILE* f, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const std::size_t piece = n < kWritePiece ? n : kWritePiece;
    if (std::fwrite(p, 1, piece, f) != piece) return false;
    p += piece;
    n -= piece;
  }
  return true;
}

// Writes `bytes` little-endian bytes of value at absolute offset pos, leaving the file position
// just past them.
bool patch(std::FILE* f, std::uint64_t pos, std::uint64_t value, int bytes) {
  std::uint8_t b[8];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return std::fseek(f, static_cast<long>(pos), SEEK_SET) == 0 &&
         std::fwrite(b, 1, static_cast<std::size_t>(bytes), f) == static_cast<std::size_t>(bytes);
}

}  // namespace

std::string output_comment() { return std::string("Decoded by arok3d-decode 0.5.9, author ") + AROK_AUTHOR_HANDLE; }

// The keywords are the speaker names in channel order separated by commas with no trailing comma;
// an empty order leaves them empty.
OutputMetadata build_output_metadata(std::span<const SpeakerChannel> order) {
  OutputMetadata m;
  m.comment = output_comment();
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i != 0) m.keywords.push_back(',');
    m.keywords.append(speaker_name(order[i]));
  }
  return m;
}

// The RIFF size counts "WAVE", the fmt chunk and the data chunk header: a 16-byte fmt and 1000
// data bytes give 1036, in a 1044-byte file. RF64 puts 0xFFFFFFFF in both 32-bit sizes and the
// real ones in ds64. Wave64 chunk sizes include their 24-byte header (16-byte identifier plus
// 8-byte size).
std::vector<std::uint8_t> build_pcm_header(PcmContainer container, std::uint32_t rate, std::uint16_t channels,
                                           unsigned bits, std::uint64_t data_bytes, std::uint32_t mask) {
  std::vector<std::uint8_t> v;
  const std::uint32_t fmt_size = fmt_chunk_size(bits, mask);
  switch (container) {
    case PcmContainer::riff:
      put_id(v, "RIFF");
      put(v, (data_bytes + 20 + fmt_size) & 0xFFFFFFFFu, 4);  // provisional, fixed at finish
      put_id(v, "WAVE");
      put_id(v, "fmt ");
      put(v, fmt_size, 4);
      put_fmt_content(v, rate, channels, bits, mask);
      put_id(v, "data");
      put(v, data_bytes, 4);
      break;
    case PcmContainer::rf64: {
      put_id(v, "RF64");
      put(v, 0xFFFFFFFFu, 4);
      put_id(v, "WAVE");
      put_id(v, "ds64");
      put(v, 28, 4);
      put(v, 0, 8);
      put(v, data_bytes, 8);
      // The sample count is frames: 1800 data bytes with 18-byte frames give 100.
      const std::uint64_t frame = static_cast<std::uint64_t>(channels) * (bits / 8);
      put(v, frame != 0 ? data_bytes / frame : 0, 8);
      put(v, 0, 4);
      put_id(v, "fmt ");
      put(v, fmt_size, 4);
      put_fmt_content(v, rate, channels, bits, mask);
      put_id(v, "data");
      put(v, 0xFFFFFFFFu, 4);
      break;
    }
    case PcmContainer::w64:
      put_bytes(v, kW64Riff);
      // The file size, 0 until finish patches it.
      put(v, 0, 8);
      put_bytes(v, kW64Wave);
      put_bytes(v, kW64Fmt);
      put(v, 24 + fmt_size, 8);
      put_fmt_content(v, rate, channels, bits, mask);
      put_bytes(v, kW64Data);
      put(v, data_bytes + 24, 8);
      break;
  }
  return v;
}

// Only the Wave64 branch uses data_bytes; the WAV stream header always leaves both sizes unknown.
std::vector<std::uint8_t> build_stream_pcm_header(bool w64, std::uint32_t rate, std::uint16_t channels, unsigned bits,
                                                  std::uint32_t mask, const OutputMetadata& metadata,
                                                  std::optional<std::uint64_t> data_bytes) {
  std::vector<std::uint8_t> v;
  const std::uint32_t fmt_size = fmt_chunk_size(bits, mask);
  if (w64) {
    // riff GUID + size + wave GUID, fmt chunk, data chunk header.
    const std::uint64_t header = 40 + (24 + fmt_size) + 24;
    // The header is 40 + (24 + fmt) + 24 bytes, 128 with a 40-byte fmt; a length so large that the
    // total would pass 2^63 - 1 is treated as unknown. The file size rounds the data up to 8: 1001
    // data bytes give 128 + 1001 + 7 = 1136.
    const bool known = data_bytes && *data_bytes <= 0x7FFFFFFFFFFFFFFFull - header - 8;
    put_bytes(v, kW64Riff);
    put(v, known ? header + *data_bytes + (8 - *data_bytes % 8) % 8 : 0xFFFFFFFFFFFFFFFFull, 8);
    put_bytes(v, kW64Wave);
    put_bytes(v, kW64Fmt);
    put(v, 24 + fmt_size, 8);
    put_fmt_content(v, rate, channels, bits, mask);
    put_bytes(v, kW64Data);
    put(v, known ? 24 + *data_bytes : 0x7FFFFFFFFFFFFFFFull, 8);
    return v;
  }
  put_id(v, "RIFF");
  put(v, 0xFFFFFFFFu, 4);
  put_id(v, "WAVE");
  put_id(v, "fmt ");
  put(v, fmt_size, 4);
  put_fmt_content(v, rate, channels, bits, mask);
  const std::vector<std::uint8_t> list = build_list_info_chunk(metadata);
  v.insert(v.end(), list.begin(), list.end());
  put_id(v, "data");
  put(v, 0xFFFFFFFFu, 4);
  return v;
}

// The LIST size counts "INFO" and each sub-chunk with its pad; a comment of "ab" alone makes a
// size of 16 and a 24-byte chunk.
std::vector<std::uint8_t> build_list_info_chunk(const OutputMetadata& m) {
  std::vector<std::uint8_t> v;
  if (m.comment.empty() && m.keywords.empty()) return v;
  std::vector<std::uint8_t> subs;
  if (!m.comment.empty()) put_info_sub(subs, "ICMT", m.comment);
  if (!m.keywords.empty()) put_info_sub(subs, "IKEY", m.keywords);
  put_id(v, "LIST");
  put(v, 4 + subs.size(), 4);
  put_id(v, "INFO");
  v.insert(v.end(), subs.begin(), subs.end());
  return v;
}

PcmFileWriter::~PcmFileWriter() { close_file(); }

// Callers clear errno before the failing call, so a zero errno adds no cause text.
void PcmFileWriter::describe_failure(std::string& error, const char* what) const {
  // Read first: building the text may itself touch errno.
  const int cause = errno;
  error = what;
  if (name_in_errors) error += ": " + name_;
  if (cause != 0) error += std::string(": ") + std::strerror(cause);
}

// The flusher registration is released before fclose invalidates the descriptor; its result is
// ignored here, while finish reads it.
void PcmFileWriter::close_file() {
  if (flusher != nullptr) {
    (void)flusher->release(flusher_id_);
    flusher_id_ = -1;
  }
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void PcmFileWriter::start_writeback() {
  // What stdio still holds is not in the file yet; only a range the kernel
  // has is handed on. A refusal (a file system without the call) costs
  // nothing but the early start.
  const std::uint64_t in_file = data_offset() + written_bytes_;
  // Bytes within the last kWritePiece of the file may still sit in the stdio buffer, so only
  // offsets below that are taken as held by the kernel. Starting from 0, the first request comes
  // when the file reaches 2 MiB + 128 KiB and covers 2 MiB.
  const std::uint64_t kernel_has = in_file > kWritePiece ? in_file - kWritePiece : 0;
  if (kernel_has < writeback_from_ + kWritebackBytes) return;
  ::sync_file_range(::fileno(file_), static_cast<off_t>(writeback_from_),
                    static_cast<off_t>(kernel_has - writeback_from_), SYNC_FILE_RANGE_WRITE);
  if (flusher != nullptr) flusher->handed(flusher_id_, kernel_has - writeback_from_);
  writeback_from_ = kernel_has;
}

bool PcmFileWriter::open(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                         std::uint64_t total_frames, std::string& error, std::uint32_t channel_mask, bool w64) {
  return open_with_bits(path, sample_rate, channels, total_frames, 24, error, channel_mask, w64);
}

// At 24 bits, 21845 channels still fit the 16-bit block align (65535 bytes) and 21846 do not.
bool PcmFileWriter::open_with_bits(const std::string& path, std::uint32_t sample_rate, std::uint16_t channels,
                                   std::uint64_t total_frames, unsigned bits, std::string& error,
                                   std::uint32_t channel_mask, bool w64) {
  // The block align field is 16 bits wide: more channels than it can describe
  // would produce a file no reader can interpret.
  if (channels == 0 || sample_rate == 0 || static_cast<std::uint32_t>(channels) * (bits / 8) > 0xFFFF) {
    error = "invalid channels or sample_rate";
    return false;
  }
  // The name for error texts: display_path first, then "standard output", then the path itself.
  name_ = !display_path.empty() ? display_path : to_standard_output ? std::string("standard output") : path;
  written_bytes_ = 0;
  writeback_from_ = 0;
  frame_size_ = static_cast<std::uint32_t>(channels) * (bits / 8);
  total_frames_ = total_frames;
  expected_bytes_ = total_frames * frame_size_;
  w64_ = w64;
  // Any file from an earlier open is closed before the new one is opened.
  close_file();
  if (to_standard_output) {
    // A descriptor of our own: closing it leaves standard output open.
    const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    file_ = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (file_ == nullptr) {
      if (fd >= 0) ::close(fd);
      error = std::string("cannot write to standard output: ") + std::strerror(errno);
      return false;
    }
    streaming_ = true;
  } else {
    // The staged file through the descriptor that created it; readable
    // too: a RIFF that outgrows its limit is rewritten as RF64.
    const int fd = output_descriptor(path, true);
    // The stdio mode follows the descriptor's access mode; promote_to_rf64 reads the data back
    // through this descriptor.
    const bool readable = fd >= 0 && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
    file_ = fd >= 0 ? ::fdopen(fd, readable ? "w+b" : "wb") : nullptr;
    if (file_ == nullptr && fd >= 0) ::close(fd);
    // A device or pipe the user named is written as a stream, like standard
    // output: it cannot be gone back to.
    struct stat st {};
    // The fstat is on the descriptor fdopen now owns; only a regular file is written with seeks
    // and patches.
    streaming_ = file_ != nullptr && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode);
  }
  // Chosen from the declared size: 100000000 frames of 18 bytes (1.8 GB) stay RIFF, more than
  // 0xFFFF0000 bytes become RF64. A stream never becomes RF64, since its sizes would need
  // patching.
  rf64_ = !w64 && !streaming_ && (force_rf64 || expected_bytes_ > kRiffMaxDataBytes);
  if (file_ == nullptr) {
    error = "cannot open output file " + path + ": " + std::strerror(errno);
    return false;
  }
  // The buffer is a member so it outlives every use by the FILE until fclose.
  buffer_.resize(kWritePiece);
  std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  if (flusher != nullptr && !streaming_) flusher_id_ = flusher->follow(::fileno(file_));
  const PcmContainer c = w64_ ? PcmContainer::w64 : rf64_ ? PcmContainer::rf64 : PcmContainer::riff;
  const auto header =
      streaming_ ? build_stream_pcm_header(w64_, sample_rate, channels, bits, channel_mask, metadata,
                                           exact_length ? std::optional<std::uint64_t>(expected_bytes_) : std::nullopt)
                 : build_pcm_header(c, sample_rate, channels, bits, expected_bytes_, channel_mask);
  if (!streaming_ && exact_length && expected_bytes_ > 0) {
    // Blocks reserved for the whole length at once: files written side by
    // side (mono tracks) stay in one piece each instead of interleaving on
    // disk. The size stays that of what is written; a file system without
    // the call just allocates as the writes come.
    (void)::fallocate(::fileno(file_), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(header.size() + expected_bytes_));
  }
  // Offsets that finish patches: the ds64 fields start at 20 (after "RF64", its size, "WAVE",
  // "ds64" and 28), the Wave64 file size at 16 right after its first identifier, and the data size
  // is the last 4 or 8 header bytes.
  ds64_position_ = rf64_ ? 20 : 0;
  w64_size_position_ = w64_ ? 16 : 0;
  data_size_position_ = header.size() - (w64_ ? 8 : 4);
  // Cleared so describe_failure reports only a cause set by this write.
  errno = 0;
  if (!write_all(file_, header.data(), header.size()) || std::ferror(file_)) {
    describe_failure(error);
    close_file();
    return false;
  }
  return true;
}

// Under exact_length a block that would pass the declared size is also refused, under the same
// message as a misaligned one.
bool PcmFileWriter::append(const std::uint8_t* data, std::size_t size, std::string& error) {
  if (file_ == nullptr || frame_size_ == 0 || size % frame_size_ != 0 ||
      (exact_length && size > expected_bytes_ - written_bytes_)) {
    error = "PCM24 stream write is not frame-aligned";
    return false;
  }
  errno = 0;
  if (!write_all(file_, data, size)) {
    describe_failure(error);
    return false;
  }
  written_bytes_ += size;
  // Only a seekable file is handed to writeback; errors from sync_file_range are ignored.
  if (early_writeback && !streaming_) start_writeback();
  return true;
}

bool PcmFileWriter::flush(std::string& error) {
  errno = 0;
  if (file_ == nullptr || std::fflush(file_) != 0 || std::ferror(file_)) {
    describe_failure(error);
    return false;
  }
  return true;
}

// After the data: Wave64 pads to 8 bytes, WAV and RF64 add an odd-length pad byte and the
// LIST/INFO chunk. Then the length is read back, an outgrown RIFF estimate is promoted, and the
// data and outer sizes are patched before closing.
bool PcmFileWriter::finish(std::string& error) {
  if (file_ == nullptr) return true;
  // A short stream under exact_length is closed with the header sizes as declared at open.
  if (exact_length && written_bytes_ != expected_bytes_) {
    close_file();
    error = "PCM24 stream ended before the declared frame count";
    return false;
  }
  if (streaming_) {
    // Nothing to patch: the lengths were known at open or stay unknown (the
    // reader reads to the end). A Wave64 of declared size ends on 8 bytes.
    static const std::uint8_t zeros[8] = {};
    // Matches the file size that build_stream_pcm_header wrote for a declared length.
    const std::size_t pad = w64_ && exact_length ? static_cast<std::size_t>((8 - written_bytes_ % 8) % 8) : 0;
    errno = 0;
    const bool padded = write_all(file_, zeros, pad);
    const bool flushed = padded && std::fflush(file_) == 0 && !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    if (!flushed || !closed) {
      // Standard output gets its own text in place of the file name.
      if (to_standard_output) {
        error = std::string("write to standard output failed: ") + std::strerror(errno);
      } else {
        describe_failure(error);
      }
      return false;
    }
    return true;
  }
  if (w64_) {
    static const std::uint8_t zeros[8] = {};
    // For example 1001 data bytes take 7 zero bytes.
    const std::size_t pad = static_cast<std::size_t>((8 - written_bytes_ % 8) % 8);
    errno = 0;
    if (!write_all(file_, zeros, pad)) {
      describe_failure(error);
      close_file();
      return false;
    }
  } else {
    // The pad byte after odd data is not counted in the data size; the LIST/INFO chunk follows the
    // data.
    std::vector<std::uint8_t> tail;
    if (written_bytes_ & 1u) tail.push_back(0);
    const auto list = build_list_info_chunk(metadata);
    tail.insert(tail.end(), list.begin(), list.end());
    errno = 0;
    if (!write_all(file_, tail.data(), tail.size())) {
      describe_failure(error, "failed to write WAV LIST/INFO metadata");
      close_file();
      return false;
    }
  }
  errno = 0;
  bool ok = std::fflush(file_) == 0;
  // The position after flushing is the file length used for the outer size.
  const long end = ok ? std::ftell(file_) : -1;
  if (!ok || end < 8) {
    describe_failure(error);
    close_file();
    return false;
  }
  std::uint64_t s = static_cast<std::uint64_t>(end);
  errno = 0;
  // Only a RIFF begun from an estimate is promoted; s then grows by the 36-byte ds64 chunk.
  if (!exact_length && !w64_ && !rf64_ && written_bytes_ > riff_max_data_bytes && !promote_to_rf64(s)) {
    describe_failure(error, "cannot turn the output into RF64 for its size");
    close_file();
    return false;
  }
  // Data sizes are rewritten only when an estimated length differs; after promotion
  // expected_bytes_ equals written_bytes_, so the ds64 values written there stand.
  if (!exact_length && written_bytes_ != expected_bytes_) {
    if (w64_) {
      ok = patch(file_, data_size_position_, written_bytes_ + 24, 8);
    } else if (rf64_) {
      ok = patch(file_, ds64_position_ + 8, written_bytes_, 8) &&
           patch(file_, ds64_position_ + 16, written_bytes_ / (frame_size_ == 0 ? 1 : frame_size_), 8);
    } else if (written_bytes_ > riff_max_data_bytes) {
      close_file();
      error = "PCM output exceeds RIFF size limit";
      return false;
    } else {
      ok = patch(file_, data_size_position_, written_bytes_, 4);
    }
  }
  // The outer size is the file length minus 8 for RIFF and RF64 and the whole length for Wave64; a
  // 1044-byte RIFF without LIST gets 1036.
  if (!ok) {
  } else if (w64_) {
    ok = patch(file_, w64_size_position_, s, 8);
  } else if (rf64_) {
    ok = patch(file_, ds64_position_, s - 8, 8);
  } else {
    if (s - 8 > 0xFFFFFFFFull) {
      close_file();
      error = "PCM output exceeds RIFF size limit";
      return false;
    }
    ok = patch(file_, 4, s - 8, 4);
  }
  // errno still holds the cause of a failed patch; a failing flush sets its own.
  ok = ok && std::fflush(file_) == 0 && !std::ferror(file_);
  // A flush made during the run that failed is reported only there.
  const int flush_failure = flusher != nullptr ? flusher->release(flusher_id_) : 0;
  flusher_id_ = -1;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  // A failed flush during the run fails finish even when every write succeeded, and its cause goes
  // into errno for describe_failure.
  if (ok && flush_failure != 0) {
    ok = false;
    errno = flush_failure;
  }
  if (!ok || !closed) {
    describe_failure(error);
    return false;
  }
  return true;
}

// Bytes 12 up to end move up by 36 in pieces of up to 1 MiB, last piece first; then "RF64" and
// 0xFFFFFFFF go at 0, ds64 in the gap at 12, and 0xFFFFFFFF as the moved data chunk's 32-bit size.
// A 100-byte file has bytes 12 to 99 copied to 48 in one piece and ends at 136.
bool PcmFileWriter::promote_to_rf64(std::uint64_t& end) {
  constexpr std::uint64_t kDs64Bytes = 36;  // "ds64", its size, 28 bytes of fields
  const int fd = ::fileno(file_);
  std::vector<std::uint8_t> piece(std::size_t{1} << 20);
  // From the end backwards, so that nothing is overwritten before it moved.
  for (std::uint64_t at = end; at > 12;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), at - 12));
    at -= n;
    if (!read_fully_at(fd, piece.data(), n, at) || !write_fully_at(fd, piece.data(), n, at + kDs64Bytes)) return false;
  }
  std::vector<std::uint8_t> ds64;
  put_id(ds64, "ds64");
  put(ds64, 28, 4);
  put(ds64, 0, 8);  // the RIFF size, patched with the others below
  put(ds64, written_bytes_, 8);
  put(ds64, frame_size_ != 0 ? written_bytes_ / frame_size_ : 0, 8);
  put(ds64, 0, 4);
  const std::uint8_t magic[8] = {'R', 'F', '6', '4', 0xFF, 0xFF, 0xFF, 0xFF};
  const std::uint8_t open_size[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  data_size_position_ += kDs64Bytes;
  if (!write_fully_at(fd, magic, 8, 0) || !write_fully_at(fd, ds64.data(), ds64.size(), 12) ||
      !write_fully_at(fd, open_size, 4, data_size_position_))
    return false;
  rf64_ = true;
  ds64_position_ = 20;
  expected_bytes_ = written_bytes_;  // the ds64 sizes are written
  end += kDs64Bytes;
  // Leaves the stream at the end of the file for the patches and flush that follow.
  return std::fseek(file_, 0, SEEK_END) == 0;
}

namespace {

// The frame count given to open is the buffer's size divided by the frame size, so with
// exact_length the one append must take everything and finish finds the sizes as declared.
bool write_one_shot(const std::string& path, std::uint32_t rate, unsigned channels, unsigned bits,
                    std::span<const std::uint8_t> pcm, std::string& error, std::uint32_t mask,
                    const OutputMetadata& metadata, bool w64) {
  // Up to 0xFFFF channels, the 16-bit count open takes; a block align too wide is left to open.
  if (channels == 0 || rate == 0 || channels > 0xFFFF) {
    error = "invalid channels or sample_rate";
    return false;
  }
  const std::size_t frame = static_cast<std::size_t>(channels) * (bits / 8);
  if (pcm.size() % frame != 0) {
    error = "PCM size not aligned to frame";
    return false;
  }
  PcmFileWriter w;
  w.metadata = metadata;
  if (!w.open_with_bits(path, rate, static_cast<std::uint16_t>(channels), pcm.size() / frame, bits, error, mask, w64))
    return false;
  if (!w.append(pcm.data(), pcm.size(), error)) return false;
  return w.finish(error);
}

}  // namespace

// 24-bit integer samples.
bool write_pcm24_file(const std::string& path, std::uint32_t sample_rate, unsigned channels,
                      std::span<const std::uint8_t> pcm, std::string& error, std::uint32_t channel_mask,
                      const OutputMetadata& metadata, bool w64) {
  return write_one_shot(path, sample_rate, channels, 24, pcm, error, channel_mask, metadata, w64);
}

// 16-bit integer samples.
bool write_pcm16_file(const std::string& path, std::uint32_t sample_rate, unsigned channels,
                      std::span<const std::uint8_t> pcm, std::string& error, std::uint32_t channel_mask,
                      const OutputMetadata& metadata, bool w64) {
  return write_one_shot(path, sample_rate, channels, 16, pcm, error, channel_mask, metadata, w64);
}

}  // namespace arok
