// Hand-built AWC payloads: the field layout read bit by bit, the semantic
// corner cases (depth modes, history rule, lifting, rotation, scales) and the
// exact failure messages; then truncated and random payloads, which must fail
// cleanly.
#include <bit>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "codec/awc/awc_decoder.h"
#include "encode/awc/awc_encoder.h"
#include "encode/ldc/ldc_encoder.h"

namespace arok {
namespace {

// Fields in writing order; padding bits at the end are outside the payload.
struct Bits {
  // Every write is wrapped in EXPECT_TRUE, so a failed write marks the test failed but lets the
  // payload builder continue and chain calls.
  BitWriter w;
  Bits& put(std::uint64_t value, unsigned width) {
    EXPECT_TRUE(w.write_bits(value, width));
    return *this;
  }
  Bits& varint(std::uint64_t value) {
    // The subblock count is written as a group varint with groups of 3 bits.
    EXPECT_TRUE(w.write_group_varint(value, 3));
    return *this;
  }
  // One LDC vector of a subblock of the given length and index.
  Bits& residual(const std::vector<std::int32_t>& values, std::uint32_t subblock, std::uint32_t order,
                 std::uint64_t segment = 960) {
    // The granule split depends on the subblock index, its length, the segment size and the LPC
    // order. It must match what the decoder derives, or the vector would not read back.
    std::vector<std::uint64_t> granules;
    EXPECT_TRUE(awc::subvector_granule_sizes(subblock, values.size(), segment, order, granules));
    std::string error;
    EXPECT_TRUE(encode_ldc_vector(w, values, granules, error)) << error;
    return *this;
  }
  // position is the bit offset of the next field, which the failure tests use to predict the bit=
  // figures in messages.
  std::uint64_t position() const { return w.bit_position(); }
};

// Block 0 and threshold 0 are the defaults used by nearly every case. Only the failure and
// robustness tests set them to anything else.
AwcStreamGeometry geometry(std::uint32_t factor = 1, std::uint8_t depth = 24, std::uint32_t block = 0,
                           std::uint16_t threshold = 0) {
  AwcStreamGeometry g;
  g.block_size = block;
  g.sample_rate = 48000;
  g.factor = factor;
  g.bit_depth = depth;
  g.partition_threshold = threshold;
  return g;
}

struct Result {
  bool ok = false;
  std::string error;
  std::vector<std::vector<std::int32_t>> channels;
  std::vector<std::uint32_t> depths;
  std::uint64_t remaining = 0;
};

Result run(bool transparent, const Bits& bits, const AwcStreamGeometry& g, std::uint32_t channels, std::uint32_t frame,
           std::uint64_t padding = 0) {
  // The payload is copied so that the same Bits can be decoded several times, with and without
  // padding.
  BitWriter copy = bits.w;
  const std::uint64_t end = copy.bit_position();
  // Padding ones are appended after the payload end, and the reader is limited to end plus
  // padding, so remaining reveals how many bits the decoder left unread.
  for (std::uint64_t i = 0; i < padding; ++i) copy.write_bit(true);
  const std::vector<std::uint8_t> bytes = copy.bytes();
  BitReader reader(bytes, 0, end + padding);
  Result r;
  // Each run gets a fresh workspace, so no earlier decode can affect this one.
  AwcWorkspace workspace;
  r.ok = transparent ? decode_awc_transparent(reader, g, channels, frame, workspace, r.channels, r.error, &r.depths)
                     : decode_awc_lossless(reader, g, channels, frame, workspace, r.channels, r.error, &r.depths);
  r.remaining = reader.remaining_bits();
  return r;
}

Result lossless(const Bits& bits, const AwcStreamGeometry& g, std::uint32_t channels, std::uint32_t frame,
                std::uint64_t padding = 0) {
  return run(false, bits, g, channels, frame, padding);
}
Result transparent(const Bits& bits, const AwcStreamGeometry& g, std::uint32_t channels, std::uint32_t frame,
                   std::uint64_t padding = 0) {
  return run(true, bits, g, channels, frame, padding);
}

// ---------------------------------------------------------------- lossless

TEST(AwcLosslessPayload, PlainResidualComesBackUnpredicted) {
  // One channel, one subblock, no coefficients: the output is the residual.
  const std::vector<std::int32_t> x = {5, -3, 0, 8388607, -8388608, 1, 2, 3};
  Bits b;
  // With factor 1 no preamble is read, so the mode bit comes first.
  b.put(0, 1).put(0, 4).varint(0);  // mode 0, order 1, one subblock
  // Angle flag 0 means no coefficients. Residual flag 1 means an LDC vector follows.
  b.put(0, 1).put(1, 1).residual(x, 0, 1);
  const Result r = lossless(b, geometry(), 1, 8);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.remaining, 0u);
  EXPECT_EQ(r.channels[0], x);
  // In mode 0 each channel takes the nominal depth of 24 from the geometry.
  EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{24}));
}

