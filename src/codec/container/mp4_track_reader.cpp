#include "codec/container/mp4_track_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <new>

namespace arok {
namespace {

using Bytes = std::span<const std::uint8_t>;

std::uint16_t be16(Bytes b, std::uint64_t p) { return static_cast<std::uint16_t>((b[p] << 8) | b[p + 1]); }

std::uint32_t be32(Bytes b, std::uint64_t p) {
  return (std::uint32_t{b[p]} << 24) | (std::uint32_t{b[p + 1]} << 16) | (std::uint32_t{b[p + 2]} << 8) |
         std::uint32_t{b[p + 3]};
}

std::uint64_t be64(Bytes b, std::uint64_t p) { return (std::uint64_t{be32(b, p)} << 32) | be32(b, p + 4); }

bool type_is(const char (&type)[4], const char* name) { return std::memcmp(type, name, 4) == 0; }

// One box: [start, end) with its content starting at `content`.
struct Box {
  std::uint64_t content = 0;
  std::uint64_t end = 0;
  char type[4] = {};
  std::uint64_t content_size() const { return end - content; }
};

// Reads the header of the box at p inside a container ending at e. False means
// that the walk of this container ends here (no room, bad or oversized size).
bool read_box(Bytes file, std::uint64_t p, std::uint64_t e, Box& box) {
  if (e > file.size() || p > e || e - p < 8) return false;
  std::uint64_t size = be32(file, p);
  std::uint64_t header = 8;
  if (size == 1) {
    if (e - p < 16) return false;
    size = be64(file, p + 8);
    header = 16;
  } else if (size == 0) {
    size = e - p;
  }
  if (size < header || size > e - p) return false;
  std::memcpy(box.type, file.data() + p + 4, 4);
  box.content = p + header;
  box.end = p + size;
  return true;
}

void handle_hdlr(Bytes file, const Box& box, CodecTrack& track) {
  if (box.content_size() >= 12 && std::memcmp(file.data() + box.content + 8, "soun", 4) == 0) {
    track.is_sound = true;
  }
}

void handle_stsd(Bytes file, const Box& box, CodecTrack& track) {
  if (box.content_size() < 8) return;
  Box entry;
  if (!read_box(file, box.content + 8, box.end, entry)) return;
  if (!type_is(entry.type, "b7es")) return;  // later sample entries are never looked at
  track.has_codec_entry = true;
  if (entry.content_size() < 28) return;
  track.channel_count = be16(file, entry.content + 16);
  track.sample_size = be16(file, entry.content + 18);
  track.sample_rate = be16(file, entry.content + 24);
  std::uint64_t p = entry.content + 28;
  Box child;
  while (read_box(file, p, entry.end, child)) {
    if (type_is(child.type, "kcxd")) {
      track.decoder_config.assign(file.begin() + static_cast<std::ptrdiff_t>(child.content),
                                  file.begin() + static_cast<std::ptrdiff_t>(child.end));
    }
    p = child.end;
  }
}

void handle_stts(Bytes file, const Box& box, CodecTrack& track) {
  if (box.content_size() < 16) return;
  if (be32(file, box.content + 4) == 0) return;
  // Only the first entry counts: the track has one fixed access-unit duration.
  track.sample_count = be32(file, box.content + 8);
  track.samples_per_access_unit = be32(file, box.content + 12);
}

// file_size is the size of the whole file, which `file` may only be a piece of.
void handle_stsz(Bytes file, const Box& box, CodecTrack& track, std::uint64_t file_size) {
  if (box.content_size() < 12) return;
  const std::uint32_t constant = be32(file, box.content + 4);
  const std::uint32_t count = be32(file, box.content + 8);
  track.sample_count = count;
  if (constant != 0) {
    // The count is not trusted for the allocation: samples stored side by
    // side take at least one byte each, so no more than the file has bytes
    // are taken, and a table this small is not taken to describe more than
    // kMaxConstantSizeUnits of them.
    const std::uint64_t n = std::min<std::uint64_t>(count, file_size);
    if (n > kMaxConstantSizeUnits) {
      track.table_error = "MP4 sample size table declares " + std::to_string(count) +
                          " access units of one constant size, more than the " + std::to_string(kMaxConstantSizeUnits) +
                          " this decoder accepts from such a table";
      return;
    }
    track.sample_sizes.assign(static_cast<std::size_t>(n), constant);
    return;
  }
  // Listed sizes: the count is bounded by the bytes the box really holds.
  if (box.content_size() < 12 + 4 * std::uint64_t{count}) return;
  track.sample_sizes.reserve(track.sample_sizes.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    track.sample_sizes.push_back(be32(file, box.content + 12 + 4 * std::uint64_t{i}));
  }
}

void handle_stsc(Bytes file, const Box& box, CodecTrack& track) {
  if (box.content_size() < 8) return;
  const std::uint32_t count = be32(file, box.content + 4);
  if (box.content_size() < 8 + 12 * std::uint64_t{count}) return;
  track.sample_to_chunk.reserve(track.sample_to_chunk.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t q = box.content + 8 + 12 * std::uint64_t{i};
    track.sample_to_chunk.push_back({be32(file, q), be32(file, q + 4)});
  }
}

void handle_chunk_offsets(Bytes file, const Box& box, CodecTrack& track, unsigned width) {
  if (box.content_size() < 8) return;
  const std::uint32_t count = be32(file, box.content + 4);
  if (count == 0 || box.content_size() < 8 + std::uint64_t{count} * width) return;
  track.chunk_offsets.reserve(track.chunk_offsets.size() + count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t q = box.content + 8 + std::uint64_t{i} * width;
    track.chunk_offsets.push_back(width == 4 ? be32(file, q) : be64(file, q));
  }
}

// Timescale of an mvhd or mdhd box (version 1 has 64-bit times before it).
std::uint32_t header_timescale(Bytes file, const Box& box) {
  if (box.content_size() < 4) return 0;
  const std::uint64_t at = file[box.content] == 1 ? 20 : 12;
  return box.content_size() >= at + 4 ? be32(file, box.content + at) : 0;
}

// The first entry of an edit list: which span of the media is presented.
void handle_elst(Bytes file, const Box& box, CodecTrack& track) {
  if (box.content_size() < 8 || be32(file, box.content + 4) == 0) return;
  const bool wide = file[box.content] == 1;
  if (box.content_size() < (wide ? 28u : 20u)) return;
  const std::uint64_t q = box.content + 8;
  track.edit.present = true;
  track.edit.duration = wide ? be64(file, q) : be32(file, q);
  track.edit.media_time = wide ? static_cast<std::int64_t>(be64(file, q + 8))
                               : static_cast<std::int64_t>(static_cast<std::int32_t>(be32(file, q + 4)));
}

void handle_leaf(Bytes file, const Box& box, CodecTrack& track, std::uint64_t file_size) {
  if (type_is(box.type, "elst")) handle_elst(file, box, track);
  else if (type_is(box.type, "mdhd")) track.edit.media_timescale = header_timescale(file, box);
  else if (type_is(box.type, "hdlr")) handle_hdlr(file, box, track);
  else if (type_is(box.type, "stsd")) handle_stsd(file, box, track);
  else if (type_is(box.type, "stts")) handle_stts(file, box, track);
  else if (type_is(box.type, "stsz")) handle_stsz(file, box, track, file_size);
  else if (type_is(box.type, "stsc")) handle_stsc(file, box, track);
  else if (type_is(box.type, "stco")) handle_chunk_offsets(file, box, track, 4);
  else if (type_is(box.type, "co64")) handle_chunk_offsets(file, box, track, 8);
}

bool is_descended(const Box& box) {
  return type_is(box.type, "mdia") || type_is(box.type, "minf") || type_is(box.type, "stbl") ||
         type_is(box.type, "edts");
}

bool is_leaf(const Box& box) {
  for (const char* t : {"elst", "mdhd", "hdlr", "stsd", "stts", "stsz", "stsc", "stco", "co64"})
    if (type_is(box.type, t)) return true;
  return false;
}

// Where the walk reads boxes from: the whole file in memory, or the file
// itself, of which only box headers and the few boxes that are interpreted
// are read (so that a box declared far larger than what it holds costs
// nothing).
class BoxReader {
 public:
  virtual ~BoxReader() = default;
  virtual std::uint64_t file_size() const = 0;
  // The header of the box at p inside a container ending at e (read_box's
  // rules); false ends the walk of the container.
  virtual bool header(std::uint64_t p, std::uint64_t e, Box& box) = 0;
  // The whole box, as bytes and the box within them; false when it cannot
  // be read (the walk of its container ends).
  virtual bool whole(const Box& box, std::uint64_t start, Bytes& bytes, Box& local) = 0;
};

class MemoryBoxReader final : public BoxReader {
 public:
  explicit MemoryBoxReader(Bytes file) : file_(file) {}
  std::uint64_t file_size() const override { return file_.size(); }
  bool header(std::uint64_t p, std::uint64_t e, Box& box) override { return read_box(file_, p, e, box); }
  bool whole(const Box& box, std::uint64_t, Bytes& bytes, Box& local) override {
    bytes = file_;
    local = box;
    return true;
  }

