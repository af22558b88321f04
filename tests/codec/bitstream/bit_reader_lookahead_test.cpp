// The reader's look-ahead (peek_available, count_ones) against the reading
// rules taken one bit at a time, on random buffers and windows, including
// windows that end inside a byte and buffers shorter than a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/bitstream/bit_reader.h"

namespace arok {
namespace {

unsigned bit_at(const std::vector<uint8_t>& buf, uint64_t p) { return (buf[p / 8] >> (p % 8)) & 1u; }

// Bytes biased towards long runs of 1 bits, so that unary counts cross words
// and run into the end.
std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> b(size);
  for (auto& v : b) {
    const unsigned kind = rng() % 4;
    v = kind == 0 ? 0xFF : kind == 1 ? static_cast<uint8_t>(0xFF ^ (1u << (rng() % 8))) : static_cast<uint8_t>(rng());
  }
  return b;
}

TEST(BitReaderLookahead, MatchesBitByBitDefinition) {
  std::mt19937 rng(11);
  for (int round = 0; round < 4000; ++round) {
    const size_t size = rng() % 24;
    const std::vector<uint8_t> buf = random_bytes(rng, size);
    const uint64_t bits = size * 8;
    const uint64_t end = rng() % 3 == 0 ? BitReader::kToEnd : (bits == 0 ? 0 : rng() % (bits + 1));
    const uint64_t start = bits == 0 ? 0 : rng() % (bits + 1);
    BitReader r(buf, start, end);
    const uint64_t limit = r.end();
    // Walk the window with skips of varying length, checking at each stop.
    while (true) {
      const uint64_t pos = r.position();
      const uint64_t remaining = limit > pos ? limit - pos : 0;
      unsigned available = 99;
      const uint64_t word = r.peek_available(available);
      ASSERT_EQ(available, std::min<uint64_t>(remaining, BitReader::kPeekBits));
      uint64_t expected = 0;
      for (unsigned i = 0; i < available; ++i) expected |= uint64_t{bit_at(buf, pos + i)} << i;
      ASSERT_EQ(word, expected) << "pos=" << pos << " end=" << limit;
      uint64_t ones = 0;
      while (pos + ones < limit && bit_at(buf, pos + ones) == 1) ++ones;
      ASSERT_EQ(r.count_ones(), ones) << "pos=" << pos << " end=" << limit;
      EXPECT_EQ(r.position(), pos);  // look-ahead moves nothing
      if (remaining == 0) break;
      ASSERT_TRUE(r.skip_bits(1 + rng() % std::min<uint64_t>(remaining, 13)));
    }
  }
}

}  // namespace
}  // namespace arok