TEST(AwcLosslessPayload, BitDepthModes) {
  // Mode 1: bits 1, 0, then 23 in five bits -> every channel 24.
  Bits b;
  // Two channels require the pair flag, which follows the subblock count.
  b.put(1, 1).put(0, 1).put(23, 5).put(0, 4).varint(0).put(0, 1);  // no pairs
  // For each channel, angle flag 0 and residual flag 0 mean no coefficients and no residual.
  for (int c = 0; c < 2; ++c) b.put(0, 1).put(0, 1);
  Result r = lossless(b, geometry(), 2, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{24, 24}));

  // Mode 2: bits 1, 1, and after the pairs one 5-bit depth per channel.
  Bits b2;
  // In mode 2 the per-channel depths follow the pair flag, each written as depth minus 1: 15 and
  // 19 give 16 and 20.
  b2.put(1, 1).put(1, 1).put(0, 4).varint(0).put(0, 1).put(15, 5).put(19, 5);
  for (int c = 0; c < 2; ++c) b2.put(0, 1).put(0, 1);
  r = lossless(b2, geometry(), 2, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{16, 20}));
  EXPECT_EQ(r.remaining, 0u);

  // Mode 0 with a 16-bit nominal depth.
  Bits b3;
  // With mode 0 and a 16-bit geometry the reported depth is 16, not 24.
  b3.put(0, 1).put(0, 4).varint(0).put(0, 1).put(0, 1);
  r = lossless(b3, geometry(1, 16), 1, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{16}));
}

// A subblock no longer than the padded order (4 for order 1) does not make
// its samples history for the next one; a longer one does.
TEST(AwcLosslessPayload, HistoryRule) {
  for (const std::uint64_t first_len : {4u, 5u}) {
    const std::uint64_t total = first_len + 4;
    std::vector<std::int32_t> first(first_len, 0);
    first.back() = 1000;
    Bits b;
    // varint(1) means two subblocks. The first one's length minus 1 is written in bit_width(total
    // - 1) bits: 3 bits for total 8 and 4 bits for total 9.
    b.put(0, 1).put(0, 4).varint(1).put(first_len - 1, std::bit_width(total - 1));
    b.put(0, 1).put(1, 1).residual(first, 0, 1);  // subblock 0: plain residual
    // Angle flag 1 followed by a single 6-bit index, since order 1 has one coefficient.
    b.put(1, 1).put(63, 6).put(0, 1);             // subblock 1: k = R[63], zero residual
    const Result r = lossless(b, geometry(), 1, static_cast<std::uint32_t>(total));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.remaining, 0u);
    // With history: trunc(8381384 x 1000 / 2^23) = 999, then decaying.
    const std::int32_t expected = first_len > 4 ? 999 : 0;
    EXPECT_EQ(r.channels[0][first_len], expected) << first_len;
    // The same coefficient applied to 999 gives 998 in the history case. Without history, zero
    // input gives 0.
    EXPECT_EQ(r.channels[0][first_len + 1], first_len > 4 ? 998 : 0);
  }
}

// Within one subblock the predictor runs on its own output.
TEST(AwcLosslessPayload, PredictorRecursion) {
  // Order 2, k = [R[40], R[28]]; first sample from zeros, then recursive.
  const auto& table = awc::reflection_table();
  // Reflection coefficients taken from the table are converted to direct LPC coefficients, and the
  // reference prediction is built from those.
  std::int32_t k[2] = {table[40], table[28]};
  std::int32_t a[2];
  awc::reflection_to_lpc(k, 2, a);
  const std::vector<std::int32_t> res = {100000, 0, -5, 7, 0, 0};
  std::vector<std::int32_t> expected(res.size());
  for (std::size_t n = 0; n < res.size(); ++n) {
    const std::int64_t x1 = n >= 1 ? expected[n - 1] : 0;
    const std::int64_t x2 = n >= 2 ? expected[n - 2] : 0;
    // The products are formed in 64 bits before dividing by 2^23, which would otherwise overflow.
    // C++ division truncates toward zero, and the decoder must round the same way.
    const std::int64_t p = (std::int64_t{a[0]} * x1 + std::int64_t{a[1]} * x2) / 8388608;
    expected[n] = static_cast<std::int32_t>(p + res[n]);
  }
  Bits b;
  // Order field 1 means order 2, so the angle flag is followed by two 6-bit indices.
  b.put(0, 1).put(1, 4).varint(0).put(1, 1).put(40, 6).put(28, 6).put(1, 1).residual(res, 0, 2);
  const Result r = lossless(b, geometry(), 1, 6);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channels[0], expected);
}