 private:
  Bytes file_;
};

// Walks the children of a "trak" in file order, descending into mdia, minf
// and stbl. An explicit stack keeps a deeply nested hostile file from
// exhausting the call stack.
void walk_trak(BoxReader& reader, const Box& trak, CodecTrack& track) {
  struct Range {
    std::uint64_t pos, end;
  };
  std::vector<Range> stack{{trak.content, trak.end}};
  std::uint64_t table_bytes = 0;
  while (!stack.empty() && track.table_error.empty()) {
    Range& top = stack.back();
    const std::uint64_t start = top.pos;
    Box box;
    if (!reader.header(start, top.end, box)) {
      stack.pop_back();
      continue;
    }
    top.pos = box.end;
    if (is_leaf(box)) {
      table_bytes += box.end - start;
      if (table_bytes > kMaxSampleTableBytes) {
        track.table_error = "MP4 track tables exceed " + std::to_string(kMaxSampleTableBytes >> 20) + " MiB";
        return;
      }
      Bytes bytes;
      Box local;
      if (!reader.whole(box, start, bytes, local)) {
        stack.pop_back();
        continue;
      }
      handle_leaf(bytes, local, track, reader.file_size());
    }
    if (is_descended(box)) stack.push_back({box.content, box.end});
  }
}

std::optional<CodecTrack> search_moov(BoxReader& reader, const Box& moov) {
  std::uint64_t p = moov.content;
  Box child;
  std::uint32_t movie_timescale = 0;
  for (std::uint64_t start = p; reader.header(p, moov.end, child); start = p) {
    p = child.end;
    Bytes bytes;
    Box local;
    // A movie header is about a hundred bytes: one declared larger is not read.
    if (type_is(child.type, "mvhd") && child.end - start <= 4096 && reader.whole(child, start, bytes, local))
      movie_timescale = header_timescale(bytes, local);
    if (!type_is(child.type, "trak")) continue;
    CodecTrack track;
    track.edit.movie_timescale = movie_timescale;
    walk_trak(reader, child, track);
    if (track.is_sound && track.has_codec_entry) {
      if (track.table_error.empty()) compute_sample_offsets(track);
      return track;
    }
  }
  return std::nullopt;
}

}  // namespace

SpeakerMask CodecTrack::declared_layout() const {
  if (!has_declared_layout()) return 0;
  return static_cast<SpeakerMask>((decoder_config[36] << 8) | decoder_config[37]);
}

bool CodecTrack::access_unit_in_file(std::size_t i, std::uint64_t file_size) const {
  if (i >= sample_offsets.size() || i >= sample_sizes.size()) return false;
  const std::uint64_t offset = sample_offsets[i];
  return offset <= file_size && sample_sizes[i] <= file_size - offset;
}

std::string_view declared_layout_name(SpeakerMask mask) {
  switch (mask) {
    case 0x01BF: return "7.1";
    case 0x663F: return "5.1+4H (9.1)";
    case 0x67BF: return "7.1+4H (11.1)";
    case 0x7FBF: return "7.1+5H+T (13.1)";
    default: return "custom";
  }
}

std::string_view probe_layout_name(SpeakerMask mask) {
  switch (mask) {
    case 0x01BF: return "7.1";
    case 0x663F: return "5.1+4H (9.1)";
    case 0x7FBF: return "7.1+5H+T (13.1)";
    default: return {};
  }
}

std::optional<CodecTrack> find_codec_track(std::span<const std::uint8_t> file) {
  std::uint64_t p = 0;
  Box box;
  while (read_box(file, p, file.size(), box)) {
    p = box.end;
    if (!type_is(box.type, "moov")) continue;
    MemoryBoxReader reader(file);
    if (auto track = search_moov(reader, box)) return track;
  }
  return std::nullopt;
}

void compute_sample_offsets(CodecTrack& track) {
  track.sample_offsets.clear();
  const auto& sizes = track.sample_sizes;
  const auto& chunks = track.chunk_offsets;
  const auto& stsc = track.sample_to_chunk;
  if (sizes.empty() || chunks.empty() || stsc.empty()) return;
  std::size_t s = 0;
  std::size_t k = 0;
  for (std::size_t c = 0; c < chunks.size() && s < sizes.size(); ++c) {
    // The first entry applies from chunk 1 whatever its own first_chunk says.
    while (k + 1 < stsc.size() && stsc[k + 1].first_chunk <= c + 1) ++k;
    const std::uint32_t per_chunk = stsc[k].samples_per_chunk;
    std::uint64_t offset = chunks[c];
    for (std::uint32_t j = 0; j < per_chunk && s < sizes.size(); ++j, ++s) {
      track.sample_offsets.push_back(offset);
      offset += sizes[s];  // wraps on hostile offsets; bounds are checked per access unit
    }
  }
}

bool read_whole_file(const std::string& path, std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // Only regular files: a directory or a device has no meaningful size.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  try {
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        ok = false;
        break;
      }
      if (got == 0) break;
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ::close(fd);
  return ok;
}

