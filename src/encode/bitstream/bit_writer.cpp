/*
 * Implements the least-significant-bit-first writer. Every field goes through write_bits, which
 * appends a zeroed byte at each byte boundary and ORs the field's bits into the current last byte.
 * Signed, prefixed and group-varint encodings turn their value into an unsigned field before
 * calling write_bits. Any failure goes through fail, which latches ok_ to false so that every
 * later call returns false at once. patch_bits rewrites bits that were already written, in place.
 */
#include "encode/bitstream/bit_writer.h"

#include <algorithm>
#include <cstdint>

namespace arok {

// Only the first reason is kept, because later failures are usually knock-on effects. The method
// always returns false so callers can write `return fail(...)`.
bool BitWriter::fail(const char* why) {
  if (ok_) {
    ok_ = false;
    error_ = why;
  }
  return false;
}

bool BitWriter::write_bits(uint64_t value, unsigned count) {
  if (!ok_) return false;
  if (count > 64) return fail("bit writer: field wider than 64 bits");
  // A width of 64 skips this check, because shifting a 64-bit value by 64 is undefined.
  if (count < 64 && (value >> count) != 0) return fail("bit writer: value does not fit its field");
  unsigned done = 0;
  while (done < count) {
    // Example: with 3 bits already written, offset is 3 and take is at most 5. A 10-bit field puts
    // its low 5 bits into bits 3..7 of the current byte, and its next 5 bits into a new byte.
    const unsigned offset = static_cast<unsigned>(bit_count_ & 7u);
    if (offset == 0) bytes_.push_back(0);
    const unsigned take = std::min(8u - offset, count - done);
    const uint64_t chunk = (value >> done) & ((uint64_t{1} << take) - 1);
    bytes_.back() = static_cast<uint8_t>(bytes_.back() | (chunk << offset));
    done += take;
    bit_count_ += take;
  }
  return true;
}

bool BitWriter::write_signed_bits(int64_t value, unsigned count) {
  if (!ok_) return false;
  if (count < 1 || count > 32) return fail("bit writer: signed field width outside 1..32");
  // Example: count 4 gives half = 8, so the range is -8..7. The value -3 is masked to 4 bits and
  // written as 13.
  const int64_t half = int64_t{1} << (count - 1);
  if (value < -half || value >= half) return fail("bit writer: signed value does not fit its field");
  const uint64_t mask = (uint64_t{1} << count) - 1;
  return write_bits(static_cast<uint64_t>(value) & mask, count);
}

bool BitWriter::write_prefixed_value(const PrefixedValue& v, unsigned count) {
  if (!ok_) return false;
  // The marker is the 2-bit code 1, so bit 0 is written as 1 and bit 1 as 0.
  if (v.kind == 1) {
    if (v.value != 0) return fail("bit writer: prefixed marker with a value");
    return write_bits(1, 2);
  }
  if (v.kind != 0) return fail("bit writer: prefixed kind outside 0..1");
  return write_prefixed_int(v.value, count);
}

bool BitWriter::write_prefixed_int(int64_t value, unsigned count) {
  if (!ok_) return false;
  if (count > 32) return fail("bit writer: prefixed width above 32");
  // Zero takes only the 2-bit code 0, with no magnitude field after it.
  if (value == 0) return write_bits(0, 2);
  // The reader yields a signed 32-bit value.
  if (value < INT32_MIN || value > INT32_MAX) return fail("bit writer: prefixed value outside 32 bits");
  // Codes 2 and 3 carry magnitude - 1 in count bits.
  const uint64_t magnitude_minus_one = value < 0 ? static_cast<uint64_t>(-(value + 1))
                                                 : static_cast<uint64_t>(value - 1);
  // Example: -5 with count 3 gives magnitude_minus_one = 4, which fits in 3 bits, so code 2 is
  // written followed by 4. With count 0, only -1 and 1 fit.
  if ((magnitude_minus_one >> count) != 0) return fail("bit writer: prefixed value too large");
  if (!write_bits(value < 0 ? 2u : 3u, 2)) return false;
  return write_bits(magnitude_minus_one, count);
}

// Each group holds group_width - 1 payload bits, plus a top bit that is set when more groups
// follow. Groups are written most significant first. Example: width 3 and value 5 give two groups,
// written as 5 (payload 1 with the continuation bit) and then 1.
bool BitWriter::write_group_varint(uint64_t value, unsigned group_width, unsigned min_groups) {
  if (!ok_) return false;
  if (group_width < 2 || group_width > 63) return fail("bit writer: group width outside 2..63");
  const unsigned payload_bits = group_width - 1;
  unsigned groups = 1;
  while (groups * payload_bits < 64 && (value >> (groups * payload_bits)) != 0) ++groups;
  if (groups < min_groups) groups = min_groups;
  const uint64_t mask = (uint64_t{1} << payload_bits) - 1;
  for (unsigned i = groups; i-- > 0;) {
    const uint64_t shift = uint64_t{i} * payload_bits;
    // A shift of 64 bits or more occurs only when min_groups pads past the value's width; such
    // leading groups are zero.
    const uint64_t payload = shift >= 64 ? 0 : (value >> shift) & mask;
    const uint64_t more = i > 0 ? 1u : 0u;
    if (!write_bits(payload | (more << payload_bits), group_width)) return false;
  }
  return true;
}

// If the bit count is already on a byte boundary, nothing changes.
void BitWriter::pad_to_byte() {
  // Bytes are appended zeroed, so padding only moves the bit count.
  bit_count_ = static_cast<uint64_t>(bytes_.size()) * 8u;
}

bool BitWriter::write_bytes(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes)
    if (!write_bits(b, 8)) return false;
  // An empty vector leaves the writer untouched and just reports its state.
  return ok_;
}

bool BitWriter::append(const BitWriter& other) {
  if (!ok_) return false;
  if (!other.ok_) return fail("bit writer: appended writer has failed");
  uint64_t left = other.bit_count_;
  size_t i = 0;
  // The other writer's whole bytes are copied first, then only the valid low bits of its partial
  // last byte. A failed write_bits is caught through ok_ at the end.
  while (left >= 8) {
    write_bits(other.bytes_[i++], 8);
    left -= 8;
  }
  if (left > 0) write_bits(other.bytes_[i] & ((1u << left) - 1), static_cast<unsigned>(left));
  return ok_;
}

bool BitWriter::patch_bits(uint64_t bit_position, uint64_t value, unsigned count) {
  if (!ok_) return false;
  if (count > 64) return fail("bit writer: field wider than 64 bits");
  if (count < 64 && (value >> count) != 0) return fail("bit writer: value does not fit its field");
  // The check is written as a subtraction so that bit_position + count cannot overflow.
  if (bit_position > bit_count_ || count > bit_count_ - bit_position)
    return fail("bit writer: patch outside the written bits");
  for (unsigned i = 0; i < count; ++i) {
    const uint64_t p = bit_position + i;
    // p & 7 selects the bit within byte p >> 3, which matches the LSB-first layout.
    const uint8_t bit = static_cast<uint8_t>(1u << (p & 7u));
    if ((value >> i) & 1u) bytes_[p >> 3] = static_cast<uint8_t>(bytes_[p >> 3] | bit);
    else bytes_[p >> 3] = static_cast<uint8_t>(bytes_[p >> 3] & ~bit);
  }
  return true;
}

}  // namespace arok