Bits lifting_payload(std::uint32_t angle, bool mode2, std::uint32_t d0, std::uint32_t d1,
                     const std::vector<std::int32_t>& left, const std::vector<std::int32_t>& right) {
  Bits b;
  if (mode2) {
    b.put(1, 1).put(1, 1);
  } else {
    b.put(0, 1);
  }
  b.put(0, 4).varint(0);
  // With two channels no pair count is written, and each index takes one bit: left 0, right 1,
  // followed by the 6-bit angle.
  b.put(1, 1).put(0, 1).put(1, 1).put(angle, 6);  // two channels: implicit count, 1-bit indices
  // In mode 2 the channel depths follow the pair, after it rather than before.
  if (mode2) b.put(d0 - 1, 5).put(d1 - 1, 5);
  b.put(0, 1).put(1, 1).residual(left, 0, 1);
  b.put(0, 1).put(1, 1).residual(right, 0, 1);
  return b;
}

TEST(AwcLosslessPayload, LiftingSteps) {
  const std::vector<std::int32_t> left = {1000, -1000, 255, -255, 256, -257, 8388607, -8388608};
  const std::vector<std::int32_t> right = {1, 2, 3, 4, 5, 6, 7, 8};
  // Angle 31 adds nothing.
  Result r = lossless(lifting_payload(31, false, 0, 0, left, right), geometry(), 2, 8);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channels[0], left);
  EXPECT_EQ(r.channels[1], right);
  // Angle 47 at equal depths adds the left channel exactly.
  r = lossless(lifting_payload(47, false, 0, 0, left, right), geometry(), 2, 8);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channels[0], left);
  for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(r.channels[1][i], right[i] + left[i]) << i;
  // Depths 24 (left) and 16 (right): right += trunc(left / 256).
  r = lossless(lifting_payload(47, true, 24, 16, left, right), geometry(), 2, 8);
  ASSERT_TRUE(r.ok) << r.error;
  // The right channel gains trunc(left / 256), truncated toward zero: 1000 gives 3, -1000 gives
  // -3, -257 gives -1, and 8388607 gives 32767.
  const std::vector<std::int32_t> expected = {1 + 3, 2 - 3, 3 + 0, 4 - 0, 5 + 1, 6 - 1, 7 + 32767, 8 - 32768};
  EXPECT_EQ(r.channels[1], expected);
  EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{24, 16}));
  // Angle 63 is not in the table.
  r = lossless(lifting_payload(63, false, 0, 0, left, right), geometry(), 2, 8);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "AWC ICC angle out of range");
}

struct MessageCase {
  const char* name;
  Bits bits;
  AwcStreamGeometry g;
  std::uint32_t channels;
  std::uint32_t frame;
  std::string message;
  std::uint64_t padding = 0;
};

// Only failure and the exact message are checked. Output channels and depths are ignored.
void expect_messages(bool is_transparent, std::vector<MessageCase> cases) {
  for (const MessageCase& c : cases) {
    const Result r = run(is_transparent, c.bits, c.g, c.channels, c.frame, c.padding);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.message) << c.name;
  }
}

