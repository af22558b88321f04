/*
 * Serialises a single-track audio MP4 from coded access units in two ways. build_codec_mp4 lays
 * out everything in memory: it groups units into chunks, computes each chunk's offset within the
 * media data, places the moov before or after the mdat, and picks 32- or 64-bit offsets and mdat
 * size from the totals. CodecMp4StreamWriter writes the ftyp and a 64-bit mdat header in open,
 * streams units in append, and in finish writes the moov at the end and seeks back to patch the
 * mdat size. Both share write_moov and the Layout of chunk counts and relative offsets.
 */
#include "encode/container/mp4_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>

#include "base/status.h"

namespace arok {

// Fields are written high byte first, as MP4 boxes require.
void Mp4BoxWriter::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void Mp4BoxWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void Mp4BoxWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void Mp4BoxWriter::fourcc(const char* type) { bytes_.insert(bytes_.end(), type, type + 4); }

// Returns the box's start as the token for end_box; a large box writes size 1 and reserves a
// 64-bit size after the type, giving a 16-byte header instead of 8.
std::size_t Mp4BoxWriter::begin_box(const char* type, bool large) {
  const std::size_t token = bytes_.size();
  // The placeholder tells end_box which header form was opened.
  u32(large ? 1 : 0);
  fourcc(type);
  if (large) u64(0);
  return token;
}

void Mp4BoxWriter::end_box(std::size_t token) {
  const std::uint64_t size = bytes_.size() - token;
  // The placeholder 0x00000001 marks the large form, whose real size goes at token + 8; the size
  // includes the header, so an empty 'url ' full box ends as 12.
  if (bytes_[token + 3] == 1 && bytes_[token] == 0 && bytes_[token + 1] == 0 && bytes_[token + 2] == 0) {
    patch_u64(token + 8, size);
  } else {
    patch_u32(token, static_cast<std::uint32_t>(size));
  }
}

std::size_t Mp4BoxWriter::begin_full_box(const char* type, std::uint8_t version, std::uint32_t flags) {
  const std::size_t token = begin_box(type);
  // Version in the top byte, then 24 flag bits.
  u32((std::uint32_t{version} << 24) | (flags & 0xFFFFFF));
  return token;
}

void Mp4BoxWriter::patch_u32(std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes_[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void Mp4BoxWriter::patch_u64(std::size_t at, std::uint64_t v) {
  patch_u32(at, static_cast<std::uint32_t>(v >> 32));
  patch_u32(at + 4, static_cast<std::uint32_t>(v));
}

std::vector<std::uint8_t> make_decoder_config(SpeakerMask layout) {
  // 38 zero bytes except the layout mask, big-endian in the last two; bits above the low 16 are
  // dropped.
  std::vector<std::uint8_t> config(38, 0);
  config[36] = static_cast<std::uint8_t>(layout >> 8);
  config[37] = static_cast<std::uint8_t>(layout);
  return config;
}

std::vector<std::vector<std::uint8_t>> frame_access_units(const std::vector<std::vector<std::uint8_t>>& blobs) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(blobs.size());
  // The key depends only on the unit's position in the list, starting from 0.
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    out.push_back(frame_access_unit(blobs[i], access_unit_key(static_cast<std::uint32_t>(i))));
  }
  return out;
}

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

void unity_matrix(Mp4BoxWriter& w) {
  // Identity matrix in fixed point: 16.16 ones on the diagonal and a 2.30 one in the last slot.
  const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (std::uint32_t v : m) w.u32(v);
}

struct Layout {
  std::vector<std::uint32_t> chunk_counts;
  std::vector<std::uint64_t> chunk_rel;  // chunk offsets inside the media data
  std::uint64_t media_bytes = 0;
};

// Version-0 header with zero creation and modification times; the timescale is the sample rate, so
// durations count frames.
void write_mvhd(Mp4BoxWriter& w, std::uint32_t sample_rate, std::uint32_t duration) {
  const std::size_t b = w.begin_full_box("mvhd", 0, 0);
  w.u32(0);
  w.u32(0);
  w.u32(sample_rate);
  w.u32(duration);
  w.u32(0x00010000);  // rate 1.0
  w.u16(0x0100);      // volume 1.0
  w.zeros(10);
  unity_matrix(w);
  w.zeros(24);
  w.u32(2);  // next track id
  w.end_box(b);
}

void write_tkhd(Mp4BoxWriter& w, std::uint32_t duration) {
  const std::size_t b = w.begin_full_box("tkhd", 0, 3);  // enabled, in movie
  w.u32(0);
  w.u32(0);
  w.u32(1);  // track id
  w.u32(0);
  w.u32(duration);
  w.zeros(8);
  w.u16(0);       // layer
  w.u16(1);       // alternate group
  w.u16(0x0100);  // volume
  w.u16(0);
  unity_matrix(w);
  w.u32(0);
  w.u32(0);
  w.end_box(b);
}

void write_mdhd_hdlr(Mp4BoxWriter& w, std::uint32_t sample_rate, std::uint32_t duration) {
  {
    const std::size_t b = w.begin_full_box("mdhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(sample_rate);
    w.u32(duration);
    w.u16(0x55C4);  // "und"
    w.u16(0);
    w.end_box(b);
  }
  const std::size_t b = w.begin_full_box("hdlr", 0, 0);
  w.u32(0);
  w.fourcc("soun");
  w.zeros(12);
  const char name[] = "SoundHandler";
  // sizeof includes the terminating NUL, so the name is written null-terminated.
  w.bytes({reinterpret_cast<const std::uint8_t*>(name), sizeof name});
  w.end_box(b);
}

// Sound media header and a data reference to this file.
void write_smhd_dinf(Mp4BoxWriter& w) {
  {
    const std::size_t b = w.begin_full_box("smhd", 0, 0);
    w.u32(0);
    w.end_box(b);
  }
  const std::size_t dinf = w.begin_box("dinf");
  const std::size_t dref = w.begin_full_box("dref", 0, 0);
  w.u32(1);
  const std::size_t url = w.begin_full_box("url ", 0, 1);  // media in this file
  w.end_box(url);
  w.end_box(dref);
  w.end_box(dinf);
}

void write_stsd(Mp4BoxWriter& w, const CodecMp4Settings& s) {
  const std::size_t stsd = w.begin_full_box("stsd", 0, 0);
  w.u32(1);
  const std::size_t entry = w.begin_box("b7es");
  w.zeros(6);
  // Index 1 refers to the single url entry written in dinf.
  w.u16(1);  // data reference index
  w.zeros(8);
  w.u16(s.channel_count);
  w.u16(s.sample_size);
  w.u16(0);
  w.u16(0);
  // 16.16 fixed point: 48000 becomes 0xBB800000; a rate above 65535 would lose high bits, which
  // both writers reject beforehand.
  w.u32(s.sample_rate << 16);
  const std::size_t kcxd = w.begin_box("kcxd");
  w.bytes(s.decoder_config);
  w.end_box(kcxd);
  w.end_box(entry);
  w.end_box(stsd);
}

// A single stts entry: every unit, the configuration unit included, lasts samples_per_access_unit.
void write_stts(Mp4BoxWriter& w, std::uint32_t count, std::uint32_t samples_per_access_unit) {
  const std::size_t b = w.begin_full_box("stts", 0, 0);
  w.u32(1);
  w.u32(count);
  w.u32(samples_per_access_unit);
  w.end_box(b);
}

// Runs of chunks with the same sample count share one entry.
void write_stsc(Mp4BoxWriter& w, const Layout& layout) {
  // Chunk numbers are 1-based; counts 64, 64, 10 give entries (1, 64) and (3, 10).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
  for (std::size_t c = 0; c < layout.chunk_counts.size(); ++c) {
    if (entries.empty() || entries.back().second != layout.chunk_counts[c]) {
      entries.push_back({static_cast<std::uint32_t>(c + 1), layout.chunk_counts[c]});
    }
  }
  const std::size_t b = w.begin_full_box("stsc", 0, 0);
  w.u32(static_cast<std::uint32_t>(entries.size()));
  for (const auto& [first, per_chunk] : entries) {
    w.u32(first);
    w.u32(per_chunk);
    // Sample description index: the single stsd entry.
    w.u32(1);
  }
  w.end_box(b);
}

void write_stsz(Mp4BoxWriter& w, const CodecMp4Settings& s, const std::vector<std::uint32_t>& sizes) {
  // The shared-size form is used only when requested and every unit has the same size; an empty
  // list gets the table form with a zero count.
  bool constant = s.constant_size_table && !sizes.empty();
  for (std::uint32_t size : sizes) constant = constant && size == sizes.front();
  const std::size_t b = w.begin_full_box("stsz", 0, 0);
  w.u32(constant ? sizes.front() : 0);
  w.u32(static_cast<std::uint32_t>(sizes.size()));
  if (!constant) {
    for (std::uint32_t size : sizes) w.u32(size);
  }
  w.end_box(b);
}

// One edit: the presented frames, from the media time after the
// configuration unit (which decodes to no audio).
void write_edts(Mp4BoxWriter& w, std::uint32_t presented, std::uint32_t media_time) {
  const std::size_t edts = w.begin_box("edts");
  const std::size_t elst = w.begin_full_box("elst", 0, 0);
  w.u32(1);
  w.u32(presented);
  w.u32(media_time);
  w.u16(1);  // rate 1.0
  w.u16(0);
  w.end_box(elst);
  w.end_box(edts);
}

void write_chunk_offsets(Mp4BoxWriter& w, const Layout& layout, std::uint64_t media_base, bool co64) {
  const std::size_t b = w.begin_full_box(co64 ? "co64" : "stco", 0, 0);
  w.u32(static_cast<std::uint32_t>(layout.chunk_rel.size()));
  for (std::uint64_t rel : layout.chunk_rel) {
    if (co64) w.u64(media_base + rel);
    else w.u32(static_cast<std::uint32_t>(media_base + rel));
  }
  w.end_box(b);
}

void write_moov(Mp4BoxWriter& w, const CodecMp4Settings& s, const std::vector<std::uint32_t>& sizes,
                const Layout& layout, std::uint64_t media_base, bool co64) {
  const std::uint32_t count = static_cast<std::uint32_t>(sizes.size());
  // count includes the configuration unit: 11 units of 4096 give a media duration of 45056 frames.
  const std::uint32_t media_duration = static_cast<std::uint32_t>(std::uint64_t{count} * s.samples_per_access_unit);
  // With an edit the track lasts what it presents; the media keeps its own
  // length, configuration unit and padding included.
  const bool edit = s.presented_frames.has_value();
  const std::uint32_t duration = edit ? static_cast<std::uint32_t>(*s.presented_frames) : media_duration;
  const std::size_t moov = w.begin_box("moov");
  write_mvhd(w, s.sample_rate, duration);
  const std::size_t trak = w.begin_box("trak");
  write_tkhd(w, duration);
  // The edit's media time equals one unit's length, so presentation starts at the second unit.
  if (edit) write_edts(w, duration, s.samples_per_access_unit);
  const std::size_t mdia = w.begin_box("mdia");
  write_mdhd_hdlr(w, s.sample_rate, media_duration);
  const std::size_t minf = w.begin_box("minf");
  write_smhd_dinf(w);
  const std::size_t stbl = w.begin_box("stbl");
  write_stsd(w, s);
  write_stts(w, count, s.samples_per_access_unit);
  write_stsc(w, layout);
  write_stsz(w, s, sizes);
  write_chunk_offsets(w, layout, media_base, co64);
  w.end_box(stbl);
  w.end_box(minf);
  w.end_box(mdia);
  w.end_box(trak);
  w.end_box(moov);
}

void write_media(std::vector<std::uint8_t>& out, const CodecMp4Settings& s,
                 const std::vector<std::vector<std::uint8_t>>& aus, const Layout& layout) {
  std::size_t next = 0;
  for (std::size_t c = 0; c < layout.chunk_counts.size(); ++c) {
    // Padding goes between chunks, never before the first, exactly as the offsets were computed in
    // build_codec_mp4; if the two loops disagree, the chunk offsets point at the wrong bytes.
    if (c > 0) out.insert(out.end(), s.chunk_padding, 0);
    for (std::uint32_t j = 0; j < layout.chunk_counts[c]; ++j, ++next) {
      out.insert(out.end(), aus[next].begin(), aus[next].end());
    }
  }
}

}  // namespace

bool build_codec_mp4(const CodecMp4Settings& s, const std::vector<std::vector<std::uint8_t>>& aus,
                     std::vector<std::uint8_t>& file, std::string& error) {
  // Every limit is checked before anything is built, so on failure file is not touched.
  if (aus.size() > kU32Max) return fail(error, "MP4 writer: too many access units");
  if (std::uint64_t{aus.size()} * s.samples_per_access_unit > kU32Max) {
    return fail(error, "MP4 writer: track duration does not fit 32 bits");
  }
  for (const auto& au : aus) {
    if (au.size() > kU32Max) return fail(error, "MP4 writer: access unit larger than 4 GiB");
  }
  if (s.sample_rate > 0xFFFF) return fail(error, "MP4 writer: sample rate above 65535");
  if (s.presented_frames && *s.presented_frames > kU32Max) return fail(error, "MP4 writer: duration above 32 bits");
  // A size-0 mdat runs to the end of the file, so nothing may follow it.
  if (s.mdat_header == MdatHeader::kToEnd && !s.moov_first) {
    return fail(error, "MP4 writer: a size-0 mdat must be the last box");
  }

  Layout layout;
  if (!s.chunk_sample_counts.empty()) {
    layout.chunk_counts = s.chunk_sample_counts;
    std::uint64_t total = 0;
    for (std::uint32_t c : layout.chunk_counts) total += c;
    // Explicit counts must account for every unit exactly once.
    if (total != aus.size()) return fail(error, "MP4 writer: chunk sample counts do not match the access units");
  } else if (!aus.empty()) {
    // samples_per_chunk 0 puts every unit in one chunk; otherwise 10 units at 4 per chunk give
    // counts 4, 4, 2.
    const std::size_t per = s.samples_per_chunk == 0 ? aus.size() : s.samples_per_chunk;
    for (std::size_t done = 0; done < aus.size(); done += per) {
      layout.chunk_counts.push_back(static_cast<std::uint32_t>(std::min(per, aus.size() - done)));
    }
  }
  {
    std::size_t next = 0;
    for (std::size_t c = 0; c < layout.chunk_counts.size(); ++c) {
      if (c > 0) layout.media_bytes += s.chunk_padding;
      // Offsets are relative to the media start: units of 100 and 50 bytes, one per chunk, with 8
      // bytes of padding, give 0 and 108.
      layout.chunk_rel.push_back(layout.media_bytes);
      for (std::uint32_t j = 0; j < layout.chunk_counts[c]; ++j) layout.media_bytes += aus[next++].size();
    }
  }

  Mp4BoxWriter head;
  {
    const std::size_t ftyp = head.begin_box("ftyp");
    head.fourcc("isom");
    // Major brand, minor version 0x200, then the compatible brands.
    head.u32(0x200);
    head.fourcc("isom");
    head.fourcc("iso2");
    head.fourcc("mp41");
    head.end_box(ftyp);
  }
  // kAuto chooses the 16-byte header only when 8 header bytes plus the media would pass 32 bits.
  const bool large_mdat = s.mdat_header == MdatHeader::kLarge ||
                          (s.mdat_header == MdatHeader::kAuto && layout.media_bytes + 8 > kU32Max);
  const std::uint64_t mdat_header = large_mdat ? 16 : 8;

  std::vector<std::uint32_t> sizes;
  for (const auto& au : aus) sizes.push_back(static_cast<std::uint32_t>(au.size()));
  bool co64 = s.force_co64;
  Mp4BoxWriter moov;
  // If the last chunk offset passes 32 bits, the loop rebuilds with co64; that widens every offset
  // and so moves the media, and the second pass always ends because co64 is then set.
  for (;;) {
    moov = Mp4BoxWriter{};
    // The moov's size does not depend on the offset values, only on their width.
    std::uint64_t base = head.size() + mdat_header;
    // With the moov first, a throwaway build at base 0 measures it so the real base can include
    // its size.
    if (s.moov_first) {
      write_moov(moov, s, sizes, layout, 0, co64);
      base += moov.size();
      moov = Mp4BoxWriter{};
    }
    write_moov(moov, s, sizes, layout, base, co64);
    // The last chunk has the largest offset, so checking it alone covers all of them.
    if (co64 || layout.chunk_rel.empty() || base + layout.chunk_rel.back() <= kU32Max) break;
    co64 = true;
  }

  Mp4BoxWriter mdat;
  if (large_mdat) {
    mdat.u32(1);
    mdat.fourcc("mdat");
    mdat.u64(16 + layout.media_bytes);
  } else {
    // kToEnd writes size 0; otherwise the 8-byte header plus the media, which the kAuto choice
    // keeps within 32 bits.
    mdat.u32(s.mdat_header == MdatHeader::kToEnd ? 0 : static_cast<std::uint32_t>(8 + layout.media_bytes));
    mdat.fourcc("mdat");
  }
  // Order: ftyp, moov if first, mdat header, chunks, then moov at the end otherwise.
  file = head.take();
  if (s.moov_first) file.insert(file.end(), moov.data().begin(), moov.data().end());
  file.insert(file.end(), mdat.data().begin(), mdat.data().end());
  write_media(file, s, aus, layout);
  if (!s.moov_first) file.insert(file.end(), moov.data().begin(), moov.data().end());
  return true;
}

bool write_codec_mp4(const std::string& path, const CodecMp4Settings& settings,
                     const std::vector<std::vector<std::uint8_t>>& access_units, std::string& error) {
  std::vector<std::uint8_t> bytes;
  if (!build_codec_mp4(settings, access_units, bytes, error)) return false;
  // The file is built whole in memory first, so a build failure never creates or truncates the
  // output.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(error, "MP4 writer: cannot create output");
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) return fail(error, "MP4 writer: write failed");
  return true;
}

