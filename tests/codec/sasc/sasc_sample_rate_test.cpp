#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "codec/sasc/sasc_sample_rate.h"
#include "encode/sasc/sasc_lifting.h"

namespace arok {
namespace {

using Samples = std::vector<std::int32_t>;

// The driver's stream set: samples, valid counts and persistent states.
struct Streams {
  std::vector<Samples> samples;
  std::vector<std::uint64_t> counts;
  std::vector<SascRateState> states;

  explicit Streams(std::size_t n) : samples(n), counts(n), states(n) {}
  SascStreamSet set() { return {samples, counts, states}; }
  void put(std::size_t s, Samples v, std::size_t capacity) {
    counts[s] = v.size();
    v.resize(std::max(capacity, v.size()));
    samples[s] = std::move(v);
  }
};

PduRecord rate_pdu(std::uint32_t factor, std::vector<std::uint32_t> base, std::vector<ScgLevel> levels) {
  PduRecord p;
  p.type = static_cast<std::uint32_t>(PduType::sasc);
  p.header_value = kSascElementChannelBed;
  p.element_resample_factor = factor;
  p.element_streams = std::move(base);
  p.scg_levels = std::move(levels);
  return p;
}

Samples random_samples(std::size_t n, std::uint32_t seed, std::int32_t lo, std::int32_t hi) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> d(lo, hi);
  Samples v(n);
  for (std::int32_t& x : v) x = d(rng);
  return v;
}

Samples slice(const Samples& v, std::size_t from, std::size_t n) {
  return Samples(v.begin() + static_cast<std::ptrdiff_t>(from), v.begin() + static_cast<std::ptrdiff_t>(from + n));
}

TEST(SascSampleRate, FactorOneDoesNothing) {
  Streams st(1);
  st.put(0, {1, 2, 3}, 3);
  std::string error;
  // Even levels that would be invalid are not looked at.
  const PduRecord p = rate_pdu(1, {0, 9}, {ScgLevel{{true}, {}}, ScgLevel{}, ScgLevel{}});
  ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 3, 1, error)) << error;
  EXPECT_EQ(st.samples[0], (Samples{1, 2, 3}));
  EXPECT_EQ(st.counts[0], 3u);
}

// 480 base samples become 960; the start-up mute zeroes the first 32
// output samples of the first frame only.
TEST(SascSampleRate, FactorTwoFramesAndMute) {
  Streams st(2);
  const PduRecord p = rate_pdu(2, {0}, {ScgLevel{{true}, {1}}});
  std::string error;
  for (int frame = 0; frame < 2; ++frame) {
    st.put(0, random_samples(480, 1 + frame, -1000000, 1000000), 960);
    st.put(1, random_samples(480, 7 + frame, -1000, 1000), 960);
    ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 960, 5, error)) << error;
    ASSERT_EQ(st.samples[0].size(), 960u);
    EXPECT_EQ(st.counts[0], 960u);
    EXPECT_EQ(st.counts[1], 480u);  // enhancement streams stay as they are
    const bool start_zero =
        std::all_of(st.samples[0].begin(), st.samples[0].begin() + 32, [](int v) { return v == 0; });
    EXPECT_EQ(start_zero, frame == 0);
    EXPECT_NE(st.samples[0][32], 0);
  }
}

// Zero enhancement and a constant base: once the filters and delays are
// full, even outputs are v and odd ones -v (the update taps sum to 1.0).
TEST(SascSampleRate, ConstantInput) {
  for (std::int32_t v : {1000, -8388608, 8388607, 1}) {
    Factor2State state;
    Samples out;
    std::string error;
    const Samples b(64, v), e(64, 0);
    ASSERT_TRUE(reconstruct_factor2(state, e, b, out, error)) << error;
    ASSERT_EQ(out.size(), 128u);
    for (std::size_t t = 2 * (15 + 15 + 8 + 1); t < out.size(); ++t) EXPECT_EQ(out[t], t % 2 == 0 ? v : -v) << t;
  }
}