bool is_codec_input(const std::string& path) {
  std::string error;
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  return source && is_codec_input(*source);
}

bool is_codec_input(ByteSource& source) {
  std::uint8_t head[8];
  std::string error;
  if (!read_exact_at(source, 0, head, sizeof head, error)) return false;
  if (std::memcmp(head + 4, "ftyp", 4) != 0) return false;
  // The box walk needs the input's length (a stream of unknown length is
  // spooled to a file by its caller first).
  if (!source.size()) return false;
  CodecInputFile file;
  std::optional<CodecTrack> track;
  return file.open(source) && file.find_track(track) && track.has_value();
}

bool load_codec_track(const std::string& path, std::vector<std::uint8_t>& file_bytes, CodecTrack& track,
                      std::string& error) {
  if (!read_whole_file(path, file_bytes)) {
    error = "cannot open input";
    return false;
  }
  auto found = find_codec_track(file_bytes);
  if (!found) {
    error = "ArokCX b7es audio track not found";
    return false;
  }
  if (found->sample_offsets.empty() || found->sample_sizes.empty() || found->samples_per_access_unit == 0) {
    error = "missing MP4 sample table data";
    return false;
  }
  track = std::move(*found);
  return true;
}

CodecInputFile::~CodecInputFile() = default;

bool CodecInputFile::open(const std::string& path) {
  source_.reset();
  borrowed_ = nullptr;
  size_ = 0;
  window_bytes_ = 0;
  std::string error;
  std::unique_ptr<ByteSource> source = open_file_source(path, error);
  return source && open(std::move(source));
}