CodecMp4StreamWriter::~CodecMp4StreamWriter() {
  if (file_ != nullptr) std::fclose(file_);
}

bool CodecMp4StreamWriter::put(const std::uint8_t* data, std::size_t size, std::string& error) {
  if (std::fwrite(data, 1, size, file_) != size) return fail(error, "cannot write the output (disk full?)");
  return true;
}

bool CodecMp4StreamWriter::open(const std::string& path, const CodecMp4Settings& settings, std::string& error) {
  // Only the rate is checked here; unit sizes and the duration are checked in append as units
  // arrive.
  if (settings.sample_rate > 0xFFFF) return fail(error, "MP4 writer: sample rate above 65535");
  settings_ = settings;
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return fail(error, "cannot create the output");
  Mp4BoxWriter head;
  const std::size_t ftyp = head.begin_box("ftyp");
  head.fourcc("isom");
  head.u32(0x200);
  head.fourcc("isom");
  head.fourcc("iso2");
  head.fourcc("mp41");
  head.end_box(ftyp);
  // Remembers where mdat starts so finish can patch its 64-bit size at mdat_at_ + 8.
  mdat_at_ = head.size();
  // The media data's size is known at the end: a 64-bit size, patched then.
  head.u32(1);
  head.fourcc("mdat");
  head.u64(0);
  return put(head.data().data(), head.size(), error);
}