// Impulse responses worked out from the lifting steps: the base branch is
// delayed 15 samples and reappears at the even outputs, the update filter
// (subtracted, newest tap last) follows on the odd outputs 8 samples later;
// an enhancement impulse appears on the odd outputs 8 samples late and,
// through the predict filter (added), on the even outputs 15 samples late.
TEST(SascSampleRate, ImpulseResponses) {
  constexpr std::int32_t kOne = 8388608;
  {
    Factor2State state;
    Samples b(40, 0), out;
    b[0] = kOne;
    std::string error;
    ASSERT_TRUE(reconstruct_factor2(state, Samples(40, 0), b, out, error));
    Samples want(80, 0);
    want[32] = kOne;
    for (std::size_t j = 23; j <= 38; ++j) want[2 * j + 1] = -kSascUpdateTaps[38 - j];
    EXPECT_EQ(out, want);
  }
  {
    Factor2State state;
    Samples e(52, 0), out;
    e[20] = kOne;
    std::string error;
    ASSERT_TRUE(reconstruct_factor2(state, e, Samples(52, 0), out, error));
    EXPECT_EQ(out[57], kOne);
    for (std::size_t j = 29; j <= 42; ++j) EXPECT_EQ(out[2 * j + 1], 0) << j;
    for (std::size_t m = 0; m < 16; ++m) EXPECT_EQ(out[72 + 2 * m], kSascPredictTaps[15 - m]) << m;
    for (std::size_t t = 32; t < 72; t += 2) EXPECT_EQ(out[t], 0) << t;
  }
}

// Frames join seamlessly: any split of the stream gives the output of one
// long call, and the in-place path of the driver call equals the plain one.
TEST(SascSampleRate, StatePersistsAcrossFrames) {
  const Samples base = random_samples(300, 3, -8388608, 8388607);
  const Samples enh = random_samples(300, 4, -8388608, 8388607);
  Factor2State whole_state;
  Samples whole;
  std::string error;
  ASSERT_TRUE(reconstruct_factor2(whole_state, enh, base, whole, error));
  Streams st(3);
  const PduRecord p = rate_pdu(2, {2}, {ScgLevel{{true}, {0}}});
  Samples joined;
  std::size_t at = 0;
  for (std::size_t n : {1, 7, 100, 2, 190}) {
    st.put(2, slice(base, at, n), 2 * n);
    st.put(0, slice(enh, at, n), n);
    ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 2 * n, 1, error)) << error;
    joined.insert(joined.end(), st.samples[2].begin(), st.samples[2].end());
    at += n;
  }
  EXPECT_EQ(joined, whole);
}

TEST(SascSampleRate, DisabledEntryUsesZeroEnhancement) {
  const Samples base = random_samples(64, 5, -100000, 100000);
  Factor2State reference_state;
  Samples reference;
  std::string error;
  ASSERT_TRUE(reconstruct_factor2(reference_state, Samples(64, 0), base, reference, error));
  Streams st(3);
  st.put(0, base, 128);
  st.put(1, base, 128);
  st.put(2, random_samples(64, 6, -5, 5), 64);
  // Entry 0 has no enhancement at level 0; entry 1 uses stream 2.
  const PduRecord p = rate_pdu(2, {0, 1}, {ScgLevel{{false, true}, {-1, 2}}});
  ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 128, 1, error)) << error;
  EXPECT_EQ(st.samples[0], reference);
  EXPECT_NE(st.samples[1], reference);
}

// An enhancement stream that is the base stream itself reads the base's
// samples as they were.
TEST(SascSampleRate, EnhancementMayBeTheBaseStream) {
  const Samples base = random_samples(50, 8, -100000, 100000);
  Factor2State reference_state;
  Samples reference;
  std::string error;
  ASSERT_TRUE(reconstruct_factor2(reference_state, base, base, reference, error));
  Streams st(1);
  st.put(0, base, 100);
  ASSERT_TRUE(decode_sasc_sample_rate(st.set(), rate_pdu(2, {0}, {ScgLevel{{true}, {0}}}), 100, 1, error)) << error;
  EXPECT_EQ(st.samples[0], reference);
  // Factor 4 (first stage) likewise.
  Factor4State reference4;
  const Samples e2 = random_samples(100, 9, -100, 100);
  ASSERT_TRUE(reconstruct_factor4(reference4, base, e2, base, reference, error));
  Streams st4(2);
  st4.put(0, base, 200);
  st4.put(1, e2, 100);
  const PduRecord p4 = rate_pdu(4, {0}, {ScgLevel{{true}, {0}}, ScgLevel{{true}, {1}}});
  ASSERT_TRUE(decode_sasc_sample_rate(st4.set(), p4, 200, 1, error)) << error;
  EXPECT_EQ(st4.samples[0], reference);
}