TEST(AwcLosslessPayload, FailureMessages) {
  const Bits empty;
  Bits mode_only;
  mode_only.put(1, 1);
  Bits short_depth;
  // In mode 1 the depth needs 5 bits, but only 3 follow.
  short_depth.put(1, 1).put(0, 1).put(3, 3);
  Bits short_order;
  // The order field needs 4 bits, but only 2 follow.
  short_order.put(0, 1).put(1, 2);
  Bits order16;
  // Order value 15 means order 16, which fails against block 16 because the block must be longer
  // than the order.
  order16.put(0, 1).put(15, 4);
  Bits preamble3;
  // The 2-bit preamble of 3 is read only when factor is above 1, before the mode bit.
  preamble3.put(3, 2).put(0, 1).put(0, 4);
  Bits header;
  header.put(0, 1).put(0, 4);
  Bits zero_count = header;
  // The count is stored minus 1, so 0xFFFFFFFF wraps to a count of zero in 32 bits.
  zero_count.varint(0xFFFFFFFFull);
  // T = 1 (factor 2, block 2, preamble 1) split into two subblocks.
  Bits two_of_one;
  // Preamble 1, mode 0, order 1 and varint(1) take 1 + 1 + 4 + 3 = 9 bits, matching bit=9. Block 2
  // minus preamble 1 leaves one sample to split into two subblocks.
  two_of_one.put(1, 1).put(0, 1).put(0, 4).varint(1);
  Bits two_of_one_mode1;
  // The mode 1 depth field adds 1 + 5 bits, which moves the failure to bit 15.
  two_of_one_mode1.put(1, 1).put(1, 1).put(0, 1).put(23, 5).put(0, 4).varint(1);
  Bits one_sub = header;
  one_sub.varint(0);
  Bits count_missing = one_sub;
  // With four channels, the pair flag is followed by a 2-bit count, but only one bit is present.
  count_missing.put(1, 1).put(1, 1);
  Bits count_high = one_sub;
  // Count 3 is stored as 4 pairs among 4 channels, which is too many. The failure comes at bit 1 +
  // 4 + 3 + 1 + 2 = 11.
  count_high.put(1, 1).put(3, 2);
  Bits truncated_pair = one_sub;
  // Pair flag and both 1-bit indices, then only 5 of the 6 angle bits.
  truncated_pair.put(1, 1).put(0, 1).put(1, 1).put(5, 5);
  Bits bad_index = one_sub;
  // With three channels each index takes 2 bits, and left index 3 is not below the span of 3.
  bad_index.put(1, 1).put(0, 1).put(3, 2).put(0, 2).put(0, 6);
  Bits depth_short;
  // The first per-channel depth is whole, but the second has only 3 of its 5 bits.
  depth_short.put(1, 1).put(1, 1).put(0, 4).varint(0).put(0, 1).put(23, 5).put(1, 3);
  Bits angle_short = one_sub;
  // The angle flag is set, but only 3 of the 6 index bits follow.
  angle_short.put(1, 1).put(5, 3);
  Bits residual_flag_missing = one_sub;
  // Angle flag 0, then the payload ends before the residual flag.
  residual_flag_missing.put(0, 1);

  expect_messages(
      false,
      {
          {"no channels", empty, geometry(), 0, 1024, "invalid AWC stream geometry"},
          {"no block", empty, geometry(), 1, 0, "invalid AWC stream geometry"},
          {"factor 3", empty, geometry(3), 1, 1024, "AWC per-stream frame length is not integral"},
          {"factor 0", empty, geometry(0), 1, 1024, "AWC per-stream frame length is not integral"},
          {"low rate", empty,
           [] {
             auto g = geometry();
             // A rate of 49 makes the segment size zero and is rejected before any bit is read.
             g.sample_rate = 49;
             return g;
           }(),
           1, 1024, "AWC segment_size is zero"},
          {"no preamble", empty, geometry(2), 1, 1024, "AWC preamble read failed"},
          {"preamble 3 >= 3", preamble3, geometry(4, 24, 0, 3), 1, 1024, "AWC preamble exceeds partition threshold"},
          {"mode cut", mode_only, geometry(), 1, 1024, "AWC bitdepth mode parse failed"},
          {"depth cut", short_depth, geometry(), 1, 1024, "AWC bitdepth mode parse failed"},
          {"order cut", short_order, geometry(), 1, 1024, "AWC LPC order parse failed"},
          {"order 16, block 16", order16, geometry(), 1, 16, "AWC block_size must exceed LPC order"},
          {"preamble past block", preamble3, geometry(4, 24, 2), 1, 1024, "AWC partition granule total is zero"},
          {"block past frame", header, geometry(1, 24, 2000), 1, 1024,
           "AWC partition total exceeds per-stream frame length partition_total=2000 frame_length=1024"},
          {"no count", header, geometry(), 1, 1024, "AWC subblock VLQ read failed"},
          {"count wraps", zero_count, geometry(), 1, 1024, "AWC zero subblock count"},
          {"T=1 in two", two_of_one, geometry(2, 24, 2), 1, 1024,
           "AWC subblock partition read failed (partition_total=1 subblocks=2 lpc_order=1 preamble=1 bitdepth_mode=0 "
           "bitdepth_width=0 block_size=2 bit=9 remaining=7)",
           7},
          {"T=1 in two, mode 1", two_of_one_mode1, geometry(2, 24, 2), 1, 1024,
           "AWC subblock partition read failed (partition_total=1 subblocks=2 lpc_order=1 preamble=1 bitdepth_mode=1 "
           "bitdepth_width=24 block_size=2 bit=15 remaining=0)"},
          {"pair flag", one_sub, geometry(), 2, 1024, "AWC ICC subblocks=1: AWC ICC pair flag read failed"},
          {"pair count", count_missing, geometry(), 4, 1024, "AWC ICC subblocks=1: AWC ICC pair count read failed"},
          {"pair count high", count_high, geometry(), 4, 1024,
           "AWC ICC subblocks=1: AWC ICC pair count out of range span=4 pair_count=4 subblocks=1 sub=0 bit=11"},
          {"pair cut", truncated_pair, geometry(), 2, 1024, "AWC ICC subblocks=1: AWC ICC pair truncated"},
          {"pair index", bad_index, geometry(), 3, 1024,
           "AWC ICC subblocks=1: AWC ICC pair index out of range span=3 left=3 right=0 pair=0 bit=14"},
          {"depth cut per channel", depth_short, geometry(), 2, 1024, "AWC stream error_scale read failed"},
          {"angle flag", one_sub, geometry(), 1, 1024, "AWC angle flag read failed sub=0 stream=0 bit=8"},
          {"angle cut", angle_short, geometry(), 1, 1024,
           "AWC angle read failed sub=0 stream=0 coeff=0 bit=9 prior={}"},
          {"residual flag", residual_flag_missing, geometry(), 1, 1024, "AWC residual flag read failed"},
      });
}