bool CodecInputFile::open(std::unique_ptr<ByteSource> source) {
  source_ = std::move(source);
  borrowed_ = nullptr;
  return attach(source_.get());
}

bool CodecInputFile::open(ByteSource& source) {
  source_.reset();
  borrowed_ = &source;
  return attach(borrowed_);
}

bool CodecInputFile::attach(ByteSource* source) {
  size_ = 0;
  window_bytes_ = 0;
  window_offset_ = 0;
  // The box walk bounds every box by the length of the input: only an
  // input of known length can be walked.
  if (source == nullptr || !source->size()) {
    source_.reset();
    borrowed_ = nullptr;
    return false;
  }
  size_ = *source->size();
  return true;
}

bool CodecInputFile::read_exact(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
  ByteSource* source = source_ ? source_.get() : borrowed_;
  if (source == nullptr || offset > size_ || size > size_ - offset) return false;
  std::string error;
  return read_exact_at(*source, offset, out, size, error);  // false also when the file shrank
}

namespace {

// Box headers and the interpreted boxes read from the file as they are
// needed: a "moov" is never held whole, so its declared size decides
// nothing; only the tables the track really has are read.
class FileBoxReader final : public BoxReader {
 public:
  using ReadFn = std::function<bool(std::uint64_t, std::uint8_t*, std::size_t)>;
  FileBoxReader(std::uint64_t size, ReadFn read) : size_(size), read_(std::move(read)) {}
  std::uint64_t file_size() const override { return size_; }
  // A read failed (the file shrank or could not be read): the walk's
  // outcome says nothing about the file.
  bool failed() const { return failed_; }

