#include "codec/container/access_unit_framer.h"

#include <algorithm>
#include <cstring>

namespace arok {
namespace {

constexpr std::size_t kHeaderBytes = 8;

struct SegmentHeader {
  std::uint8_t key[4] = {};
  std::uint32_t id = 0;
  std::uint32_t length = 0;
  std::size_t payload = 0;        // offset of the payload in the access unit
  std::uint32_t key_counter = 0;  // number of varint bytes read
};

// Reads the key and the two varints of the segment starting at `start`; the
// caller has checked that 8 bytes with the sync word are present.
bool read_segment_header(std::span<const std::uint8_t> au, std::size_t start, SegmentHeader& h) {
  std::copy_n(au.begin() + static_cast<std::ptrdiff_t>(start + 4), 4, h.key);
  std::size_t cursor = start + kHeaderBytes;
  h.key_counter = 0;
  if (!read_scrambled_varint(au, cursor, au.size(), h.key, h.key_counter, h.id) ||
      !read_scrambled_varint(au, cursor, au.size(), h.key, h.key_counter, h.length)) {
    return false;
  }
  h.payload = cursor;
  return true;
}

void descramble(std::span<const std::uint8_t> au, const SegmentHeader& h, std::vector<std::uint8_t>& out) {
  out.resize(h.length);
  const std::uint8_t* src = au.data() + h.payload;
  std::uint8_t* dst = out.data();
  // The key repeats every 4 bytes: XOR 8 bytes at a time with the key laid
  // out from the payload's phase, then finish byte by byte.
  std::uint8_t pattern_bytes[8];
  for (std::uint32_t i = 0; i < 8; ++i) pattern_bytes[i] = h.key[(i + h.key_counter) & 3];
  std::uint64_t pattern;
  std::memcpy(&pattern, pattern_bytes, 8);
  std::uint32_t i = 0;
  for (; i + 8 <= h.length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, 8);
    word ^= pattern;
    std::memcpy(dst + i, &word, 8);
  }
  for (; i < h.length; ++i) dst[i] = static_cast<std::uint8_t>(src[i] ^ h.key[(i + h.key_counter) & 3]);
}

}  // namespace

bool starts_with_sync(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 4 && std::equal(kAccessUnitSync.begin(), kAccessUnitSync.end(), bytes.begin());
}

bool read_scrambled_varint(std::span<const std::uint8_t> bytes, std::size_t& cursor, std::size_t limit,
                           const std::uint8_t key[4], std::uint32_t& n, std::uint32_t& value) {
  limit = std::min(limit, bytes.size());
  std::uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (cursor >= limit) return false;
    const std::uint8_t x = static_cast<std::uint8_t>(bytes[cursor] ^ key[n & 3]);
    ++cursor;
    ++n;
    v = (v << 7) | (x & 0x7Fu);  // a fifth byte drops the three highest bits
    if ((x & 0x80) == 0) {
      value = v;
      return true;
    }
  }
  return false;
}

bool read_access_unit(std::span<const std::uint8_t> access_unit, std::vector<std::uint8_t>& blob, std::string& error) {
  if (access_unit.size() < kHeaderBytes || !starts_with_sync(access_unit)) {
    error = "missing B7EC0DED sync";
    return false;
  }
  SegmentHeader h;
  if (!read_segment_header(access_unit, 0, h)) {
    error = "segment varint decode failed";
    return false;
  }
  if (h.id != kCodedAudioSegmentId) {
    error = "expected XOR segment id 1";
    return false;
  }
  if (access_unit.size() - h.payload < h.length) {
    error = "segment payload truncated";
    return false;
  }
  descramble(access_unit, h, blob);
  return true;
}

void list_segments(std::span<const std::uint8_t> access_unit, std::vector<SegmentInfo>& segments,
                   const CodedAudioSink& on_coded_audio) {
  std::size_t pos = 0;
  std::vector<std::uint8_t> payload;
  while (access_unit.size() - pos >= kHeaderBytes && starts_with_sync(access_unit.subspan(pos))) {
    SegmentHeader h;
    if (!read_segment_header(access_unit, pos, h)) return;
    if (access_unit.size() - h.payload < h.length) return;
    segments.push_back({h.id, h.length});
    if (h.id == kCodedAudioSegmentId && on_coded_audio) {
      descramble(access_unit, h, payload);
      on_coded_audio(payload);
    }
    pos = h.payload + h.length;
  }
}

}  // namespace arok