TEST(AwcLosslessPayload, ResidualFailureQuotesEarlierResiduals) {
  Bits b;
  b.put(0, 1).put(0, 4).varint(0).put(0, 1);  // two channels, no pairs
  // Channel 0's LDC vector starts after its angle and residual flags, 2 bits past the current
  // position.
  const std::uint64_t first_at = b.position() + 2;
  b.put(0, 1).put(1, 1).residual({1, 2, 3, 4, 5, 6, 7, 8}, 0, 1);
  const std::uint64_t first_end = b.position();
  // Channel 1 starts an LDC vector, with diff 0 and active 1, and is then cut off. Its error must
  // quote the bit range of channel 0's completed vector.
  b.put(0, 1).put(1, 1).put(0, 1).put(1, 1);  // diff 0, active 1, then nothing
  const Result r = lossless(b, geometry(), 2, 8);
  ASSERT_FALSE(r.ok);
  const std::string head = "AWC LDC residual decode failed (sub=0 stream=1 bit=" + std::to_string(first_end + 2) +
                           " stream_start=0 preamble=0 mode=0 lpc=1 subblocks=1 sub_len=8 scale=24 prior={ch=0 "
                           "sub=0 bits=" +
                           std::to_string(first_at) + ".." + std::to_string(first_end) + " diff=";
  EXPECT_EQ(r.error.substr(0, head.size()), head) << r.error;
  const std::string tail = "} current={diff=0 active=1}): LDC custom max subelement flag read failed";
  ASSERT_GE(r.error.size(), tail.size());
  EXPECT_EQ(r.error.substr(r.error.size() - tail.size()), tail) << r.error;
}

// ------------------------------------------------------------- transparent

TEST(AwcTransparentPayload, OrderNibblesAndEscape) {
  Bits order11;
  // A nonzero first nibble gives order value plus 1, so 10 gives 11. The transparent form has no
  // mode bit, so the count is read right after the order.
  order11.put(10, 4);
  Bits order16;
  // A zero first nibble escapes to a second nibble: 15 gives 16 and 0 gives 1.
  order16.put(0, 4).put(15, 4);
  Bits order1;
  order1.put(0, 4).put(0, 4);
  Bits cut;
  // Escape, then only 2 of the second nibble's 4 bits.
  cut.put(0, 4).put(1, 2);
  expect_messages(
      true, {
                {"0101", order11, geometry(), 1, 1024,
                 "transparent AWC subblock VLQ read failed bit=4 remaining=0 preamble=0 lpc=11 factor=1 streams=1"},
                {"0000 1111", order16, geometry(), 1, 1024,
                 "transparent AWC subblock VLQ read failed bit=8 remaining=0 preamble=0 lpc=16 factor=1 streams=1"},
                {"0000 0000", order1, geometry(), 3, 1024,
                 "transparent AWC subblock VLQ read failed bit=8 remaining=0 preamble=0 lpc=1 factor=1 streams=3"},
                {"cut", cut, geometry(), 1, 1024, "transparent AWC LPC order parse failed"},
            });
}

