// Least-significant-bit-first reader over a caller-owned byte buffer.
//
// Bit index p is bit (p % 8) of byte (p / 8), bit 0 being the byte's least
// significant bit. A multi-bit field is assembled in reading order: the first
// bit read becomes bit 0 of the result. Every operation reports failure as
// false and never touches memory outside [0, end).
#pragma once

#include <cstddef>
#include <cstdint>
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
    bool read_bits(unsigned count, uint32_t& out) noexcept;
    bool read_bit(uint32_t& out) noexcept { return read_bits(1, out); }
    // count 1..32, two's-complement sign extension from bit count-1.
    // Output and position untouched on failure.
    bool read_signed_bits(unsigned count, int32_t& out) noexcept;
    // Fails if fewer than count bits remain (position then unchanged).
    bool skip_bits(uint64_t count) noexcept;
    // Two-bit code then, for codes 2 and 3, count more bits: 0 -> {0,0},
    // 1 -> {1,0}, 2 -> {0, -(v+1)}, 3 -> {0, v+1}.
    bool read_prefixed_value(unsigned count, PrefixedValue& out) noexcept;
    // Groups of g bits (2..63), the last bit of each group saying "more
    // follows"; the first group holds the most significant g-1 payload bits.
    bool read_group_varint(unsigned group_width, uint64_t& out) noexcept;

    uint64_t remaining_bits() const noexcept { return end_ > position_ ? end_ - position_ : 0; }
    uint64_t position() const noexcept { return position_; }
    uint64_t end() const noexcept { return end_; }

private:
    // Reads count (0..64) bits at position_ without any check; the caller has
    // made sure that position_ + count <= end_.
    uint64_t peek_unchecked(unsigned count) const noexcept;

    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    uint64_t position_ = 0;
    uint64_t end_ = 0;
};

}  // namespace arok
