/*
 * Checks BitWriter by reading its output back with BitReader, by comparing exact bytes for the
 * least-significant-bit-first layout, and by probing its error handling. An invalid request fails,
 * records a message and leaves the position alone, and the writer then refuses even a valid later
 * write. Group varints are checked in minimal and padded forms, and append is compared with
 * writing the same fields directly at every bit offset within a byte.
 */
#include "encode/bitstream/bit_writer.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "codec/bitstream/bit_reader.h"

namespace arok {
namespace {

// Random mixes of every field kind written then read back in order.
TEST(BitWriter, RoundTripsEveryFieldKindThroughTheReader) {
  std::mt19937_64 rng(99);
  struct Field {
    int kind;
    unsigned width;
    uint64_t u;
    int64_t s;
  };
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<Field> fields;
    BitWriter w;
    for (int i = 0; i < 40; ++i) {
      Field f{static_cast<int>(rng() % 4), 0, 0, 0};
      if (f.kind == 0) {
        f.width = rng() % 33;
        // Takes the top width bits of the draw; width 0 is handled apart because shifting a 64-bit
        // value by 64 is undefined.
        f.u = f.width == 0 ? 0 : rng() >> (64 - f.width);
        ASSERT_TRUE(w.write_bits(f.u, f.width));
      } else if (f.kind == 1) {
        f.width = 1 + rng() % 32;
        // The arithmetic shift leaves a value in the signed range of width bits, -2^(w-1) to
        // 2^(w-1) - 1.
        f.s = static_cast<int64_t>(rng()) >> (64 - f.width);
        ASSERT_TRUE(w.write_signed_bits(f.s, f.width));
      } else if (f.kind == 2) {
        f.width = 10;
        // Values -1024 to 1024, the range width 10 accepts; 1025 and -1025 are refused in the
        // failure test below.
        f.s = static_cast<int64_t>(rng() % 2049) - 1024;
        ASSERT_TRUE(w.write_prefixed_int(f.s, f.width));
      } else {
        f.width = 2 + rng() % 62;
        // Shifting by a random amount spreads the values over all magnitudes, zero included.
        f.u = rng() >> (rng() % 64);
        ASSERT_TRUE(w.write_group_varint(f.u, f.width));
      }
      fields.push_back(f);
    }
    ASSERT_TRUE(w.ok());
    // Bounding the reader at bit_position ignores the fill of the last partial byte, so the final
    // remaining_bits check is exact.
    BitReader r(w.bytes(), 0, w.bit_position());
    for (const Field& f : fields) {
      if (f.kind == 0) {
        uint32_t v;
        ASSERT_TRUE(r.read_bits(f.width, v));
        ASSERT_EQ(v, f.u);
      } else if (f.kind == 1) {
        int32_t v;
        ASSERT_TRUE(r.read_signed_bits(f.width, v));
        ASSERT_EQ(v, f.s);
      } else if (f.kind == 2) {
        PrefixedValue v;
        ASSERT_TRUE(r.read_prefixed_value(f.width, v));
        // Integers come back as {0, value}, never in the {1, ...} form.
        ASSERT_EQ(v, (PrefixedValue{0, static_cast<int32_t>(f.s)}));
      } else {
        uint64_t v;
        ASSERT_TRUE(r.read_group_varint(f.width, v));
        ASSERT_EQ(v, f.u);
      }
    }
    EXPECT_EQ(r.remaining_bits(), 0u);
  }
}

TEST(BitWriter, LayoutIsLeastSignificantBitFirst) {
  BitWriter w;
  w.write_bits(5, 3);
  w.write_bits(22, 5);
  w.write_bits(0xCDA, 12);
  ASSERT_TRUE(w.ok());
  // 5 in three bits and 22 in five fill 0xB5; the twelve bits of 0xCDA put 0xDA in the second byte
  // and 0xC in the low nibble of the third.
  EXPECT_EQ(w.bytes(), (std::vector<uint8_t>{0xB5, 0xDA, 0x0C}));
  EXPECT_EQ(w.bit_position(), 20u);
  w.pad_to_byte();
  EXPECT_EQ(w.bit_position(), 24u);
  // Overwrites five bits from bit 3 with zero and keeps the low bits 101, so 0xB5 becomes 0x05.
  ASSERT_TRUE(w.patch_bits(3, 0, 5));
  EXPECT_EQ(w.bytes()[0], 0x05);
}

TEST(BitWriter, InvalidRequestsFailAndStick) {
  struct Case {
    const char* name;
    bool (*op)(BitWriter&);
  };
  const Case cases[] = {
      {"value wider than field", [](BitWriter& w) { return w.write_bits(8, 3); }},
      {"field wider than 64", [](BitWriter& w) { return w.write_bits(0, 65); }},
      {"signed out of range", [](BitWriter& w) { return w.write_signed_bits(4, 3); }},
      {"signed width 0", [](BitWriter& w) { return w.write_signed_bits(0, 0); }},
      {"prefixed too large", [](BitWriter& w) { return w.write_prefixed_int(1025, 10); }},
      {"prefixed too small", [](BitWriter& w) { return w.write_prefixed_int(-1025, 10); }},
      {"marker with value",
       [](BitWriter& w) {
         return w.write_prefixed_value({1, 3}, 10);
       }},
      {"group width 1", [](BitWriter& w) { return w.write_group_varint(0, 1); }},
      {"patch past end", [](BitWriter& w) { return w.patch_bits(0, 0, 9); }},
  };
  for (const Case& c : cases) {
    BitWriter w;
    // Eight valid bits come first, so the checks can show that the failed call added none.
    w.write_bits(0xAB, 8);
    EXPECT_FALSE(c.op(w)) << c.name;
    EXPECT_FALSE(w.ok()) << c.name;
    EXPECT_FALSE(w.error().empty()) << c.name;
    EXPECT_EQ(w.bit_position(), 8u) << c.name;
    // Once the writer has failed, even a valid one-bit write is refused.
    EXPECT_FALSE(w.write_bits(0, 1)) << c.name;  // sticky
  }
}

TEST(BitWriter, GroupVarintMinimalAndPaddedForms) {
  BitWriter w;
  // 44 needs two 4-bit groups (payloads 5 and 4), so eight bits, while 0 still takes one group.
  w.write_group_varint(44, 4);
  EXPECT_EQ(w.bit_position(), 8u);
  w.write_group_varint(0, 4);
  EXPECT_EQ(w.bit_position(), 12u);
  // The third argument asks for three groups, so 12 bits, and the reader still decodes 3.
  w.write_group_varint(3, 4, 3);  // two leading zero groups
  EXPECT_EQ(w.bit_position(), 24u);
  // Width 2 carries one payload bit per group, so 64 ones take 128 bits.
  w.write_group_varint(~uint64_t{0}, 2);  // 64 one-bit groups
  ASSERT_TRUE(w.ok());
  BitReader r(w.bytes());
  uint64_t v;
  ASSERT_TRUE(r.read_group_varint(4, v));
  EXPECT_EQ(v, 44u);
  ASSERT_TRUE(r.read_group_varint(4, v));
  EXPECT_EQ(v, 0u);
  ASSERT_TRUE(r.read_group_varint(4, v));
  EXPECT_EQ(v, 3u);
  ASSERT_TRUE(r.read_group_varint(2, v));
  EXPECT_EQ(v, ~uint64_t{0});
}

}  // namespace
}  // namespace arok

namespace arok {
namespace {

TEST(BitWriter, AppendMatchesWritingInPlace) {
  // Leads of 0 to 8 bits put the appended part at every offset within a byte, and also after one
  // whole byte.
  for (unsigned lead = 0; lead < 9; ++lead) {
    BitWriter part;
    part.write_bits(0x1ABC, 13);
    part.write_bits(0xFFFFFFFFFull, 36);
    BitWriter direct;
    BitWriter joined;
    // The mask keeps 5 within lead bits, so lead 0 writes nothing and lead 2 writes 1.
    direct.write_bits(5 & ((1u << lead) - 1), lead);
    joined.write_bits(5 & ((1u << lead) - 1), lead);
    direct.write_bits(0x1ABC, 13);
    direct.write_bits(0xFFFFFFFFFull, 36);
    ASSERT_TRUE(joined.append(part));
    EXPECT_EQ(joined.bytes(), direct.bytes()) << lead;
    EXPECT_EQ(joined.bit_position(), direct.bit_position()) << lead;
  }
}

}  // namespace
}  // namespace arok
