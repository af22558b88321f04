// Least-significant-bit-first writer, the mirror of BitReader: the first bit
// written lands in bit 0 of byte 0, a field's bit 0 is written first.
//
// Any invalid request (a value that does not fit its field, a bad width)
// makes the writer fail: the call returns false, nothing is written, and
// ok() stays false for the rest of the writer's life, so an encoder may write
// a whole structure and check once at the end.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "codec/bitstream/bit_reader.h"

namespace arok {

class BitWriter {
 public:
  BitWriter() = default;

  // count 0..64; value must fit in count bits.
  bool write_bits(uint64_t value, unsigned count);
  bool write_bit(bool bit) { return write_bits(bit ? 1u : 0u, 1); }
  // count 1..32; value must lie in [-2^(count-1), 2^(count-1)).
  bool write_signed_bits(int64_t value, unsigned count);
  // The inverse of BitReader::read_prefixed_value with the same count:
  // kind 1 (marker), or kind 0 with a value whose magnitude - 1 fits in
  // count bits (zero has its own code).
  bool write_prefixed_value(const PrefixedValue& v, unsigned count);
  bool write_prefixed_int(int64_t value, unsigned count);
  bool write_prefixed_marker() { return write_prefixed_value(PrefixedValue{1, 0}, 10); }
  // The inverse of BitReader::read_group_varint, with the least number of
  // groups, or at least min_groups (leading groups then carry zeros).
  bool write_group_varint(uint64_t value, unsigned group_width, unsigned min_groups = 1);
  // Zero bits up to the next byte boundary.
  void pad_to_byte();
  // Whole bytes, copied.
  bool write_bytes(const std::vector<uint8_t>& bytes);
  // Appends every bit of another writer (which must itself be ok).
  bool append(const BitWriter& other);

  // Overwrites count bits (0..64) at an earlier bit position, for fields
  // whose value is known only after what follows them has been written.
  bool patch_bits(uint64_t bit_position, uint64_t value, unsigned count);

  uint64_t bit_position() const { return bit_count_; }
  bool ok() const { return ok_; }
  // Why the writer failed (empty while ok()).
  const std::string& error() const { return error_; }
  // The bytes written so far; a partial last byte is zero-padded.
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  std::vector<uint8_t> take_bytes() { return std::move(bytes_); }

 private:
  bool fail(const char* why);

  std::vector<uint8_t> bytes_;
  uint64_t bit_count_ = 0;
  bool ok_ = true;
  std::string error_;
};

}  // namespace arok
