// The sync-block CRC: every processor level gives the value of a plain
// bit-at-a-time CRC over the byte stream, for every block length, any sample
// content, and whatever the int32 holds above its 24 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/carrier_crc.h"
#include "engine/carrier_reception.h"
#include "support/cpu_levels.h"

namespace arok {
namespace {

// CRC-16, polynomial 0x1021, initial 0, not reflected, complemented, one bit
// at a time over the bytes low, middle, high of each sample, bit 1 of the
// first sixteen samples taken as 0.
std::uint16_t bitwise_crc(const std::int32_t* s, std::uint32_t length) {
  std::uint16_t crc = 0;
  auto feed = [&crc](std::uint32_t byte) {
    for (int b = 7; b >= 0; --b) {
      const bool top = ((crc >> 15) & 1u) != ((byte >> b) & 1u);
      crc = static_cast<std::uint16_t>(crc << 1);
      if (top) crc ^= 0x1021u;
    }
  };
  for (std::uint32_t i = 0; i < length; ++i) {
    const std::uint32_t v = static_cast<std::uint32_t>(s[i]);
    feed((v & 0xFFu) & (i < 16 ? 0xFDu : 0xFFu));
    feed((v >> 8) & 0xFFu);
    feed((v >> 16) & 0xFFu);
  }
  return static_cast<std::uint16_t>(~crc);
}

std::uint32_t next_random(std::uint32_t& seed) {
  seed = seed * 1664525u + 1013904223u;
  return seed;
}

struct CrcCase {
  const char* name;
  std::function<std::int32_t(std::uint32_t index, std::uint32_t& seed)> sample;
};

// Lengths: every one up to a few hundred samples (all positions of the last
// sixteen-sample group and of the four-sample table step), then a few long
// ones up to the longest block.
std::vector<std::uint32_t> crc_lengths() {
  std::vector<std::uint32_t> lengths;
  for (std::uint32_t l = 1; l <= 400; ++l) lengths.push_back(l);
  for (std::uint32_t l : {511u, 512u, 513u, 767u, 1000u, 1023u, kMaxCarrierBlock}) lengths.push_back(l);
  return lengths;
}

TEST(CarrierCrc, EveryLevelMatchesTheBitwiseCrc) {
  const CrcCase cases[] = {
      {"random 24-bit",
       [](std::uint32_t, std::uint32_t& seed) { return static_cast<std::int32_t>(next_random(seed) & 0xFFFFFFu); }},
      {"random with garbage above bit 23",
       [](std::uint32_t, std::uint32_t& seed) { return static_cast<std::int32_t>(next_random(seed)); }},
      {"sign-extended 24-bit",
       [](std::uint32_t, std::uint32_t& seed) { return static_cast<std::int32_t>(next_random(seed) << 8) >> 8; }},
      {"all zero", [](std::uint32_t, std::uint32_t&) { return 0; }},
      {"all ones in 24 bits", [](std::uint32_t, std::uint32_t&) { return 0xFFFFFF; }},
      {"all ones in 32 bits", [](std::uint32_t, std::uint32_t&) { return -1; }},
      {"extremes alternating", [](std::uint32_t i, std::uint32_t&) { return (i & 1u) != 0 ? 8388607 : -8388608; }},
      {"only bit 1 set", [](std::uint32_t, std::uint32_t&) { return 2; }},
      {"one bit walking through each sample",
       [](std::uint32_t i, std::uint32_t&) { return static_cast<std::int32_t>(1u << (i % 24)); }},
  };
  const std::vector<std::uint32_t> lengths = crc_lengths();
  for (const CrcCase& c : cases) {
    SCOPED_TRACE(c.name);
    // One sample of slack in front, so that a block also starts off the
    // vector alignment.
    std::vector<std::int32_t> buffer(kMaxCarrierBlock + 1);
    std::uint32_t seed = 12345;
    for (std::uint32_t i = 0; i < buffer.size(); ++i) buffer[i] = c.sample(i == 0 ? 0 : i - 1, seed);
    for (const std::int32_t* start : {buffer.data() + 1, buffer.data()}) {
      std::vector<std::uint16_t> want(lengths.size());
      for (std::size_t n = 0; n < lengths.size(); ++n) want[n] = bitwise_crc(start, lengths[n]);
      test::for_each_cpu_level([&](CpuLevel level) {
        for (std::size_t n = 0; n < lengths.size(); ++n) {
          ASSERT_EQ(block_crc16(start, lengths[n], level), want[n])
              << "length " << lengths[n] << (start == buffer.data() ? ", shifted start" : "");
        }
      });
      for (std::size_t n = 0; n < lengths.size(); ++n)
        ASSERT_EQ(block_crc16(start, lengths[n]), want[n]) << "plain form, length " << lengths[n];
    }
  }
}

TEST(CarrierCrc, MatchesReferenceValue) {
  // Reference value computed independently for samples i * 0x010203 + 0x0F.
  std::vector<std::int32_t> s(20);
  for (std::uint32_t i = 0; i < 20; ++i) s[i] = static_cast<std::int32_t>((i * 0x010203u + 0x0Fu) & 0xFFFFFFu);
  EXPECT_EQ(block_crc16(s.data(), 20), 0xAC51u);
  test::for_each_cpu_level([&](CpuLevel level) { EXPECT_EQ(block_crc16(s.data(), 20, level), 0xAC51u); });
}

// A single flipped bit anywhere in the block changes the CRC at every level,
// except bit 1 of the first sixteen samples, which is not covered.
TEST(CarrierCrc, EveryCoveredBitCounts) {
  constexpr std::uint32_t kLength = 67;  // four whole groups and a tail
  std::vector<std::int32_t> s(kLength);
  std::uint32_t seed = 7;
  for (std::int32_t& v : s) v = static_cast<std::int32_t>(next_random(seed) & 0xFFFFFFu);
  test::for_each_cpu_level([&](CpuLevel level) {
    const std::uint16_t base = block_crc16(s.data(), kLength, level);
    for (std::uint32_t i = 0; i < kLength; ++i)
      for (std::uint32_t bit = 0; bit < 32; ++bit) {
        std::vector<std::int32_t> t = s;
        t[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(t[i]) ^ (1u << bit));
        const bool covered = bit < 24 && !(i < 16 && bit == 1);
        EXPECT_EQ(block_crc16(t.data(), kLength, level) != base, covered) << "sample " << i << " bit " << bit;
      }
  });
}

}  // namespace
}  // namespace arok