// With two SCG levels at factor 2 the output is halved.
TEST(SascSampleRate, TwoLevelsAtFactorTwoHalve) {
  const Samples base = random_samples(40, 10, -100000, 100000);
  const Samples enh = random_samples(40, 11, -100000, 100000);
  Factor2State reference_state;
  Samples reference;
  std::string error;
  ASSERT_TRUE(reconstruct_factor2(reference_state, enh, base, reference, error));
  Streams st(3);
  st.put(0, base, 80);
  st.put(1, enh, 40);
  st.put(2, Samples(40, 12345), 40);  // level 1 is not read at factor 2
  const PduRecord p = rate_pdu(2, {0}, {ScgLevel{{true}, {1}}, ScgLevel{{true}, {2}}});
  ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 80, 1, error)) << error;
  for (std::size_t t = 0; t < 80; ++t) EXPECT_EQ(st.samples[0][t], reference[t] / 2) << t;
}

// The lifting analysis and synthesis are exact inverses: a 96 kHz channel
// split into a 48 kHz base and one enhancement stream comes back bit for
// bit after the start-up mute; delayed by the mute length, entirely.
TEST(SascSampleRate, FactorTwoRoundTrip) {
  const std::size_t frame = 480, frames = 6;
  for (const auto& [lo, hi] : {std::pair{-8388608, 8388607}, std::pair{INT32_MIN, INT32_MAX}}) {
    const Samples signal = random_samples(2 * frame * frames, 12, lo, hi);
    for (std::uint64_t delay : {std::uint64_t{0}, kSascFactor2ExactDelay}) {
      Samples base, enh;
      std::string error;
      ASSERT_TRUE(analyse_factor2(signal, delay, base, enh, error)) << error;
      ASSERT_EQ(base.size(), frame * frames + delay / 2);
      Streams st(2);
      const PduRecord p = rate_pdu(2, {1}, {ScgLevel{{true}, {0}}});
      Samples out;
      for (std::size_t f = 0; f * frame < base.size(); ++f) {
        const std::size_t n = std::min(frame, base.size() - f * frame);
        st.put(1, slice(base, f * frame, n), 2 * n);
        st.put(0, slice(enh, f * frame, n), n);
        ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 2 * n, f + 1, error)) << error;
        out.insert(out.end(), st.samples[1].begin(), st.samples[1].end());
      }
      for (std::size_t t = 0; t < out.size(); ++t) {
        const std::int32_t want = t < delay ? 0 : (t - delay < signal.size() ? signal[t - delay] : 0);
        if (t < 32) {
          ASSERT_EQ(out[t], 0) << t;
        } else {
          ASSERT_EQ(out[t], want) << "t=" << t << " delay=" << delay;
        }
      }
      if (delay == kSascFactor2ExactDelay) {
        EXPECT_TRUE(std::equal(signal.begin(), signal.end(), out.begin() + static_cast<std::ptrdiff_t>(delay)));
      }
    }
  }
}

// Factor 4 with two levels: base and first enhancement at a quarter of the
// rate, second enhancement at half.
TEST(SascSampleRate, FactorFourRoundTrip) {
  const std::size_t frame = 240, frames = 5;
  const Samples signal = random_samples(4 * frame * frames - 96, 13, -8388608, 8388607);
  Samples base, e1, e2;
  std::string error;
  ASSERT_TRUE(analyse_factor4(signal, kSascFactor4ExactDelay, base, e1, e2, error)) << error;
  ASSERT_EQ(base.size(), frame * frames);
  ASSERT_EQ(e2.size(), 2 * frame * frames);
  Streams st(4);
  // Streams 0 and 1: enhancements (level 0, level 1); stream 3: base.
  const PduRecord p = rate_pdu(4, {3}, {ScgLevel{{true}, {0}}, ScgLevel{{true}, {1}}});
  Samples out;
  for (std::size_t f = 0; f < frames; ++f) {
    st.put(3, slice(base, f * frame, frame), 4 * frame);
    st.put(0, slice(e1, f * frame, frame), frame);
    st.put(1, slice(e2, 2 * f * frame, 2 * frame), 2 * frame);
    ASSERT_TRUE(decode_sasc_sample_rate(st.set(), p, 4 * frame, f + 1, error)) << error;
    EXPECT_EQ(st.counts[3], 4 * frame);
    out.insert(out.end(), st.samples[3].begin(), st.samples[3].end());
  }
  ASSERT_EQ(out.size(), signal.size() + kSascFactor4ExactDelay);
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 96, [](int v) { return v == 0; }));
  EXPECT_TRUE(std::equal(signal.begin(), signal.end(), out.begin() + 96));
}

