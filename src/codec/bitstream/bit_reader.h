// Least-significant-bit-first reader over a caller-owned byte buffer.
//
// Bit index p is bit (p % 8) of byte (p / 8), bit 0 being the byte's least
// significant bit. A multi-bit field is assembled in reading order: the first
// bit read becomes bit 0 of the result. Every operation reports failure as
// false and never touches memory outside [0, end).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace arok {

// Result of read_prefixed_value: kind 0 carries an integer in `value`;
// kind 1 is a marker without an integer (value 0).
struct PrefixedValue {
  uint32_t kind = 0;
  int32_t value = 0;
  friend bool operator==(const PrefixedValue&, const PrefixedValue&) = default;
};

class BitReader {
 public:
  // "to the end of the buffer" for the end-bit argument.
  static constexpr uint64_t kToEnd = ~uint64_t{0};

  // Whole buffer: position 0, end = 8 x size.
  explicit BitReader(const std::vector<uint8_t>& buffer) noexcept;
  // Bits [start_bit, end_bit) of the buffer. end_bit == kToEnd means the
  // buffer's end; an end beyond the buffer is clamped to it; a start beyond
  // the end leaves the reader empty, positioned at the end.
  BitReader(const std::vector<uint8_t>& buffer, uint64_t start_bit, uint64_t end_bit) noexcept;
  // The same over a plain byte span (for callers that do not hold a vector).
  explicit BitReader(std::span<const uint8_t> bytes) noexcept;
  BitReader(std::span<const uint8_t> bytes, uint64_t start_bit, uint64_t end_bit) noexcept;

  // The reader never owns its bytes; refuse temporaries that would dangle.
  explicit BitReader(std::vector<uint8_t>&&) = delete;
  BitReader(std::vector<uint8_t>&&, uint64_t, uint64_t) = delete;

  // count 0..32. Fails (output and position untouched) if count > 32 or
  // fewer than count bits remain. count 0 yields 0.
  [[nodiscard]] bool read_bits(unsigned count, uint32_t& out) noexcept {
    if (count > 32 || count > remaining_bits()) return false;
    out = static_cast<uint32_t>(peek_unchecked(count));
    position_ += count;
    return true;
  }
  [[nodiscard]] bool read_bit(uint32_t& out) noexcept { return read_bits(1, out); }
  // count 1..32, two's-complement sign extension from bit count-1.
  // Output and position untouched on failure.
  [[nodiscard]] bool read_signed_bits(unsigned count, int32_t& out) noexcept;
  // Fails if fewer than count bits remain (position then unchanged).
  [[nodiscard]] bool skip_bits(uint64_t count) noexcept {
    if (count > remaining_bits()) return false;
    position_ += count;
    return true;
  }
  // Two-bit code then, for codes 2 and 3, count more bits: 0 -> {0,0},
  // 1 -> {1,0}, 2 -> {0, -(v+1)}, 3 -> {0, v+1}.
  [[nodiscard]] bool read_prefixed_value(unsigned count, PrefixedValue& out) noexcept;
  // Groups of g bits (2..63), the last bit of each group saying "more
  // follows"; the first group holds the most significant g-1 payload bits.
  [[nodiscard]] bool read_group_varint(unsigned group_width, uint64_t& out) noexcept;

  uint64_t remaining_bits() const noexcept { return end_ > position_ ? end_ - position_ : 0; }
  uint64_t position() const noexcept { return position_; }
  uint64_t end() const noexcept { return end_; }

  // Look-ahead for entropy decoders that work a word at a time.
  static constexpr unsigned kPeekBits = 56;
  // The next min(kPeekBits, remaining_bits()) bits, first bit in bit 0, and
  // zeros above them; available receives their number. Reads nothing past
  // the end and moves nothing.
  uint64_t peek_available(unsigned& available) const noexcept {
    const uint64_t left = remaining_bits();
    available = left < kPeekBits ? static_cast<unsigned>(left) : kPeekBits;
    if (available == 0) return 0;
    const size_t first = static_cast<size_t>(position_ >> 3);
    uint64_t word;
    if (first + 8 <= size_) {
      word = load_le64(data_ + first) >> (position_ & 7u);
    } else {
      word = peek_unchecked(available);
    }
    return available < 64 ? word & ((uint64_t{1} << available) - 1) : word;
  }
  // Moves past `count` bits the caller has already seen through
  // peek_available or count_ones, so there is nothing left to check or
  // report. Never moves past the end.
  void consume(uint64_t count) noexcept { position_ = count < remaining_bits() ? position_ + count : end_; }
  // Number of consecutive 1 bits from the position up to the first 0 bit or
  // the end; the position does not move.
  uint64_t count_ones() const noexcept {
    uint64_t n = 0;
    BitReader probe = *this;
    for (;;) {
      unsigned available = 0;
      const uint64_t word = probe.peek_available(available);
      const unsigned ones = static_cast<unsigned>(std::countr_one(word));
      // Bits above `available` are zero, so ones <= available.
      n += ones;
      if (ones < available || available == 0) return n;
      probe.position_ += available;
    }
  }

 private:
  static uint64_t load_le64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
  }

  // Reads count (0..64) bits at position_ without any check; the caller has
  // made sure that position_ + count <= end_.
  uint64_t peek_unchecked(unsigned count) const noexcept {
    const size_t first = static_cast<size_t>(position_ >> 3);
    const unsigned shift = static_cast<unsigned>(position_ & 7u);
    if (count != 0 && count + shift <= 64 && first + 8 <= size_) {
      const uint64_t word = load_le64(data_ + first) >> shift;
      return count < 64 ? word & ((uint64_t{1} << count) - 1) : word;
    }
    return peek_near_end(count);
  }
  // peek_unchecked for fields near the buffer's end or spanning nine bytes.
  uint64_t peek_near_end(unsigned count) const noexcept;

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

}  // namespace arok
