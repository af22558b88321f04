/*
 * Checks the word-at-a-time BitReader against hand-worked examples and against ReferenceReader, a
 * literal bit-by-bit reading of the same window. Bits are taken least significant first within
 * each byte, and the first bit read becomes bit 0 of the result. The tests pin the failure rule: a
 * failed fixed-width read leaves its output untouched, and a failed read_bits also leaves the
 * position, while a failed group varint leaves the position open. Buffers for the structured reads
 * come from BitWriter through from_bits, so writer and reader must share one bit layout.
 */
#include "codec/bitstream/bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "encode/bitstream/bit_writer.h"

namespace arok {
namespace {

// The reading rules taken literally, one bit at a time, as the yardstick for
// the word-at-a-time reader.
struct ReferenceReader {
  // Held by reference, so the buffer must outlive the reference reader.
  const std::vector<uint8_t>& buf;
  uint64_t pos;
  // Bit index one past the last readable bit.
  uint64_t end;

  // Zero rather than wrapping once pos has reached or passed end.
  uint64_t remaining() const { return end > pos ? end - pos : 0; }
  // Fails without moving when fewer than count bits remain; otherwise stream bit p is bit p % 8 of
  // byte p / 8 and lands at bit i of the result, so reading 3 bits of 0xB5 gives 1, 0, 1, which is
  // 5.
  bool bits(unsigned count, uint64_t& out) {
    if (count > remaining()) return false;
    uint64_t r = 0;
    for (unsigned i = 0; i < count; ++i) {
      const uint64_t p = pos + i;
      r |= static_cast<uint64_t>((buf[p / 8] >> (p % 8)) & 1u) << i;
    }
    pos += count;
    out = r;
    return true;
  }
};

// 0xB5 is 10110101: its low three bits give 5 and the next five (10110) give 22, which uses up the
// byte.
TEST(BitReader, DocumentedExamples) {
  const std::vector<uint8_t> b5{0xB5};
  BitReader r(b5);
  uint32_t v = 99;
  ASSERT_TRUE(r.read_bits(3, v));
  EXPECT_EQ(v, 5u);
  ASSERT_TRUE(r.read_bits(5, v));
  EXPECT_EQ(v, 22u);
  // count 0 at the very end succeeds with 0; 33 always fails.
  v = 7;
  // A zero-width read at the very end succeeds and still writes 0 to the output.
  EXPECT_TRUE(r.read_bits(0, v));
  EXPECT_EQ(v, 0u);
  EXPECT_EQ(r.remaining_bits(), 0u);

  const std::vector<uint8_t> abcd{0xAB, 0xCD};
  // Starting at bit 4 skips the low nibble of 0xAB, so the twelve bits are A from the first byte
  // followed by CD from the second, giving 0xCDA.
  BitReader r2(abcd, 4, BitReader::kToEnd);
  ASSERT_TRUE(r2.read_bits(12, v));
  EXPECT_EQ(v, 0xCDAu);

  const std::vector<uint8_t> big(10, 0xFF);
  BitReader r3(big);
  v = 5;
  // Width 33 fails although 80 bits remain, and neither the output nor the position moves.
  EXPECT_FALSE(r3.read_bits(33, v));
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(r3.position(), 0u);
}

TEST(BitReader, ConstructionClampsStartAndEnd) {
  const std::vector<uint8_t> ten(10, 0);
  // A start past the end is pulled back to the end, so the reader is empty at position 40.
  BitReader empty(ten, 100, 40);
  EXPECT_EQ(empty.remaining_bits(), 0u);
  EXPECT_EQ(empty.position(), 40u);
  uint32_t v;
  EXPECT_FALSE(empty.read_bit(v));

  BitReader all(ten, 0, BitReader::kToEnd);
  EXPECT_EQ(all.end(), 80u);
  // An end beyond the buffer clamps to its 80 bits, leaving 80 - 3 = 77.
  BitReader clamped(ten, 3, 1000);
  EXPECT_EQ(clamped.end(), 80u);
  EXPECT_EQ(clamped.remaining_bits(), 77u);
  BitReader whole(ten);
  EXPECT_EQ(whole.end(), 80u);
  EXPECT_EQ(whole.position(), 0u);

  const std::vector<uint8_t> none;
  BitReader nothing(none);
  EXPECT_EQ(nothing.remaining_bits(), 0u);
  // An empty buffer still accepts a zero-width read but not a single bit.
  EXPECT_TRUE(nothing.read_bits(0, v));
  EXPECT_FALSE(nothing.read_bit(v));
}

// Random fields of every width at every alignment, with readers whose end
// lies inside a byte, compared against the bit-by-bit reading; every call
// near the end exercises the failure rule (output and position untouched).
TEST(BitReader, MatchesBitByBitReferenceIncludingFailuresAtTheEnd) {
  std::mt19937 rng(12345);
  for (int trial = 0; trial < 300; ++trial) {
    // At least one byte, so total is at least 8 and the modulus below is never zero.
    std::vector<uint8_t> buf(1 + rng() % 24);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    const uint64_t total = buf.size() * 8;
    // The end falls 0 to 12 bits short of the buffer, often inside a byte, and the start lies
    // anywhere up to it.
    const uint64_t end = total - rng() % std::min<uint64_t>(total, 13);
    const uint64_t start = rng() % (end + 1);
    BitReader r(buf, start, end);
    ReferenceReader ref{buf, start, end};
    while (true) {
      ASSERT_EQ(r.position(), ref.pos);
      ASSERT_EQ(r.remaining_bits(), ref.remaining());
      const unsigned op = rng() % 4;
      const unsigned count = rng() % 34;  // includes the invalid 33
      if (op == 0) {
        // Sentinel that must survive a failed read.
        uint32_t got = 0xDEADBEEF;
        uint64_t want = 0;
        const uint64_t before = ref.pos;
        // The short-circuit keeps a 33-bit request away from the reference, which would accept it.
        const bool ok_ref = count <= 32 && ref.bits(count, want);
        ASSERT_EQ(r.read_bits(count, got), ok_ref) << count;
        if (ok_ref) {
          ASSERT_EQ(got, want);
        } else {
          ASSERT_EQ(got, 0xDEADBEEFu);
          ASSERT_EQ(r.position(), before);
        }
      } else if (op == 1) {
        int32_t got = 0x1234;
        uint64_t want = 0;
        // Signed reads need at least one bit, since the top bit is the sign.
        const bool ok_ref = count >= 1 && count <= 32 && ref.bits(count, want);
        ASSERT_EQ(r.read_signed_bits(count, got), ok_ref);
        if (ok_ref) {
          int64_t s = static_cast<int64_t>(want);
          // Sign extension by hand: with count 3 and raw 101 (5) the top bit is set, so 5 - 8 =
          // -3.
          if (want >> (count - 1)) s -= int64_t{1} << count;
          ASSERT_EQ(got, s);
        } else {
          ASSERT_EQ(got, 0x1234);
        }
      } else if (op == 2) {
        const uint64_t n = rng() % 20;
        // After a failed skip the loop stops, so nothing later depends on where the reader was
        // left.
        const bool ok_ref = n <= ref.remaining();
        ASSERT_EQ(r.skip_bits(n), ok_ref);
        if (ok_ref) ref.pos += n;
        else break;
      } else {
        const unsigned g = 2 + rng() % 62;
        uint64_t got = 0;
        // Reference: groups read bit by bit.
        uint64_t want = 0;
        bool ok_ref = true;
        while (true) {
          uint64_t group = 0;
          if (!ref.bits(g, group)) {
            ok_ref = false;
            break;
          }
          // Each group gives its low g - 1 bits to the value, earlier groups more significant, and
          // its top bit says whether another group follows.
          want = (want << (g - 1)) | (group & ((uint64_t{1} << (g - 1)) - 1));
          if (((group >> (g - 1)) & 1u) == 0) break;
        }
        ASSERT_EQ(r.read_group_varint(g, got), ok_ref);
        if (ok_ref) ASSERT_EQ(got, want);
        else break;  // the position after a failed varint is unspecified
      }
      // At the end the loop keeps going three times in four, so calls that must fail at the end
      // are tried repeatedly.
      if (ref.remaining() == 0 && rng() % 4 == 0) break;
    }
  }
}

TEST(BitReader, SignedExtension) {
  struct Case {
    std::vector<uint8_t> bytes;
    unsigned count;
    int32_t want;
  };
  // {0x04} read as 3 bits is 100, so the sign bit alone gives -4.
  const Case cases[] = {
      {{0x01}, 1, -1},
      {{0x00}, 1, 0},
      {{0x07}, 3, -1},
      {{0x04}, 3, -4},
      {{0x03}, 3, 3},
      {{0x00, 0x80}, 16, -32768},
      {{0xFF, 0xFF, 0xFF, 0x7F}, 32, INT32_MAX},
      {{0x00, 0x00, 0x00, 0x80}, 32, INT32_MIN},
  };
  for (const Case& c : cases) {
    BitReader r(c.bytes);
    int32_t v = 0;
    ASSERT_TRUE(r.read_signed_bits(c.count, v));
    EXPECT_EQ(v, c.want) << c.count;
  }
  const std::vector<uint8_t> one{0xFF};
  BitReader r(one);
  int32_t v = 3;
  // Widths 0 and 33 both fail, leaving the value and the position as they were.
  EXPECT_FALSE(r.read_signed_bits(0, v));
  EXPECT_FALSE(r.read_signed_bits(33, v));
  EXPECT_EQ(v, 3);
  EXPECT_EQ(r.position(), 0u);
}

// Builds a buffer from bits given in reading order.
std::vector<uint8_t> from_bits(std::initializer_list<int> bits) {
  // Bits go in reading order, so the first element becomes bit 0 of the first byte.
  BitWriter w;
  for (int b : bits) w.write_bit(b != 0);
  return w.bytes();
}

TEST(BitReader, PrefixedValues) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t end;
    bool ok;
    PrefixedValue want;
    uint64_t consumed;
  };
  // The 2-bit code is read low bit first: 0 gives {0, 0}, 1 gives {1, 0} with nothing after it, 3
  // gives 1 plus the next ten bits and 2 gives minus one minus them; bits 1, 1 then 1, 0, 1 give 1
  // + 5 = 6, and code 2 with ten ones gives -1 - 1023 = -1024.
  const Case cases[] = {
      {from_bits({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 12, true, {0, 1}, 12},
      {from_bits({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 12, true, {0, -1}, 12},
      {from_bits({0, 0}), 2, true, {0, 0}, 2},
      {from_bits({1, 0, 1, 1}), 4, true, {1, 0}, 2},
      {from_bits({1, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0}), 12, true, {0, 6}, 12},
      {from_bits({0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}), 12, true, {0, -1024}, 12},
      {from_bits({1}), 1, false, {}, 0},
      // Code 3 with only nine of its ten bits: fails, the prefix consumed.
      {from_bits({1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 11, false, {}, 2},
  };
  for (const Case& c : cases) {
    BitReader r(c.bytes, 0, c.end);
    PrefixedValue v{7, 7};
    ASSERT_EQ(r.read_prefixed_value(10, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.want);
    }
    // The position is checked even on failure: a lone bit leaves it at 0, while a short value
    // after code 3 leaves the two prefix bits consumed.
    EXPECT_EQ(r.position(), c.consumed);
  }
}

TEST(BitReader, GroupVarint) {
  // Groups 1011 then 0010 in reading order: 13 (continue), 4 (stop).
  const auto bytes = from_bits({1, 0, 1, 1, 0, 0, 1, 0});
  BitReader r(bytes);
  uint64_t v = 0;
  // The payloads are the low three bits, 5 then 4, so the value is 5 x 8 + 4 = 44.
  ASSERT_TRUE(r.read_group_varint(4, v));
  EXPECT_EQ(v, 44u);
  EXPECT_EQ(r.position(), 8u);

  BitReader bad(bytes);
  // A group must leave room for one payload bit and stay below 64 bits, so widths 1 and 64 both
  // fail.
  EXPECT_FALSE(bad.read_group_varint(1, v));
  EXPECT_FALSE(bad.read_group_varint(64, v));
  // Continuation bit set on the last available group.
  const auto cut = from_bits({1, 0, 1, 1});
  BitReader trunc(cut, 0, 4);
  EXPECT_FALSE(trunc.read_group_varint(4, v));
}

}  // namespace
}  // namespace arok
