/*
 * The out-of-line parts of BitReader: the constructors clamp the readable window to the buffer,
 * peek_near_end assembles fields byte by byte where one 8-byte load would overrun the buffer or
 * not reach far enough, and the signed, prefixed and group-varint readers are built on read_bits
 * and peek_unchecked.
 */
#include "codec/bitstream/bit_reader.h"

#include <cstring>

namespace arok {

namespace {

uint64_t bits_in(size_t size) noexcept {
  // A byte buffer larger than 2^61 bytes cannot exist; the product is exact.
  return static_cast<uint64_t>(size) * 8u;
}

}  // namespace

BitReader::BitReader(const std::vector<uint8_t>& buffer) noexcept
    : BitReader(std::span<const uint8_t>(buffer.data(), buffer.size())) {}

BitReader::BitReader(const std::vector<uint8_t>& buffer, uint64_t start_bit, uint64_t end_bit) noexcept
    : BitReader(std::span<const uint8_t>(buffer.data(), buffer.size()), start_bit, end_bit) {}

BitReader::BitReader(std::span<const uint8_t> bytes) noexcept
    : data_(bytes.data()), size_(bytes.size()), position_(0), end_(bits_in(bytes.size())) {}

BitReader::BitReader(std::span<const uint8_t> bytes, uint64_t start_bit, uint64_t end_bit) noexcept
    : data_(bytes.data()), size_(bytes.size()) {
  const uint64_t limit = bits_in(size_);
  // A start past the clamped end leaves an empty reader sitting at the end, so remaining_bits() is
  // 0 and every read fails.
  end_ = (end_bit == kToEnd || end_bit > limit) ? limit : end_bit;
  position_ = start_bit > end_ ? end_ : start_bit;
}

uint64_t BitReader::peek_near_end(unsigned count) const noexcept {
  if (count == 0) return 0;
  const size_t first = static_cast<size_t>(position_ >> 3);
  const unsigned shift = static_cast<unsigned>(position_ & 7u);
  // Bytes that hold the field: [first, last]; all lie below size_ because
  // position_ + count <= end_ <= 8 x size_.
  const size_t last = static_cast<size_t>((position_ + count - 1) >> 3);
  uint64_t result;
  if (count + shift <= 64) {
    uint64_t word = 0;
    // Bytes are taken from last down to first so that byte first lands lowest, e.g. position 13,
    // count 5: first 1, last 2, shift 5, word = data_[2] << 8 | data_[1], then >> 5.
    for (size_t i = last + 1; i-- > first;) word = (word << 8) | data_[i];
    result = word >> shift;
  } else {
    // 57..64 bits at an unaligned start span nine bytes.
    result = 0;
    // Here shift is at least 1, so byte first gives only its top 8 - shift bits and bytes
    // first+1..last sit above them.
    for (size_t i = last + 1; i-- > first + 1;) result = (result << 8) | data_[i];
    result = (result << (8 - shift)) | (static_cast<uint64_t>(data_[first]) >> shift);
  }
  if (count < 64) result &= (uint64_t{1} << count) - 1;
  return result;
}

bool BitReader::read_signed_bits(unsigned count, int32_t& out) noexcept {
  if (count < 1) return false;
  uint32_t bits = 0;
  if (!read_bits(count, bits)) return false;
  if (count == 32) {
    out = static_cast<int32_t>(bits);
  } else {
    const int64_t m = int64_t{1} << (count - 1);
    // XOR then subtract sign-extends: count 4, bits 14 gives m 8 and (14 ^ 8) - 8 = -2.
    out = static_cast<int32_t>((static_cast<int64_t>(bits) ^ m) - m);
  }
  return true;
}

bool BitReader::read_prefixed_value(unsigned count, PrefixedValue& out) noexcept {
  uint32_t code = 0;
  if (!read_bits(2, code)) return false;
  if (code < 2) {
    out = PrefixedValue{code, 0};
    return true;
  }
  uint32_t v = 0;
  if (!read_bits(count, v)) return false;
  // -(v + 1) is ~v and v + 1 wraps for v = 2^32 - 1: both in unsigned arithmetic.
  out = PrefixedValue{0, static_cast<int32_t>(code == 2 ? ~v : v + 1u)};
  return true;
}

bool BitReader::read_group_varint(unsigned group_width, uint64_t& out) noexcept {
  if (group_width < 2 || group_width > 63) return false;
  const unsigned payload_bits = group_width - 1;
  const uint64_t payload_mask = (uint64_t{1} << payload_bits) - 1;
  uint64_t value = 0;
  for (;;) {
    // On a short group the call fails with out untouched, but the groups already read stay
    // consumed.
    if (remaining_bits() < group_width) return false;
    const uint64_t group = peek_unchecked(group_width);
    position_ += group_width;
    // Width 4, groups 0b1101 then 0b0011: payloads 5 and 3 give (5 << 3) | 3 = 43; beyond 64 bits
    // only the low 64 are kept.
    value = (value << payload_bits) | (group & payload_mask);
    if (((group >> payload_bits) & 1u) == 0) break;
  }
  out = value;
  return true;
}

}  // namespace arok