// One channel, one subblock, no coefficients, one coded residual: the output
// is the residual times the error scale.
Bits scaled_payload(bool escape, std::uint32_t precision, std::uint8_t code, const std::vector<std::int32_t>& res) {
  Bits b;
  if (escape) {
    // The escape nibble also marks the presence of the precision flag that follows the residual.
    b.put(0, 4).put(1, 4);  // order 2, escape
  } else {
    b.put(1, 4);  // order 2
  }
  b.varint(0).put(0, 1).put(1, 1).residual(res, 0, 2);
  if (escape) b.put(precision, 1);
  // The 8-bit scale code always comes last, after the residual and any precision flag.
  b.put(code, 8);
  return b;
}

TEST(AwcTransparentPayload, ErrorScales) {
  const std::vector<std::int32_t> res = {1, -2, 0, 3};
  struct Case {
    bool escape;
    std::uint32_t precision;
    std::uint8_t code;
    std::uint8_t depth;
    std::int32_t scale;
  };
  // With the escape at code 10, precision 1 gives scale 11, and precision 0 multiplies that by
  // 256.
  const Case cases[] = {{false, 0, 0, 24, 256},   {false, 0, 255, 24, 4194048}, {false, 0, 47, 16, 48},
                        {true, 1, 10, 24, 11},    {true, 0, 10, 24, 11 * 256},  {true, 1, 255, 20, 16383},
                        {false, 0, 200, 16, 2107}};
  for (const Case& c : cases) {
    const Result r = transparent(scaled_payload(c.escape, c.precision, c.code, res), geometry(1, c.depth), 1, 4);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.remaining, 0u);
    for (std::size_t i = 0; i < res.size(); ++i) EXPECT_EQ(r.channels[0][i], res[i] * c.scale) << int{c.code};
    EXPECT_EQ(r.depths, (std::vector<std::uint32_t>{c.depth}));
  }
  // No valid scale at depth 20 without the escape...
  Result r = transparent(scaled_payload(false, 0, 3, res), geometry(1, 20), 1, 4);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "transparent AWC invalid error scale");
  // ...but an uncoded residual still decodes (prediction only, here 0).
  Bits uncoded;
  // Order 2, one subblock, angle flag 0, residual flag 0. No scale code is read, so the
  // invalid-scale check does not apply.
  uncoded.put(1, 4).varint(0).put(0, 1).put(0, 1);
  r = transparent(uncoded, geometry(1, 20), 1, 4);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channels[0], (std::vector<std::int32_t>{0, 0, 0, 0}));
}

TEST(AwcTransparentPayload, RotationAngles) {
  // Two channels, a pair (0, 1) with the given 4-bit angle code; left 1000,
  // right 0 before the rotation. Scale 1 at depth 16, code 0.
  const auto payload = [](std::uint32_t code) {
    Bits b;
    // Order 2, one subblock, pair flag 1, 1-bit indices 0 and 1, then the 4-bit angle code.
    b.put(1, 4).varint(0).put(1, 1).put(0, 1).put(1, 1).put(code, 4);
    // Channel 0 has no angles, a single residual of 1000 and scale code 0. Channel 1 has no angles
    // and no residual.
    b.put(0, 1).put(1, 1).residual({1000}, 0, 2).put(0, 8);
    b.put(0, 1).put(0, 1);
    return b;
  };
  Result r = transparent(payload(15), geometry(1, 16), 2, 1);
  ASSERT_TRUE(r.ok) << r.error;
  // Code 15 splits 1000 evenly into trunc(1000 × cos 45°) = 707 on both channels.
  EXPECT_EQ(r.channels[0][0], 707);
  EXPECT_EQ(r.channels[1][0], 707);
  r = transparent(payload(0), geometry(1, 16), 2, 1);  // angle 1
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.channels[0][0], 998);
  EXPECT_EQ(r.channels[1][0], 49);
}