TEST(SascSampleRate, Messages) {
  struct Case {
    const char* message;
    PduRecord pdu;
    std::uint64_t frame_length = 8;
  };
  const ScgLevel one{{true}, {1}};
  const ScgLevel two{{true}, {2}};
  const Case cases[] = {
      {"unsupported SASC sample-rate factor", rate_pdu(3, {0}, {one})},
      {"SASC sample-rate channel-set level mismatch", rate_pdu(2, {0}, {})},
      {"SASC sample-rate channel-set level mismatch", rate_pdu(2, {0}, {one, one, one})},
      {"SASC sample-rate channel-set level mismatch", rate_pdu(4, {0}, {one})},
      {"SASC sample-rate channel-set level mismatch", rate_pdu(2, {0}, {ScgLevel{{true}, {}}})},
      {"SASC base stream index out of range", rate_pdu(2, {6}, {one})},
      {"SASC base stream is unavailable at AU 7", rate_pdu(2, {3}, {one})},  // count 0
      {"SASC base stream is unavailable at AU 7", rate_pdu(2, {4}, {one})},  // count above its samples
      {"SASC enhancement channel index out of range", rate_pdu(2, {0}, {ScgLevel{}})},
      {"SASC enhancement stream geometry mismatch", rate_pdu(2, {0}, {ScgLevel{{true}, {2}}})},  // count 8
      {"SASC enhancement stream geometry mismatch", rate_pdu(2, {0}, {ScgLevel{{true}, {9}}})},
      {"SASC enhancement stream geometry mismatch", rate_pdu(2, {0}, {ScgLevel{{true}, {5}}})},  // short
      {"SASC enhancement stream geometry mismatch", rate_pdu(4, {0}, {one, one})},               // level 1 needs 2n
      {"SASC enhancement channel index out of range", rate_pdu(4, {0}, {one, ScgLevel{}})},
      {"SASC reconstructed stream sample count mismatch", rate_pdu(2, {0}, {one}), 9},
      {"SASC reconstructed stream sample count mismatch", rate_pdu(4, {0}, {one, two}), 8},
  };
  for (const Case& c : cases) {
    Streams st(6);
    st.put(0, Samples(4, 1), 16);
    st.put(1, Samples(4, 2), 4);
    st.put(2, Samples(8, 3), 8);
    st.counts[4] = 10;  // claims more than it holds
    st.samples[4].assign(4, 0);
    st.counts[5] = 4;
    st.samples[5].assign(2, 0);
    std::string error;
    EXPECT_FALSE(decode_sasc_sample_rate(st.set(), c.pdu, c.frame_length, 7, error));
    EXPECT_EQ(error, c.message);
  }
  // A state span shorter than the streams is an index error as well.
  Streams st(2);
  st.put(1, Samples(4, 1), 8);
  st.states.resize(1);
  std::string error;
  EXPECT_FALSE(decode_sasc_sample_rate(st.set(), rate_pdu(2, {1}, {ScgLevel{{false}, {-1}}}), 8, 1, error));
  EXPECT_EQ(error, "SASC base stream index out of range");
}

TEST(SascSampleRate, DirectStageMessages) {
  Factor2State s2;
  Factor4State s4;
  Samples out;
  std::string error;
  EXPECT_FALSE(reconstruct_factor2(s2, Samples(3), Samples(4), out, error));
  EXPECT_EQ(error, "SASC factor2 input size mismatch");
  EXPECT_FALSE(reconstruct_factor4(s4, Samples(3), Samples(8), Samples(4), out, error));
  EXPECT_EQ(error, "SASC factor4 first-stage input size mismatch");
  EXPECT_FALSE(reconstruct_factor4(s4, Samples(4), Samples(7), Samples(4), out, error));
  EXPECT_EQ(error, "SASC factor4 second-stage input size mismatch");
  // Factor-4 stages start with their own mutes: 32 and 96 samples.
  ASSERT_TRUE(reconstruct_factor4(s4, Samples(4, 0), Samples(8, 0), Samples(4, 5), out, error));
  EXPECT_EQ(s4.first.mute_left, 32u - 8u);
  EXPECT_EQ(s4.second.mute_left, 96u - 16u);
}

}  // namespace
}  // namespace arok