bool CodecMp4StreamWriter::append(std::span<const std::uint8_t> access_unit, std::string& error) {
  if (access_unit.size() > kU32Max || sizes_.size() >= kU32Max)
    return fail(error, "MP4 writer: access unit too large or too many");
  // The check counts the unit about to be added, so a unit that would push the duration past 32
  // bits is refused before any byte of it is written.
  if (std::uint64_t{sizes_.size() + 1} * settings_.samples_per_access_unit > kU32Max)
    return fail(error, "MP4 writer: track duration does not fit 32 bits (the input is too long)");
  sizes_.push_back(static_cast<std::uint32_t>(access_unit.size()));
  media_bytes_ += access_unit.size();
  return put(access_unit.data(), access_unit.size(), error);
}

bool CodecMp4StreamWriter::finish(std::string& error) {
  if (settings_.presented_frames && *settings_.presented_frames > kU32Max)
    return fail(error, "MP4 writer: duration above 32 bits");
  // Chunks of a fixed number of access units.
  constexpr std::uint32_t kPerChunk = 64;
  Layout layout;
  std::uint64_t rel = 0;
  for (std::size_t i = 0; i < sizes_.size(); i += kPerChunk) {
    // 130 units give chunks of 64, 64 and 2.
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kPerChunk, sizes_.size() - i));
    layout.chunk_counts.push_back(n);
    layout.chunk_rel.push_back(rel);
    for (std::uint32_t j = 0; j < n; ++j) rel += sizes_[i + j];
  }
  // Media starts after the ftyp and the 16-byte large mdat header; with no padding between chunks,
  // each offset is base plus the running total.
  const std::uint64_t base = mdat_at_ + 16;
  const bool co64 = settings_.force_co64 || (!layout.chunk_rel.empty() && base + layout.chunk_rel.back() > kU32Max);
  Mp4BoxWriter moov;
  write_moov(moov, settings_, sizes_, layout, base, co64);
  Mp4BoxWriter size;
  // The mdat size counts its 16-byte header plus every unit.
  size.u64(16 + media_bytes_);
  // The moov is written first while the position is still at the end of the media; only then does
  // the seek go back to overwrite the placeholder size.
  if (!put(moov.data().data(), moov.size(), error)) return false;
  if (std::fseek(file_, static_cast<long>(mdat_at_ + 8), SEEK_SET) != 0 || !put(size.data().data(), size.size(), error))
    return fail(error, "cannot finish the output");
  // Flushing and syncing before close make write errors such as a full disk show up here rather
  // than being lost.
  const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  // file_ is cleared even when close fails, so the destructor never closes it a second time.
  file_ = nullptr;
  if (!flushed || !closed) return fail(error, "cannot write the output (disk full?)");
  return true;
}

}  // namespace arok
