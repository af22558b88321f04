/*
 * Drives decode_lfe_stream over payloads built with BitWriter and checks success, error text,
 * unread bits, the per-stream interpolator state and the decoded samples. Each payload is decoded
 * from a BitReader that ends exactly at the last written bit, so both leftover and missing bits
 * show up. One states vector is kept across calls to model consecutive access units. The joined
 * outputs are compared with lfe_test::expected_output, which interpolates the whole coded sequence
 * in one pass from a starting phase. A frame of n outputs needs ceil((n - phase) / factor) coded
 * samples, and the surplus of interpolated samples becomes the next phase.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codec/bitstream/bit_reader.h"
#include "codec/lfe/lfe_decoder.h"
#include "encode/bitstream/bit_writer.h"
#include "lfe_reference.h"

namespace arok {
namespace {

using Samples = std::vector<std::int32_t>;

// Bits needed to write phases 0..factor-1: 160 needs 8, 40 needs 6, and 1 needs none, so at factor
// 1 no phase is written.
unsigned phase_bits(std::uint32_t factor) {
  unsigned n = 0;
  for (std::uint32_t v = factor - 1; v != 0; v >>= 1) ++n;
  return n;
}

// Payload written field by field: the phase, then per stream a width code
// and its samples. Streams with no samples get no width code.
struct Stream {
  unsigned width;
  Samples values;
};

BitWriter payload(std::uint32_t factor, std::uint32_t phase, const std::vector<Stream>& streams) {
  BitWriter w;
  w.write_bits(phase, phase_bits(factor));
  for (const Stream& s : streams) {
    if (s.values.empty()) continue;
    // Widths 1..16 are stored as width - 1 in four bits.
    w.write_bits(s.width - 1, 4);
    for (std::int32_t v : s.values) w.write_signed_bits(v, s.width);
  }
  EXPECT_TRUE(w.ok()) << w.error();
  return w;
}

struct Result {
  bool ok = false;
  std::string error;
  std::uint64_t remaining = 0;
  std::vector<Samples> streams;
};

Result decode(const BitWriter& w, std::uint32_t frame, std::uint32_t factor, std::uint32_t first, std::uint32_t count,
              std::vector<LfeInterpolatorState>& states) {
  Result r;
  // The reader stops at bit_position rather than at the byte end, so the padding bits of the last
  // byte never count as remaining.
  BitReader reader(w.bytes(), 0, w.bit_position());
  r.ok = decode_lfe_stream(reader, frame, factor, first, count, states, r.streams, r.error);
  r.remaining = reader.remaining_bits();
  return r;
}

Samples constant(std::size_t n, std::int32_t v) { return Samples(n, v); }

// N = 1024 at factor 160: 7 coded samples give 1120 interpolated ones, 1024
// go out and 96 stay queued; the next payload signals phase 96, reads 6 and
// leaves 32.
TEST(LfeDecode, QueueCarriesAcrossAccessUnits) {
  std::vector<LfeInterpolatorState> states;
  const Samples a = {1000, -2000, 3000, 12000, -32768, 32767, 5};
  const Samples b = {-7, 8, 900, -1000, 16000, 0};

  Result r1 = decode(payload(160, 0, {{16, a}}), 1024, 160, 0, 1, states);
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(r1.remaining, 0u);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].queue.size(), 96u);
  EXPECT_EQ(states[0].next_phase, 96u);

  // A payload holding 7 samples at phase 96: only 6 are read.
  Samples b7 = b;
  b7.push_back(1);
  Result r2 = decode(payload(160, 96, {{16, b7}}), 1024, 160, 0, 1, states);
  ASSERT_TRUE(r2.ok) << r2.error;
  EXPECT_EQ(r2.remaining, 16u);
  EXPECT_EQ(states[0].queue.size(), 32u);
  EXPECT_EQ(states[0].next_phase, 32u);

  Samples coded = a;
  coded.insert(coded.end(), b.begin(), b.end());
  // Both frames together must equal one interpolation of all 13 coded samples over 2048 outputs,
  // so nothing is lost or repeated at the frame boundary.
  const Samples expected = lfe_test::expected_output(coded, 160, 0, 2048);
  ASSERT_EQ(r1.streams.size(), 1u);
  ASSERT_EQ(r2.streams.size(), 1u);
  Samples got = r1.streams[0];
  got.insert(got.end(), r2.streams[0].begin(), r2.streams[0].end());
  EXPECT_EQ(got, expected);
}

TEST(LfeDecode, FirstPayloadPrimesQueueWithZeros) {
  std::vector<LfeInterpolatorState> states;
  const Samples coded = constant(6, 16384);  // ceil((1024 - 96) / 160)
  Result r = decode(payload(160, 96, {{16, coded}}), 1024, 160, 0, 1, states);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.remaining, 0u);
  const Samples& out = r.streams[0];
  // On a first payload, the 96 positions that the phase marks as already queued come out as zeros.
  for (std::size_t i = 0; i < 96; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_GT(out[96 + 159], 0);  // the first coded sample rises through its period
  EXPECT_EQ(out, lfe_test::expected_output(coded, 160, 96, 1024));
}

// Several streams over frames of varying length (short frames, a frame met
// entirely from the queue) at every factor: phases chain, payloads are read
// exactly, and the output equals the interpolation of the whole coded
// sequence.
TEST(LfeDecode, ContinuousOverFramesAtEveryFactor) {
  struct Case {
    std::uint32_t factor;
    std::uint32_t first_phase;
    std::vector<std::uint32_t> frames;
  };
  const Case cases[] = {
      {1, 0, {1024, 7, 1}},
      {40, 3, {1024, 1024, 17, 30, 1024}},
      {80, 0, {1024, 40, 1024}},
      {160, 0, {1024, 106, 128, 1024, 1024, 2048}},  // the third frame is phase 150 > 128
      {320, 319, {1024, 1, 1024, 4096}},
      {640, 10, {1024, 1024, 100, 1024}},
  };
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "factor " << c.factor);
    const std::uint32_t first = 2;  // streams 2 and 3 of the driver's states
    std::vector<LfeInterpolatorState> states;
    std::vector<Samples> coded(2), got(2);
    std::uint32_t phase = c.first_phase;
    std::size_t total = 0;
    for (std::uint32_t n : c.frames) {
      // This is the number of samples needed for the queue plus e * factor new outputs to cover n.
      // A frame no longer than the queued phase needs none and gets a payload holding only the
      // phase. At factor 160, phase 96 and frame 106 give e = 1 and next phase 150; then frame 128
      // gives e = 0 and phase 22.
      const std::uint64_t e = phase < n ? (n - phase + c.factor - 1) / c.factor : 0;
      std::vector<Stream> streams;
      for (unsigned j = 0; j < 2; ++j) {
        // Stream 0 always uses full 16-bit samples; stream 1 draws a random width of 1..16 for
        // each frame.
        const unsigned width = j == 0 ? 16 : 1 + rng() % 16;
        // Bounds of a signed value of that width, e.g. width 3 gives -4..3.
        const std::int32_t lo = -(1 << (width - 1)), hi = (1 << (width - 1)) - 1;
        Samples v;
        for (std::uint64_t k = 0; k < e; ++k) v.push_back(lo + static_cast<std::int32_t>(rng() % (hi - lo + 1)));
        coded[j].insert(coded[j].end(), v.begin(), v.end());
        streams.push_back({width, v});
      }
      const BitWriter w = payload(c.factor, phase, streams);
      Result r = decode(w, n, c.factor, first, 2, states);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.remaining, 0u);
      ASSERT_EQ(r.streams.size(), 2u);
      // The new phase is the interpolated surplus over the frame: 96 + 1 * 160 - 106 = 150.
      phase = static_cast<std::uint32_t>(phase + e * c.factor - n);
      ASSERT_EQ(states.size(), 4u);
      for (unsigned j = 0; j < 2; ++j) {
        ASSERT_EQ(r.streams[j].size(), n);
        EXPECT_EQ(states[first + j].next_phase, phase);
        // The queue holds exactly as many samples as the next phase says.
        EXPECT_EQ(states[first + j].queue.size(), phase);
        got[j].insert(got[j].end(), r.streams[j].begin(), r.streams[j].end());
      }
      EXPECT_EQ(states[0].factor, 0u);  // streams outside the PDU stay untouched
      total += n;
    }
    // The joined output of each stream over all frames equals a single interpolation from the
    // case's first phase.
    for (unsigned j = 0; j < 2; ++j)
      EXPECT_EQ(got[j], lfe_test::expected_output(coded[j], c.factor, c.first_phase, total)) << "stream " << j;
  }
}

TEST(LfeDecode, FactorOnePassesSamplesThrough) {
  std::vector<LfeInterpolatorState> states;
  Result r = decode(payload(1, 0, {{16, {16384, -32768, 32767, -1, 0}}}), 5, 1, 0, 1, states);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.remaining, 0u);
  // Factor 1 only scales each 16-bit value by 256 into the 24-bit range: 16384 becomes 4194304 and
  // 32767 becomes 8388352.
  EXPECT_EQ(r.streams[0], (Samples{4194304, -8388608, 8388352, -256, 0}));
  // Width 1: the bit 1 is -1.
  Result r1 = decode(payload(1, 0, {{1, {-1, 0}}}), 2, 1, 0, 1, states);
  ASSERT_TRUE(r1.ok) << r1.error;
  EXPECT_EQ(r1.streams[0], (Samples{-256, 0}));
}

// A full-scale square wave makes the interpolators overshoot; the output
// saturates at the 24-bit limits instead of wrapping.
TEST(LfeDecode, OvershootSaturates) {
  std::vector<LfeInterpolatorState> states;
  Samples coded;
  // Four samples at +32767 then four at -32768, repeating; 26 samples cover ceil(4096 / 160)
  // outputs.
  for (int k = 0; k < 26; ++k) coded.push_back((k / 4) % 2 ? -32768 : 32767);
  Result r = decode(payload(160, 0, {{16, coded}}), 4096, 160, 0, 1, states);
  ASSERT_TRUE(r.ok) << r.error;
  const Samples& out = r.streams[0];
  // Both 24-bit limits, 8388607 and -8388608, must actually be reached.
  EXPECT_NE(std::find(out.begin(), out.end(), 8388607), out.end());
  EXPECT_NE(std::find(out.begin(), out.end(), -8388608), out.end());
  EXPECT_EQ(out, lfe_test::expected_output(coded, 160, 0, 4096));
}

// Once the filter histories are full, a constant input comes out as that
// constant at every output position.
TEST(LfeDecode, ConstantInputSettles) {
  for (std::uint32_t factor : {40u, 80u, 160u, 320u, 640u}) {
    for (std::int32_t value : {16384, -20000, 32767}) {
      std::vector<LfeInterpolatorState> states;
      std::uint32_t phase = 0;
      Result last;
      for (int au = 0; au < 120; ++au) {
        const std::uint32_t n = 1024;
        // The phase stays below the factor, which is at most 640, so n - phase is never negative
        // here.
        const std::uint64_t e = (n - phase + factor - 1) / factor;
        last = decode(payload(factor, phase, {{16, constant(e, value)}}), n, factor, 0, 1, states);
        ASSERT_TRUE(last.ok) << last.error;
        phase = static_cast<std::uint32_t>(phase + e * factor - n);
      }
      for (std::int32_t v : last.streams[0]) {
        // After 120 units, every position of the last frame lies within 16 of value * 256.
        ASSERT_LE(std::abs(v - value * 256), 16) << "factor " << factor << " value " << value << " got " << v;
      }
    }
  }
}

TEST(LfeDecode, PhaseMismatchIsADiscontinuity) {
  std::vector<LfeInterpolatorState> states;
  ASSERT_TRUE(decode(payload(160, 0, {{16, constant(7, 100)}}), 1024, 160, 0, 1, states).ok);
  for (std::uint32_t phase : {95u, 97u, 0u}) {
    // The sample count follows the wrong phase (6 for 95 and 97, 7 for 0), so the payload is
    // otherwise consistent and the error names the phase.
    const std::uint64_t e = (1024 - phase + 159) / 160;
    Result r = decode(payload(160, phase, {{16, constant(e, 100)}}), 1024, 160, 0, 1, states);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "LFE interpolation phase discontinuity") << phase;
  }
  // The right phase still continues the stream.
  EXPECT_TRUE(decode(payload(160, 96, {{16, constant(6, 100)}}), 1024, 160, 0, 1, states).ok);
}

// A new factor rebuilds the cascade and primes the queue again.
TEST(LfeDecode, FactorChangeRestartsStream) {
  std::vector<LfeInterpolatorState> states;
  ASSERT_TRUE(decode(payload(160, 0, {{16, constant(7, 100)}}), 1024, 160, 0, 1, states).ok);
  const Samples coded = constant(26, 3000);  // ceil((1024 - 5) / 40)
  Result r = decode(payload(40, 5, {{16, coded}}), 1024, 40, 0, 1, states);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(states[0].factor, 40u);
  // The expected output comes from the new samples alone, starting at phase 5, so none of the 96
  // samples queued under factor 160 appear.
  EXPECT_EQ(r.streams[0], lfe_test::expected_output(coded, 40, 5, 1024));
}

TEST(LfeDecode, MalformedPayloads) {
  struct Case {
    const char* what;
    std::uint32_t frame, factor, count;
    BitWriter bits;
    std::string error;
  };
  // raw writes one n-bit field, for payloads that stop at or just after the phase.
  auto raw = [](std::uint64_t value, unsigned n) {
    BitWriter w;
    w.write_bits(value, n);
    return w;
  };
  auto cut = [](BitWriter w, unsigned extra_bits) {  // payload plus a few stray bits
    w.write_bits(0, extra_bits);
    return w;
  };
  std::vector<Case> cases;
  cases.push_back({"empty frame", 0, 160, 1, payload(160, 0, {}), "LFE invalid stream geometry"});
  cases.push_back({"no factor", 1024, 0, 1, payload(160, 0, {}), "LFE invalid stream geometry"});
  cases.push_back({"no streams", 1024, 160, 0, payload(160, 0, {}), "LFE invalid stream geometry"});
  cases.push_back({"no phase", 1024, 160, 1, BitWriter{}, "LFE phase read failed"});
  cases.push_back({"short phase", 1024, 160, 1, raw(0, 7), "LFE phase read failed"});
  // 160 fits in the 8 phase bits, but a phase must be below the factor.
  cases.push_back({"phase = factor", 1024, 160, 1, raw(160, 8), "LFE phase out of interpolation range"});
  cases.push_back({"phase above factor", 1024, 40, 1, raw(50, 6), "LFE phase out of interpolation range"});
  // Only the 8-bit phase 0 is present; the frame needs ceil(1024 / 160) = 7 samples, but the width
  // code is missing.
  cases.push_back({"no width", 1024, 160, 1, raw(0, 8),
                   "LFE residual width read failed factor=160 phase=0 residuals=7 stream=0 remaining=0"});
  // 11 bits hold phase 96 in the low 8 bits plus 3 zero bits, too few for the 4-bit width; phase
  // 96 needs 6 samples.
  cases.push_back({"partial width", 1024, 160, 1, raw(96, 11),
                   "LFE residual width read failed factor=160 phase=96 residuals=6 stream=0 remaining=3"});
  // Three 16-bit samples plus 5 stray bits where 7 samples are needed. The reported remaining is
  // what is left after the whole samples that fit, as in the second-stream case below.
  cases.push_back({"cut inside samples", 1024, 160, 1, cut(payload(160, 0, {{16, constant(3, 1)}}), 5),
                   "LFE residual truncated factor=160 phase=0 residuals=7 stream=0 remaining=5"});
  // Stream 0 is complete; stream 1 has a width-1 code but only 2 of its 7 samples.
  cases.push_back({"second stream cut", 1024, 160, 2, payload(160, 0, {{16, constant(7, 1)}, {1, constant(2, -1)}}),
                   "LFE residual truncated factor=160 phase=0 residuals=7 stream=1 remaining=0"});
  // Factor 3 gets past geometry and payload reading (a 2-bit phase and ceil(4 / 3) = 2 samples);
  // the error comes only when its interpolator is set up.
  cases.push_back({"factor without design", 4, 3, 1, payload(3, 0, {{1, constant(2, 0)}}),
                   "LFE interpolation initialization failed"});
  for (Case& c : cases) {
    std::vector<LfeInterpolatorState> states;
    Result r = decode(c.bits, c.frame, c.factor, 0, c.count, states);
    EXPECT_FALSE(r.ok) << c.what;
    EXPECT_EQ(r.error, c.error) << c.what;
  }
}

// A failure in a later stream leaves the earlier streams advanced and the
// failing one untouched.
TEST(LfeDecode, FailureKeepsEarlierStreamsAdvanced) {
  std::vector<LfeInterpolatorState> states;
  // Same payload as the second-stream malformed case: stream 0 is read in full and stream 1 runs
  // out.
  Result r = decode(payload(160, 0, {{16, constant(7, 1)}, {1, constant(2, -1)}}), 1024, 160, 0, 2, states);
  ASSERT_FALSE(r.ok);
  ASSERT_GE(states.size(), 1u);
  EXPECT_TRUE(states[0].primed);
  // 7 * 160 - 1024 = 96 samples stay queued for the stream that succeeded.
  EXPECT_EQ(states[0].queue.size(), 96u);
  // The states vector may not have grown to cover the failing stream; if it has, that stream must
  // not be marked primed.
  if (states.size() > 1) {
    EXPECT_FALSE(states[1].primed);
  }
}

}  // namespace
}  // namespace arok