  bool header(std::uint64_t p, std::uint64_t e, Box& box) override {
    if (e > size_ || p > e || e - p < 8) return false;
    std::uint8_t head[16];
    if (!read(p, head, 8)) return false;
    const Bytes h(head, sizeof head);
    std::uint64_t size = be32(h, 0);
    std::uint64_t header = 8;
    if (size == 1) {
      if (e - p < 16 || !read(p + 8, head + 8, 8)) return false;
      size = be64(h, 8);
      header = 16;
    } else if (size == 0) {
      size = e - p;
    }
    if (size < header || size > e - p) return false;
    std::memcpy(box.type, head + 4, 4);
    box.content = p + header;
    box.end = p + size;
    return true;
  }

  bool whole(const Box& box, std::uint64_t start, Bytes& bytes, Box& local) override {
    const std::uint64_t n = box.end - start;
    if (n > std::numeric_limits<std::size_t>::max()) return false;
    try {
      buffer_.resize(static_cast<std::size_t>(n));
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!read(start, buffer_.data(), buffer_.size())) return false;
    bytes = Bytes(buffer_);
    local = box;
    local.content = box.content - start;
    local.end = n;
    return true;
  }

 private:
  bool read(std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    if (read_(offset, out, size)) return true;
    failed_ = true;
    return false;
  }

  std::uint64_t size_;
  ReadFn read_;
  std::vector<std::uint8_t> buffer_;
  bool failed_ = false;
};

}  // namespace

bool CodecInputFile::find_track(std::optional<CodecTrack>& track) {
  track.reset();
  // The top-level walk of find_codec_track, over the file itself.
  FileBoxReader reader(size_, [this](std::uint64_t offset, std::uint8_t* out, std::size_t size) {
    return read_exact(offset, out, size);
  });
  std::uint64_t p = 0;
  Box box;
  while (reader.header(p, size_, box)) {
    p = box.end;
    if (!type_is(box.type, "moov")) continue;
    std::optional<CodecTrack> found = search_moov(reader, box);
    if (reader.failed()) return false;
    if (found) {
      track = std::move(found);
      return true;
    }
  }
  return !reader.failed();
}

bool CodecInputFile::read(std::uint64_t offset, std::size_t size, std::span<const std::uint8_t>& bytes) {
  // Access units follow each other through the file: one read fills a window
  // that serves many of them.
  constexpr std::size_t kWindowBytes = std::size_t{1} << 20;
  if (offset > size_ || size > size_ - offset) return false;
  if (offset < window_offset_ || offset - window_offset_ > window_bytes_ ||
      size > window_bytes_ - (offset - window_offset_)) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(std::max(size, kWindowBytes), size_ - offset));
    try {
      if (window_.size() < want) window_.resize(want);
    } catch (const std::bad_alloc&) {
      return false;
    }
    window_bytes_ = 0;
    if (!read_exact(offset, window_.data(), want)) return false;
    window_offset_ = offset;
    window_bytes_ = want;
  }
  bytes = std::span<const std::uint8_t>(window_.data() + (offset - window_offset_), size);
  return true;
}

}  // namespace arok
