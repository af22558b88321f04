// The word-at-a-time value reads (read_ldc_value, read_ldc_values,
// read_unary_ones) against the code definitions read one bit at a time, on
// random streams: values, results and the position after every read, also
// when a code runs into the end of the window or the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/ldc/ldc_decoder.h"

namespace arok {
namespace {

// The value codes literally, bit by bit.
struct SerialReader {
  const std::vector<std::uint8_t>& buf;
  std::uint64_t pos;
  std::uint64_t end;

  std::uint64_t remaining() const { return end > pos ? end - pos : 0; }
  bool bits(std::uint64_t count, std::uint64_t& out) {
    // A read that does not fit fails without moving pos, so the position checks see no partial
    // consumption from this helper.
    if (count > remaining()) return false;
    std::uint64_t v = 0;
    // Bits are taken least significant first within each byte, and the first bit read lands in bit
    // 0 of the result: 3 bits at pos 6 of bytes 0x80, 0x01 read 0, 1, 1 and give 6.
    for (std::uint64_t i = 0; i < count; ++i) v |= std::uint64_t{(buf[(pos + i) / 8] >> ((pos + i) % 8)) & 1u} << i;
    pos += count;
    out = v;
    return true;
  }
  // Counts 1 bits up to the first 0 or the window end and leaves that 0 unread; the ones stay
  // consumed even if the caller fails afterwards.
  std::uint64_t unary() {
    std::uint64_t n = 0;
    while (pos < end && ((buf[pos / 8] >> (pos % 8)) & 1u) == 1) {
      ++pos;
      ++n;
    }
    return n;
  }
  bool value(const EntropyParams& p, std::uint32_t& out) {
    std::uint64_t v = 0;
    switch (p.t) {
      case 0:
        // Type 0 is a plain w-bit field; w of 0 reads nothing and yields 0, and widths over 32
        // fail.
        if (p.w == 0) {
          out = 0;
          return true;
        }
        if (p.w > 32 || !bits(p.w, v)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
      case 1: {
        std::uint64_t a = 0, b = 0;
        if (!bits(1, a)) return false;
        // Type 1 codes 0 as one 0 bit, and 1 or 2 as a 1 bit followed by one more bit: bits 1, 1
        // give 2.
        if (a == 0) {
          out = 0;
          return true;
        }
        if (!bits(1, b)) return false;
        out = static_cast<std::uint32_t>(1 + b);
        return true;
      }
      case 2: {
        const std::uint64_t q = unary();
        // Type 2 is q ones, a 0 stop bit, then g low bits, giving (q << g) | v; with g = 2, bits
        // 1, 1, 0 and low bits 3 give 11. q is rejected when the shifted value would need more
        // than 32 bits.
        if (p.g > 31 || q > (0xFFFFFFFFull >> p.g)) return false;
        // The stop bit and all g bits must fit before anything else is read; otherwise the failure
        // leaves pos just after the ones.
        if (remaining() < std::uint64_t{p.g} + 1) return false;
        std::uint64_t stop = 0;
        if (!bits(1, stop) || stop != 0 || !bits(p.g, v)) return false;
        out = static_cast<std::uint32_t>((q << p.g) | v);
        return true;
      }
      case 3: {
        const std::uint64_t q = unary();
        if (p.g > 32 || q > 32 - p.g) return false;
        const std::uint64_t d = p.g + q;
        if (remaining() < d + 1) return false;
        std::uint64_t stop = 0;
        if (!bits(1, stop) || stop != 0 || !bits(d, v)) return false;
        // Type 3: q ones pick a range starting at (2^q - 1) << g, and g + q bits give the offset
        // into it; g = 1, q = 2 starts at 6 and reads 3 bits, so the values are 6..13.
        const std::uint64_t value = (((std::uint64_t{1} << q) - 1) << p.g) + v;
        if (value > 0xFFFFFFFFull) return false;
        out = static_cast<std::uint32_t>(value);
        return true;
      }
      default: return false;
    }
  }
};

// Streams whose 1-runs and 0-runs vary from a bit to several words.
std::vector<std::uint8_t> random_stream(std::mt19937& rng, std::size_t size) {
  std::vector<std::uint8_t> b(size);
  // ones_bias of 0..3 sets how many of the eight byte kinds are forced to 0xFF, so some streams
  // have unary runs spanning words and others have almost none; kind 7 always gives a zero byte.
  const unsigned ones_bias = rng() % 4;
  for (auto& v : b) {
    const unsigned kind = rng() % 8;
    v = kind < ones_bias ? 0xFF : kind == 7 ? 0x00 : static_cast<std::uint8_t>(rng());
  }
  return b;
}

EntropyParams random_params(std::mt19937& rng) {
  EntropyParams p;
  // About one in nine sets gets a type of 4..6, which SerialReader rejects; widths up to 40 appear
  // now and then to reach the over-32 rejection.
  p.t = rng() % 9 == 0 ? 4 + rng() % 3 : rng() % 4;
  if (p.t == 0) p.w = rng() % 5 == 0 ? 0 : 1 + rng() % (rng() % 10 == 0 ? 40 : 32);
  // Stream parameters are 0..15; wider ones exercise the callers' guards.
  if (p.t == 2 || p.t == 3) p.g = rng() % 10 == 0 ? 16 + rng() % 24 : rng() % 16;
  return p;
}

struct Window {
  std::vector<std::uint8_t> buf;
  std::uint64_t start;
  std::uint64_t end;
};

Window random_window(std::mt19937& rng) {
  Window w;
  w.buf = random_stream(rng, rng() % 3 == 0 ? rng() % 12 : 8 + rng() % 300);
  const std::uint64_t bits = w.buf.size() * 8;
  // Start stays within the first quarter of the bits, so most windows leave room for many reads.
  w.start = bits == 0 ? 0 : rng() % (bits / 4 + 1);
  // Ends inside the buffer, at its end, and at the last byte's bits.
  const unsigned kind = rng() % 3;
  w.end = kind == 0 ? bits : kind == 1 || bits == 0 ? BitReader::kToEnd : w.start + rng() % (bits - w.start + 1);
  // The end-of-buffer marker is turned into the bit length here, so SerialReader, which needs a
  // concrete end, and BitReader share the same bound.
  if (w.end != BitReader::kToEnd) w.end = std::min<std::uint64_t>(w.end, bits);
  else w.end = bits;
  return w;
}

TEST(LdcValueFastPath, SingleValuesMatchTheSerialDefinition) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 6000; ++round) {
    const Window w = random_window(rng);
    BitReader fast(w.buf, w.start, w.end);
    SerialReader ref{w.buf, w.start, w.end};
    // A run of reads with changing parameters until one fails.
    for (int k = 0; k < 400; ++k) {
      const EntropyParams p = random_params(rng);
      // The sentinel shows whether a read wrote its output; values are only compared after a
      // successful read.
      std::uint32_t got = 0xDEADBEEF, want = 0xDEADBEEF;
      const bool ok_fast = ldc::read_ldc_value(fast, p, got);
      const bool ok_ref = ref.value(p, want);
      ASSERT_EQ(ok_fast, ok_ref) << "t=" << p.t << " w=" << p.w << " g=" << p.g << " round " << round;
      // Position is compared even after a failed read, because a failing code may already have
      // consumed its unary ones.
      ASSERT_EQ(fast.position(), ref.pos) << "t=" << p.t << " g=" << p.g << " round " << round;
      if (!ok_ref) break;
      ASSERT_EQ(got, want) << "t=" << p.t << " w=" << p.w << " g=" << p.g << " round " << round;
    }
  }
}

TEST(LdcValueFastPath, UnaryCountsMatchTheSerialDefinition) {
  std::mt19937 rng(77);
  for (int round = 0; round < 3000; ++round) {
    const Window w = random_window(rng);
    BitReader fast(w.buf, w.start, w.end);
    SerialReader ref{w.buf, w.start, w.end};
    while (true) {
      // Each pass compares one run count, then steps both readers over the stopping 0; the loop
      // ends only after the count at an exhausted window has also been compared, and that count
      // must be 0.
      ASSERT_EQ(ldc::read_unary_ones(fast), ref.unary());
      ASSERT_EQ(fast.position(), ref.pos);
      std::uint64_t skip = 0;
      if (ref.remaining() == 0) break;
      ASSERT_TRUE(fast.skip_bits(1));
      ASSERT_TRUE(ref.bits(1, skip));
    }
  }
}

TEST(LdcValueFastPath, ValueRunsMatchTheSerialDefinition) {
  std::mt19937 rng(5);
  for (int round = 0; round < 6000; ++round) {
    const Window w = random_window(rng);
    const EntropyParams p = random_params(rng);
    const std::uint64_t count = 1 + rng() % 700;
    BitReader fast(w.buf, w.start, w.end);
    SerialReader ref{w.buf, w.start, w.end};
    // Only the first read entries, those the serial definition produced before any failure, are
    // compared; what the fast path writes past a failure goes unchecked.
    std::vector<std::uint32_t> got(count, 0xDEADBEEF), want(count, 0xDEADBEEF);
    const bool ok_fast = ldc::read_ldc_values(fast, p, got.data(), count);
    bool ok_ref = true;
    std::uint64_t read = 0;
    for (; read < count; ++read) {
      if (p.t == 0 && p.w == 0) {
        want[read] = 0;  // nothing coded
        continue;
      }
      if (!ref.value(p, want[read])) {
        ok_ref = false;
        break;
      }
    }
    ASSERT_EQ(ok_fast, ok_ref) << "t=" << p.t << " w=" << p.w << " g=" << p.g << " round " << round;
    // Position after a failed run must also agree, including the bits consumed by the value that
    // failed.
    ASSERT_EQ(fast.position(), ref.pos) << "t=" << p.t << " w=" << p.w << " g=" << p.g << " round " << round;
    ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(read), want.begin()))
        << "t=" << p.t << " w=" << p.w << " g=" << p.g << " round " << round;
  }
}

}  // namespace
}  // namespace arok