TEST(AwcTransparentPayload, FailureMessages) {
  const Bits empty;
  Bits preamble3;
  preamble3.put(3, 2).put(1, 4);
  Bits zero_count;
  zero_count.put(1, 4).varint(0xFFFFFFFFull);
  Bits bad_split;
  // Block 2 at factor 1 gives T = 2. A 1-bit split value of 1 would leave the second subblock
  // empty.
  bad_split.put(1, 4).varint(1).put(1, 1);  // T = 2 (block 2): lengths 2 + 0
  Bits one_sub;
  one_sub.put(1, 4).varint(0);
  // This is the same bits as one_sub, but decoded with two channels, so the missing bit is the
  // pair flag.
  Bits pair_flag = one_sub;
  Bits angle_cut = one_sub;
  // With order 2 the first 6-bit angle reads fully. Only 2 bits remain for the second one
  // (angle=1), which fails at bit 14.
  angle_cut.put(1, 1).put(5, 6).put(1, 2);
  Bits residual_flag = one_sub;
  residual_flag.put(0, 1);
  Bits escape_no_precision;
  // The payload ends right after the residual, where the escape's precision flag was due, so the
  // reported bit is the payload's end.
  escape_no_precision.put(0, 4).put(1, 4).varint(0).put(0, 1).put(1, 1).residual({1, 2}, 0, 2);
  Bits no_code;
  // Only 5 of the 8 code bits are present, and the error reports where the code starts.
  no_code.put(1, 4).varint(0).put(0, 1).put(1, 1).residual({1, 2}, 0, 2).put(7, 5);
  Bits ldc_cut = one_sub;
  ldc_cut.put(0, 1).put(1, 1).put(0, 1).put(1, 1);

  expect_messages(
      true,
      {
          {"no channels", empty, geometry(), 0, 1024, "invalid transparent AWC stream geometry"},
          {"factor 3", empty, geometry(3), 1, 1024, "transparent AWC per-stream frame length is not integral"},
          {"low rate", empty,
           [] {
             auto g = geometry();
             g.sample_rate = 49;
             return g;
           }(),
           1, 1024, "transparent AWC segment_size is zero"},
          {"no preamble", empty, geometry(4), 1, 1024, "transparent AWC preamble read failed"},
          {"preamble 3 >= 1", preamble3, geometry(4, 24, 0, 1), 1, 1024,
           "transparent AWC preamble exceeds partition threshold"},
          {"preamble past block", preamble3, geometry(4, 24, 3), 1, 1024,
           "transparent AWC block_size must exceed preamble"},
          {"count wraps", zero_count, geometry(), 1, 1024, "transparent AWC zero subblock count"},
          {"bad split", bad_split, geometry(1, 24, 2), 1, 1024, "transparent AWC subblock partition read failed"},
          {"pair flag", pair_flag, geometry(), 2, 1024, "AWC ICC pair flag read failed"},
          {"angle flag", one_sub, geometry(), 1, 1024,
           "transparent AWC angle flag read failed sub=0 stream=0 bit=7 preamble=0 lpc=2 subblocks=1 sub_len=1024 "
           "factor=1"},
          {"angle cut", angle_cut, geometry(), 1, 1024,
           "transparent AWC angle read failed sub=0 stream=0 angle=1 bit=14 prior={}"},
          {"residual flag", residual_flag, geometry(), 1, 1024,
           "transparent AWC residual flag read failed sub=0 stream=0 bit=8"},
          {"precision", escape_no_precision, geometry(), 1, 2,
           "transparent AWC error scale precision flag read failed sub=0 stream=0 bit=" +
               std::to_string(escape_no_precision.position())},
          {"scale code", no_code, geometry(), 1, 2,
           "transparent AWC error_scale_factor read failed sub=0 stream=0 bit=" +
               std::to_string(no_code.position() - 5)},
      });
  // The LDC vector is cut after its diff and active fields, so the message carries both the
  // transparent context and the LDC reason.
  const Result r = transparent(ldc_cut, geometry(), 1, 8);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "transparent AWC LDC vector decode failed sub=0 stream=0 bit=9 prior={} current={diff=0 active=1}: "
            "LDC custom max subelement flag read failed");
}

// ------------------------------------------------------------- robustness

std::vector<std::vector<std::int32_t>> noise(std::uint32_t channels, std::uint32_t n, std::uint32_t seed) {
  // A random walk with steps of at most ±18750 gives correlated, audio-like channels. Over 96
  // samples it stays within ±1800000, well inside 24 bits.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int32_t> d(-300000, 300000);
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(n));
  for (auto& ch : out) {
    std::int32_t walk = 0;
    for (auto& v : ch) v = walk += d(rng) / 16;
  }
  return out;
}

