// Our AWC encoders against the decoders: lossless payloads must come back
// bit-exactly, transparent payloads exactly as the encoder predicts and within
// the quantiser's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/awc/awc_decoder.h"
#include "encode/awc/awc_encoder.h"
#include "support/cpu_levels.h"

namespace arok {
namespace {

// `mixed` is mapped to `channel % 4`, which cycles through the four kinds listed before it.
enum class Signal { noise, sines, silence, edges, mixed };

// Samples of one channel at the given depth. "mixed" gives every channel a
// different kind so that one payload exercises all of them.
std::vector<std::int32_t> make_channel(Signal kind, std::uint32_t channel, std::size_t n, unsigned depth,
                                       std::uint32_t seed) {
  // These are the two's-complement bounds of `depth` bits, for example 32767 and -32768 at depth
  // 16. They are computed in 64 bits so that depth 32 does not overflow.
  const std::int64_t max = (std::int64_t{1} << (depth - 1)) - 1;
  const std::int64_t min = -max - 1;
  if (kind == Signal::mixed) kind = static_cast<Signal>(channel % 4);
  std::vector<std::int32_t> out(n, 0);
  // Mixing the seed and channel number gives each channel of each access unit its own stream.
  std::mt19937 rng(seed * 7919u + channel);
  switch (kind) {
    case Signal::noise: {
      std::uniform_int_distribution<std::int64_t> d(min, max);
      for (auto& v : out) v = static_cast<std::int32_t>(d(rng));
      break;
    }
    case Signal::sines: {
      // Correlated between neighbouring channels so that pairs pay off.
      // An odd channel is half its even neighbour plus a faint tone of its own.
      const double f1 = 0.013 + 0.002 * (channel / 2);
      const double f2 = 0.171;
      const double own = 0.05 * (channel + 1);
      for (std::size_t i = 0; i < n; ++i) {
        const double base = 0.6 * std::sin(f1 * i) + 0.25 * std::sin(f2 * i + (channel / 2));
        const double v = base * ((channel & 1) ? 0.5 : 1.0) + 0.03 * std::sin(own * i + channel);
        out[i] = static_cast<std::int32_t>(std::llround(v * static_cast<double>(max)));
      }
      break;
    }
    case Signal::silence: break;
    case Signal::edges:
      for (std::size_t i = 0; i < n; ++i) {
        // The pattern repeats every 20 samples in runs of five: all max, then all min, then
        // max/min alternating by parity, then zero on multiples of 3 and min otherwise.
        const std::size_t phase = (i / 5) % 4;
        out[i] = static_cast<std::int32_t>(phase == 0   ? max
                                           : phase == 1 ? min
                                           : phase == 2 ? ((i & 1) ? max : min)
                                                        : (i % 3 == 0 ? 0 : min));
      }
      break;
    // This case is never reached, because `mixed` was remapped above; it is listed so the switch
    // names every enumerator.
    case Signal::mixed: break;
  }
  return out;
}

struct LosslessCase {
  const char* name;
  unsigned depth;
  std::uint32_t rate;
  std::uint32_t channels;
  // `frame` counts samples before division by `factor`; each channel carries `frame / factor`
  // samples.
  std::uint32_t frame;
  std::uint32_t factor;
  std::uint32_t block;  // 0: the frame length
  std::uint32_t preamble;
  std::uint32_t order;
  std::uint32_t subblocks;
  AwcPairMode pairs;
  Signal signal;
};

// Case names give channel layout, depth, rate and signal. Names must stay unique and use only
// letters, digits and underscores, since they become test names.
const LosslessCase kLosslessCases[] = {
    {"stereo16_48k_noise", 16, 48000, 2, 1024, 1, 0, 0, 8, 1, AwcPairMode::none, Signal::noise},
    {"stereo16_44k1_sines_pairs", 16, 44100, 2, 2048, 1, 0, 0, 8, 2, AwcPairMode::automatic, Signal::sines},
    {"bed51_24_48k_sines_3sub_pairs", 24, 48000, 6, 2048, 1, 0, 0, 12, 3, AwcPairMode::automatic, Signal::sines},
    {"bed51_16_96k_mixed", 16, 96000, 6, 4096, 1, 0, 0, 16, 1, AwcPairMode::automatic, Signal::mixed},
    {"bed714_24_48k_mixed_4sub", 24, 48000, 12, 1920, 1, 0, 0, 8, 4, AwcPairMode::automatic, Signal::mixed},
    {"bed714_24_96k_noise", 24, 96000, 12, 4096, 1, 0, 0, 4, 2, AwcPairMode::none, Signal::noise},
    {"bed131_24_44k1_edges", 24, 44100, 14, 2048, 1, 0, 0, 8, 3, AwcPairMode::automatic, Signal::edges},
    {"bed131_16_48k_silence", 16, 48000, 14, 1024, 1, 0, 0, 8, 2, AwcPairMode::automatic, Signal::silence},
    {"mono24_48k_order1_many_sub", 24, 48000, 1, 1024, 1, 0, 0, 1, 9, AwcPairMode::none, Signal::sines},
    {"stereo24_48k_order16_edges", 24, 48000, 2, 1024, 1, 0, 0, 16, 1, AwcPairMode::automatic, Signal::edges},
    {"tri24_48k_factor2_preamble1", 24, 48000, 3, 2048, 2, 0, 1, 8, 2, AwcPairMode::automatic, Signal::mixed},
    {"quad16_96k_factor4_preamble3", 16, 96000, 4, 4096, 4, 0, 3, 8, 2, AwcPairMode::automatic, Signal::sines},
    {"stereo24_48k_short_block", 24, 48000, 2, 1024, 1, 700, 0, 8, 2, AwcPairMode::automatic, Signal::noise},
};

// `start` and `end` are bit positions of the payload inside `bytes`.
struct Payload {
  std::vector<std::uint8_t> bytes;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A few unrelated bits go first so that the payload starts off a byte edge.
template <typename Encode>
Payload encode_with_offset(Encode&& encode, bool& ok) {
  // Three bits before and seven after mean the reader must honour both bounds. The
  // `remaining_bits() == 0` checks then prove the decoder stops exactly at `end`.
  BitWriter w;
  w.write_bits(0b101, 3);
  Payload p;
  p.start = w.bit_position();
  ok = encode(w);
  p.end = w.bit_position();
  w.write_bits(0x2a, 7);
  p.bytes = w.take_bytes();
  return p;
}

class AwcLosslessRoundTrip : public ::testing::TestWithParam<LosslessCase> {};

TEST_P(AwcLosslessRoundTrip, DecodesBitExactly) {
  const LosslessCase& tc = GetParam();
  AwcStreamGeometry g;
  g.block_size = tc.block;
  g.sample_rate = tc.rate;
  g.factor = tc.factor;
  g.bit_depth = static_cast<std::uint8_t>(tc.depth);
  g.partition_threshold = 0;
  // For example, frame 4096 with factor 4 gives 1024 samples per channel.
  const std::uint32_t fs = tc.frame / tc.factor;

  // Two access units with different seeds (`au + 1`). The threshold is set back to 0 at the end of
  // each pass, so both passes start from the same geometry.
  for (std::uint32_t au = 0; au < 2; ++au) {
    std::vector<std::vector<std::int32_t>> pcm;
    for (std::uint32_t c = 0; c < tc.channels; ++c) pcm.push_back(make_channel(tc.signal, c, fs, tc.depth, au + 1));
    AwcEncodeOptions o;
    o.lpc_order = tc.order;
    o.preamble = tc.preamble;
    o.subblock_count = tc.subblocks;
    o.pair_mode = tc.pairs;
    AwcEncodeReport report;
    std::string error;
    bool ok = false;
    const Payload p = encode_with_offset(
        [&](BitWriter& w) { return encode_awc_lossless(w, g, tc.frame, pcm, o, report, error); }, ok);
    ASSERT_TRUE(ok) << error;
    ASSERT_EQ(report.payload_bits, p.end - p.start);
    const std::uint64_t t = report.partition_total;
    // The coded partition must hold at least one sample and no more than the channel length.
    ASSERT_GT(t, 0u);
    ASSERT_LE(t, fs);
    // Without a preamble the minimum is 0; otherwise it is preamble + 1, for example 4 for a
    // preamble of 3.
    EXPECT_EQ(report.min_partition_threshold, tc.preamble == 0 ? 0u : tc.preamble + 1);
    // Samples past the partition are not coded; the decoder gives zeros there.
    for (auto& ch : pcm) std::fill(ch.begin() + static_cast<std::ptrdiff_t>(t), ch.end(), 0);

    // The tightest threshold the report allows must be accepted.
    g.partition_threshold = static_cast<std::uint16_t>(report.min_partition_threshold);
    // Bit-exact whichever predictor path the processor level selects.
    test::for_each_cpu_level([&](CpuLevel level) {
      // The reader is rebuilt for each level because decoding consumes it.
      AwcWorkspace workspace(level);
      BitReader reader(p.bytes, p.start, p.end);
      std::vector<std::vector<std::int32_t>> out;
      std::vector<std::uint32_t> depths;
      ASSERT_TRUE(decode_awc_lossless(reader, g, tc.channels, tc.frame, workspace, out, error, &depths)) << error;
      EXPECT_EQ(reader.remaining_bits(), 0u);
      ASSERT_EQ(out.size(), tc.channels);
      for (std::uint32_t c = 0; c < tc.channels; ++c) {
        ASSERT_EQ(out[c].size(), fs);
        EXPECT_EQ(out[c], pcm[c]) << "channel " << c;
      }
      // A stream without explicit depths must report the nominal depth for every channel.
      EXPECT_EQ(depths, std::vector<std::uint32_t>(tc.channels, tc.depth));
    });
    // Pairs are required only where the signal is correlated across neighbours; `report.pairs`
    // holds one list per subblock, and their sizes are summed.
    if (tc.pairs == AwcPairMode::automatic && tc.signal == Signal::sines && tc.channels >= 2) {
      std::size_t pair_count = 0;
      for (const auto& list : report.pairs) pair_count += list.size();
      EXPECT_GT(pair_count, 0u) << "correlated channels should get pairs";
    }
    g.partition_threshold = 0;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AwcLosslessRoundTrip, ::testing::ValuesIn(kLosslessCases),
                         [](const ::testing::TestParamInfo<LosslessCase>& info) { return info.param.name; });

// Explicit subblock lengths, chained pairs (a channel lifted twice, and one
// used as the left side after being lifted) and per-channel depths.
TEST(AwcLossless, ChainedPairsMixedDepthsExplicitSubblocks) {
  AwcStreamGeometry g;
  g.sample_rate = 48000;
  g.bit_depth = 24;
  const std::uint32_t frame = 1500;
  // Each channel is generated at its own depth so its samples fit the depth it is coded with.
  std::vector<std::uint32_t> depths = {24, 16, 20, 24};
  std::vector<std::vector<std::int32_t>> pcm;
  for (std::uint32_t c = 0; c < 4; ++c) pcm.push_back(make_channel(Signal::mixed, c, frame, depths[c], 5));
  AwcEncodeOptions o;
  o.lpc_order = 6;
  // The lengths sum to the 1500-sample frame. The three pair lists below line up with these three
  // subblocks, in the same order.
  o.subblock_lengths = {3, 997, 500};
  o.bit_depths = depths;
  o.pair_mode = AwcPairMode::given;
  o.pairs = {{{0, 1, 47}}, {{0, 1, 40}, {1, 2, 10}, {3, 2, 62}}, {{2, 3, 0}, {3, 0, 31}, {0, 1, 55}}};
  BitWriter w;
  AwcEncodeReport report;
  std::string error;
  ASSERT_TRUE(encode_awc_lossless(w, g, frame, pcm, o, report, error)) << error;
  // This stream has no leading bits, so it is read from bit 0 to the writer's end.
  BitReader reader(w.bytes(), 0, w.bit_position());
  std::vector<std::vector<std::int32_t>> out;
  std::vector<std::uint32_t> got_depths;
  AwcWorkspace workspace;
  ASSERT_TRUE(decode_awc_lossless(reader, g, 4, frame, workspace, out, error, &got_depths)) << error;
  EXPECT_EQ(reader.remaining_bits(), 0u);
  EXPECT_EQ(out, pcm);
  EXPECT_EQ(got_depths, depths);

  // A common depth other than the nominal one (mode 1).
  o.bit_depths = {20, 20, 20, 20};
  // A fresh writer is used, while the workspace and `out` are reused, so a second decode into
  // filled buffers must still give the right result.
  BitWriter w2;
  ASSERT_TRUE(encode_awc_lossless(w2, g, frame, pcm, o, report, error)) << error;
  BitReader r2(w2.bytes(), 0, w2.bit_position());
  ASSERT_TRUE(decode_awc_lossless(r2, g, 4, frame, workspace, out, error, &got_depths)) << error;
  EXPECT_EQ(out, pcm);
  EXPECT_EQ(got_depths, o.bit_depths);
}

// Extreme 32-bit values: prediction and residual arithmetic wrap, and the
// round trip must still be exact.
TEST(AwcLossless, WrapAroundExtremes) {
  AwcStreamGeometry g;
  g.sample_rate = 48000;
  g.bit_depth = 32;
  const std::uint32_t frame = 256;
  std::vector<std::vector<std::int32_t>> pcm(2, std::vector<std::int32_t>(frame));
  std::mt19937 rng(3);
  for (std::uint32_t i = 0; i < frame; ++i) {
    // Channel 0 cycles through minimum, maximum and random values, which drives the wrapping
    // arithmetic on every third sample.
    pcm[0][i] = (i % 3 == 0) ? INT32_MIN : (i % 3 == 1) ? INT32_MAX : static_cast<std::int32_t>(rng());
    pcm[1][i] = static_cast<std::int32_t>(rng());
  }
  AwcEncodeOptions o;
  o.lpc_order = 16;
  o.subblock_count = 3;
  o.pair_mode = AwcPairMode::given;
  // There is one list per subblock (three), and the last subblock has no pairs.
  o.pairs = {{{0, 1, 62}}, {{1, 0, 0}}, {}};
  BitWriter w;
  AwcEncodeReport report;
  std::string error;
  ASSERT_TRUE(encode_awc_lossless(w, g, frame, pcm, o, report, error)) << error;
  BitReader reader(w.bytes(), 0, w.bit_position());
  std::vector<std::vector<std::int32_t>> out;
  AwcWorkspace workspace;
  ASSERT_TRUE(decode_awc_lossless(reader, g, 2, frame, workspace, out, error)) << error;
  EXPECT_EQ(out, pcm);
}

// The prediction must actually compress a smooth signal.
TEST(AwcLossless, PredictionCompressesSines) {
  AwcStreamGeometry g;
  g.sample_rate = 48000;
  g.bit_depth = 24;
  const std::uint32_t frame = 2048;
  std::vector<std::vector<std::int32_t>> pcm(1, std::vector<std::int32_t>(frame));
  for (std::uint32_t i = 0; i < frame; ++i) {
    pcm[0][i] =
        static_cast<std::int32_t>(std::llround((0.45 * std::sin(0.2 * i) + 0.45 * std::sin(0.45 * i + 1)) * 8388607.0));
  }
  // Default options; the only change between the two encodes is turning `predict` off.
  AwcEncodeOptions o;
  BitWriter with;
  BitWriter without;
  AwcEncodeReport report;
  std::string error;
  ASSERT_TRUE(encode_awc_lossless(with, g, frame, pcm, o, report, error)) << error;
  o.predict = false;
  ASSERT_TRUE(encode_awc_lossless(without, g, frame, pcm, o, report, error)) << error;
  // With prediction the stream must be less than half the size of the one without.
  EXPECT_LT(with.bit_position() * 2, without.bit_position()) << with.bit_position() << " vs " << without.bit_position();
}

struct TransparentCase {
  const char* name;
  unsigned depth;
  std::uint32_t channels;
  std::uint32_t frame;
  std::uint32_t order;
  std::uint32_t subblocks;
  bool escape;
  // `precision` is read only when `escape` is set; otherwise the default precision for the depth
  // is used.
  std::uint32_t precision;  // with escape
  std::uint8_t code;
  AwcPairMode pairs;
  Signal signal;
};

const TransparentCase kTransparentCases[] = {
    {"stereo24_code0_x256", 24, 2, 1024, 8, 1, false, 0, 0, AwcPairMode::none, Signal::sines},
    {"stereo24_pairs", 24, 2, 2048, 8, 2, false, 0, 10, AwcPairMode::automatic, Signal::sines},
    {"bed51_16_code47", 16, 6, 1024, 12, 3, false, 0, 47, AwcPairMode::automatic, Signal::mixed},
    {"bed51_16_unit_scale_exact", 16, 6, 1024, 8, 1, false, 0, 0, AwcPairMode::none, Signal::mixed},
    {"quad24_escape_fine", 24, 4, 1024, 1, 2, true, 1, 20, AwcPairMode::automatic, Signal::sines},
    {"quad20_escape_coarse", 20, 4, 1024, 16, 1, true, 0, 3, AwcPairMode::none, Signal::noise},
    {"bed714_24_edges", 24, 12, 1920, 8, 4, false, 0, 100, AwcPairMode::automatic, Signal::edges},
    {"mono16_silence", 16, 1, 1024, 4, 1, false, 0, 5, AwcPairMode::none, Signal::silence},
};

class AwcTransparentRoundTrip : public ::testing::TestWithParam<TransparentCase> {};

TEST_P(AwcTransparentRoundTrip, DecodesAsPredictedWithinScale) {
  const TransparentCase& tc = GetParam();
  AwcStreamGeometry g;
  g.sample_rate = 48000;
  g.bit_depth = static_cast<std::uint8_t>(tc.depth);
  std::vector<std::vector<std::int32_t>> pcm;
  for (std::uint32_t c = 0; c < tc.channels; ++c) pcm.push_back(make_channel(tc.signal, c, tc.frame, tc.depth, 9));
  AwcEncodeOptions o;
  o.lpc_order = tc.order;
  o.subblock_count = tc.subblocks;
  o.escape = tc.escape;
  o.precision = tc.precision;
  o.scale_code = tc.code;
  o.pair_mode = tc.pairs;
  AwcEncodeReport report;
  std::string error;
  bool ok = false;
  const Payload p = encode_with_offset(
      [&](BitWriter& w) { return encode_awc_transparent(w, g, tc.frame, pcm, o, report, error); }, ok);
  ASSERT_TRUE(ok) << error;
  // This is the step the encoder should report: precision from the escape or the depth default,
  // combined with the scale code.
  const std::uint32_t expected_scale =
      awc::error_scale(tc.escape ? tc.precision : awc::default_scale_precision(tc.depth), tc.code);
  EXPECT_EQ(report.error_scale, expected_scale);

  // `out` is declared outside the lambda, so the checks after it see the last level's decode.
  std::vector<std::vector<std::int32_t>> out;
  test::for_each_cpu_level([&](CpuLevel level) {
    AwcWorkspace workspace(level);
    BitReader reader(p.bytes, p.start, p.end);
    std::vector<std::uint32_t> depths;
    ASSERT_TRUE(decode_awc_transparent(reader, g, tc.channels, tc.frame, workspace, out, error, &depths)) << error;
    EXPECT_EQ(reader.remaining_bits(), 0u);
    // The decoder must reproduce the encoder's own reconstruction exactly, not merely approximate
    // the input.
    EXPECT_EQ(out, report.reconstruction);
    EXPECT_EQ(depths, std::vector<std::uint32_t>(tc.channels, tc.depth));
  });
  // A failed ASSERT only left the lambda; this stops before `out` is measured against a decode
  // that did not finish.
  if (HasFatalFailure()) return;

  // Rounding to the nearest step leaves at most half a step per sample; a
  // rotation mixes two such errors (cos + sin <= 1.4143) and adds at most a
  // few units of single-precision rounding and truncation.
  bool rotated = false;
  for (const auto& list : report.pairs) rotated = rotated || !list.empty();
  // 0.7072 is half of the 1.4143 mixing bound, rounded up. For example, a step of 256 allows 128
  // without rotation and about 185 with it.
  const double bound = rotated ? expected_scale * 0.7072 + 4.0 : expected_scale / 2.0;
  std::int64_t worst = 0;
  for (std::uint32_t c = 0; c < tc.channels; ++c) {
    for (std::uint32_t i = 0; i < tc.frame; ++i) {
      worst = std::max<std::int64_t>(worst, std::llabs(std::int64_t{out[c][i]} - pcm[c][i]));
    }
  }
  EXPECT_LE(static_cast<double>(worst), bound);
  // This second, looser cap holds whatever the rotation: one full step plus 4.
  EXPECT_LE(worst, static_cast<std::int64_t>(expected_scale) + 4);
  // A unit step with no rotation has nothing to round, so the result must equal the input.
  if (expected_scale == 1 && !rotated) {
    EXPECT_EQ(out, pcm);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AwcTransparentRoundTrip, ::testing::ValuesIn(kTransparentCases),
                         [](const ::testing::TestParamInfo<TransparentCase>& info) { return info.param.name; });

// Chained rotations over a few subblocks, including the 45-degree entry.
TEST(AwcTransparent, GivenRotationChains) {
  AwcStreamGeometry g;
  g.sample_rate = 44100;
  g.bit_depth = 24;
  const std::uint32_t frame = 1200;
  std::vector<std::vector<std::int32_t>> pcm;
  for (std::uint32_t c = 0; c < 3; ++c) pcm.push_back(make_channel(Signal::sines, c, frame, 24, 2));
  AwcEncodeOptions o;
  o.lpc_order = 5;
  // The lengths sum to the 1200-sample frame, with a two-sample first subblock; the three pair
  // lists below follow them in order.
  o.subblock_lengths = {2, 598, 600};
  o.scale_code = 1;
  o.pair_mode = AwcPairMode::given;
  o.pairs = {{{0, 1, 16}}, {{0, 1, 1}, {1, 2, 9}}, {{2, 0, 16}, {0, 1, 6}}};
  BitWriter w;
  AwcEncodeReport report;
  std::string error;
  ASSERT_TRUE(encode_awc_transparent(w, g, frame, pcm, o, report, error)) << error;
  BitReader reader(w.bytes(), 0, w.bit_position());
  std::vector<std::vector<std::int32_t>> out;
  AwcWorkspace workspace;
  ASSERT_TRUE(decode_awc_transparent(reader, g, 3, frame, workspace, out, error)) << error;
  EXPECT_EQ(reader.remaining_bits(), 0u);
  EXPECT_EQ(out, report.reconstruction);
  for (std::uint32_t c = 0; c < 3; ++c) {
    for (std::uint32_t i = 0; i < frame; ++i) {
      // Each sample must stay within 2 * 256 + 8 = 520 of the input.
      ASSERT_LE(std::llabs(std::int64_t{out[c][i]} - pcm[c][i]), 2 * 256 + 8) << c << " " << i;
    }
  }
}

// Options are reset with `o = {}` between checks so that each refusal comes from a single setting.
TEST(AwcEncoder, RefusesWhatCannotBeCoded) {
  AwcStreamGeometry g;
  g.sample_rate = 48000;
  g.bit_depth = 24;
  std::vector<std::vector<std::int32_t>> pcm(2, std::vector<std::int32_t>(256, 1));
  BitWriter w;
  AwcEncodeReport report;
  std::string error;
  AwcEncodeOptions o;
  // Order 17 is refused; the orders accepted elsewhere run from 1 to 16.
  o.lpc_order = 17;
  EXPECT_FALSE(encode_awc_lossless(w, g, 256, pcm, o, report, error));
  o = {};
  // These lengths sum to 200, not the 256-sample frame.
  o.subblock_lengths = {100, 100};
  EXPECT_FALSE(encode_awc_lossless(w, g, 256, pcm, o, report, error));
  o = {};
  o.pair_mode = AwcPairMode::given;
  // Pair entries with 62 as the third value are accepted in other tests; 63 must be refused.
  o.pairs = {{{0, 1, 63}}};
  EXPECT_FALSE(encode_awc_lossless(w, g, 256, pcm, o, report, error));
  o = {};
  o.lpc_order = 1;  // transparent order 1 needs the escape
  EXPECT_FALSE(encode_awc_transparent(w, g, 256, pcm, o, report, error));
  o = {};
  g.bit_depth = 20;  // no default precision
  EXPECT_FALSE(encode_awc_transparent(w, g, 256, pcm, o, report, error));
  // The depth is restored to 24 so the last check fails only on the block size.
  g.bit_depth = 24;
  g.block_size = 300;  // longer than the frame
  EXPECT_FALSE(encode_awc_lossless(w, g, 256, pcm, o, report, error));
  // The last refusal must leave a message in `error`.
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace arok