// Every proper prefix of a valid payload lacks bits the decoder needs.
TEST(AwcPayloadRobustness, EveryTruncationFailsCleanly) {
  // At factor 2 a frame of 192 gives 96 samples per stream, which is why noise produces frame / 2.
  const AwcStreamGeometry g = geometry(2, 24);
  const std::uint32_t frame = 192;
  const auto pcm = noise(3, frame / 2, 4);
  AwcEncodeOptions o;
  o.lpc_order = 3;
  o.preamble = 1;
  o.subblock_count = 2;
  o.pair_mode = AwcPairMode::given;
  AwcEncodeReport report;
  std::string error;
  for (const bool is_transparent : {false, true}) {
    // Pairs are given per subblock: one pair in the first subblock and two in the second. Each is
    // written as left, right and angle.
    o.pairs = is_transparent ? std::vector<std::vector<IccPair>>{{{0, 1, 3}}, {{2, 1, 16}, {0, 2, 8}}}
                             : std::vector<std::vector<IccPair>>{{{0, 1, 40}}, {{2, 1, 20}, {0, 2, 50}}};
    o.scale_code = 12;
    BitWriter w;
    ASSERT_TRUE(is_transparent ? encode_awc_transparent(w, g, frame, pcm, o, report, error)
                               : encode_awc_lossless(w, g, frame, pcm, o, report, error))
        << error;
    const std::vector<std::uint8_t> bytes = w.bytes();
    std::vector<std::vector<std::int32_t>> out;
    AwcWorkspace workspace;  // reused, as a decode run reuses it after a failure
    // The loop covers every prefix from 0 bits up to the full payload. Only the full length may
    // decode, and each shorter one must fail with a nonempty message.
    for (std::uint64_t end = 0; end <= w.bit_position(); ++end) {
      BitReader reader(bytes, 0, end);
      std::string message;
      const bool ok = is_transparent ? decode_awc_transparent(reader, g, 3, frame, workspace, out, message)
                                     : decode_awc_lossless(reader, g, 3, frame, workspace, out, message);
      if (end == w.bit_position()) {
        EXPECT_TRUE(ok) << message;
      } else {
        ASSERT_FALSE(ok) << "prefix of " << end << " bits";
        ASSERT_FALSE(message.empty());
      }
    }
  }
}

// Random bits under assorted geometries: any outcome but a crash, and a
// success always yields whole channels.
TEST(AwcPayloadRobustness, RandomPayloads) {
  std::mt19937 rng(77);
  const AwcStreamGeometry geometries[] = {geometry(1, 24),      geometry(2, 16), geometry(4, 24, 0, 3),
                                          geometry(1, 20, 100), geometry(1, 32), geometry(2, 0)};
  std::vector<std::vector<std::int32_t>> out;
  AwcWorkspace workspace;
  int successes = 0;
  for (int iteration = 0; iteration < 3000; ++iteration) {
    // Payloads of 0 to 95 random bytes, including empty ones, and geometries that include depths 0
    // and 32.
    std::vector<std::uint8_t> bytes(rng() % 96);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const AwcStreamGeometry& g = geometries[rng() % std::size(geometries)];
    const std::uint32_t channels = 1 + rng() % 6;
    // The frame is a multiple of 4 up to 256, so it divides evenly by each listed factor of 1, 2
    // or 4.
    const std::uint32_t frame = 4u * (1 + rng() % 64);
    BitReader reader(bytes);
    std::string message;
    // Odd iterations use the transparent decoder and even ones the lossless decoder, both sharing
    // one workspace across all calls.
    const bool ok = (iteration & 1) ? decode_awc_transparent(reader, g, channels, frame, workspace, out, message)
                                    : decode_awc_lossless(reader, g, channels, frame, workspace, out, message);
    if (ok) {
      ++successes;
      ASSERT_EQ(out.size(), channels);
      // A success must produce exactly frame / factor samples in each requested channel, never a
      // partial frame.
      for (const auto& ch : out) ASSERT_EQ(ch.size(), frame / g.factor);
    } else {
      ASSERT_FALSE(message.empty());
    }
  }
  // The success count is only recorded as a property. No minimum is asserted.
  RecordProperty("successes", successes);
}

}  // namespace
}  // namespace arok
