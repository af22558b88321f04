/*
 * Tests the mapping from speaker channels to WAVE speaker-mask bits. wave_bit_of gives one
 * channel's bit; wave_channel_mask accepts an order only when its bits strictly ascend.
 * wave_standard_order sorts an order into that form, giving shared or clashing positions free
 * bits, and returns the new order, the permutation and the mask. permute_channels then moves whole
 * interleaved samples by that permutation.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "layout/wave_order.h"

namespace arok {
namespace {

using Order = std::vector<SpeakerChannel>;

TEST(WaveBits, EveryChannel) {
  // -1 marks a channel with no WAVE position. Several bits occur twice (4, 5, 8, 9, 10, 15, 17),
  // so distinct channels can share one position.
  const int kExpected[kSpeakerChannelCount] = {0,  1,  2,  3,  9, 10, 8,  4, 5, 12, 14, 13, 11, 15,
                                               17, 16, 15, 17, 6, 7,  -1, 4, 5, 8,  9,  10, -1};
  for (std::uint32_t ch = 0; ch < kSpeakerChannelCount; ++ch) {
    const auto bit = wave_bit_of(ch);
    if (kExpected[ch] < 0) {
      EXPECT_FALSE(bit.has_value()) << ch;
    } else {
      ASSERT_TRUE(bit.has_value()) << ch;
      EXPECT_EQ(*bit, static_cast<std::uint32_t>(kExpected[ch])) << ch;
    }
  }
  // The first index past the table has no bit either.
  EXPECT_FALSE(wave_bit_of(27).has_value());
}

TEST(WaveChannelMask, ValidAndInvalidOrders) {
  const Order k714 = {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};
  EXPECT_EQ(wave_channel_mask(k714, 12), 0u);  // LS (bit 9) before LB (bit 4)
  // Bits 0, 1, 2, 3, 12 and 14 ascend, so the mask is their OR, 0xF | 0x1000 | 0x4000 = 0x500F.
  EXPECT_EQ(wave_channel_mask(Order{FL, FR, C, LFE, HL, HR}, 6), 0x500Fu);
  EXPECT_EQ(wave_channel_mask(Order{FL, FR}, 2), 0x3u);
  EXPECT_EQ(wave_channel_mask(Order{FL, FR}, 3), 0u);          // fewer entries than channels
  EXPECT_EQ(wave_channel_mask(Order{FL, FR, LFE2}, 3), 0u);    // unmapped channel
  EXPECT_EQ(wave_channel_mask(Order{FL, FR, LFE2}, 2), 0x3u);  // only the counted prefix matters
  EXPECT_EQ(wave_channel_mask(Order{FL, FL}, 2), 0u);          // repeated bit is not ascending
  // Also rejected, so BL's bit is not above LB's bit 4.
  EXPECT_EQ(wave_channel_mask(Order{LB, BL}, 2), 0u);
}

TEST(WaveStandardOrder, Reorders714) {
  const Order k714 = {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS};
  // permutation[j] is the input index that lands at output j: LB, input 6, moves to output 4.
  const WaveOrder w = wave_standard_order(k714, 12);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.order, (Order{FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS}));
  EXPECT_EQ(w.permutation, (std::vector<std::uint32_t>{0, 1, 2, 3, 6, 7, 4, 5, 8, 9, 10, 11}));
  EXPECT_EQ(w.mask, 0x2D63Fu);
  // The reordered list must itself pass the ascending-bit check with the same mask.
  EXPECT_EQ(wave_channel_mask(w.order, 12), w.mask);
}

TEST(WaveStandardOrder, AlreadyOrderedIsIdentity) {
  const WaveOrder w = wave_standard_order(Order{FL, FR, C, LFE, HL, HR}, 6);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(w.permutation, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(w.mask, 0x500Fu);
}

TEST(WaveStandardOrder, SharedPositionsTakeFreeBits) {
  // BLS shares bit 9 with LS and moves to the first free bit from 0 (bit 0 is
  // FL's, so bit 1).
  {
    const WaveOrder w = wave_standard_order(Order{FL, LS, BLS}, 3);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.order, (Order{FL, BLS, LS}));
    EXPECT_EQ(w.permutation, (std::vector<std::uint32_t>{0, 2, 1}));
    // Bits 0, 1 and 9 give 0x203.
    EXPECT_EQ(w.mask, 0x203u);
  }
  // HLB shares bit 15 with HLS and, being a height channel, searches from 11.
  {
    const WaveOrder w = wave_standard_order(Order{HLS, HLB, FL}, 3);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.order, (Order{FL, HLB, HLS}));
    EXPECT_EQ(w.permutation, (std::vector<std::uint32_t>{2, 1, 0}));
    // FL takes bit 0, HLB bit 11 and HLS bit 15, giving 0x8801.
    EXPECT_EQ(w.mask, 0x8801u);
  }
  // Heights that find 11..17 full fall back to the first free bit from 0.
  {
    const Order heights = {T, HL, HC, HR, HLS, HCS, HRS, HLB};
    const WaveOrder w = wave_standard_order(heights, 8);
    ASSERT_EQ(w.error, "");
    EXPECT_EQ(w.order.front(), HLB);
    EXPECT_EQ(w.permutation.front(), 7u);
    // The seven other heights fill bits 11 to 17. HLB drops to bit 0, the lowest, so it sorts
    // first, and its input index 7 heads the permutation.
    EXPECT_EQ(w.mask, 0x3F801u);
  }
}

TEST(WaveStandardOrder, Errors) {
  EXPECT_EQ(wave_standard_order(Order{FL, FR}, 3).error, "channel slot map is incomplete");
  // A count larger than the list, or a count of zero, is refused as incomplete.
  EXPECT_EQ(wave_standard_order(Order{}, 0).error, "channel slot map is incomplete");
  EXPECT_EQ(wave_standard_order(Order{FL, LFE2}, 2).error, "no WAVE speaker mapping for channel LFE2");
  EXPECT_EQ(wave_standard_order(Order{OBJ, FL}, 2).error, "no WAVE speaker mapping for channel OBJ");
  // 19 mapped channels cannot fit 18 positions.
  Order many;
  // Every channel except the two unmapped ones, 27 - 2 = 25 channels, all with WAVE positions.
  for (std::uint32_t ch = 0; ch < kSpeakerChannelCount; ++ch) {
    if (ch != LFE2 && ch != OBJ) many.push_back(static_cast<SpeakerChannel>(ch));
  }
  ASSERT_EQ(many.size(), 25u);
  // The first 18 fill bits 0 to 17 exactly. The 19th finds no free bit.
  EXPECT_EQ(wave_standard_order(many, 18).error, "");
  EXPECT_EQ(wave_standard_order(many, 19).error, "too many channels for WAVEFORMATEXTENSIBLE speaker mask");
}

TEST(PermuteChannels, MovesWholeSamples) {
  // Two frames of three 24-bit channels; sample bytes encode (frame, channel).
  std::vector<std::uint8_t> pcm;
  for (int f = 0; f < 2; ++f) {
    for (int ch = 0; ch < 3; ++ch) {
      // Each byte encodes frame, channel and byte index, so any misplaced byte shows in the
      // comparison.
      for (int b = 0; b < 3; ++b) pcm.push_back(static_cast<std::uint8_t>(f * 100 + ch * 10 + b));
    }
  }
  const std::vector<std::uint32_t> perm = {2, 0, 1};
  // Arguments are channel count, bytes per sample and permutation. Output sample j of every frame
  // is input sample perm[j].
  const auto out = permute_channels(pcm, 3, 3, perm);
  ASSERT_EQ(out.size(), pcm.size());
  for (int f = 0; f < 2; ++f) {
    for (int j = 0; j < 3; ++j) {
      for (int b = 0; b < 3; ++b) {
        EXPECT_EQ(out[f * 9 + j * 3 + b], f * 100 + static_cast<int>(perm[j]) * 10 + b);
      }
    }
  }
  // 16-bit samples.
  const std::vector<std::uint8_t> pcm16 = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto swapped = permute_channels(pcm16, 2, 2, std::vector<std::uint32_t>{1, 0});
  // Per frame, the two 2-byte samples trade places: {1,2,3,4} becomes {3,4,1,2}.
  EXPECT_EQ(swapped, (std::vector<std::uint8_t>{3, 4, 1, 2, 7, 8, 5, 6}));
}

TEST(PermuteChannels, RefusesInconsistentArguments) {
  const std::vector<std::uint8_t> pcm(12, 0);
  const std::vector<std::uint32_t> perm = {1, 0};
  // A zero channel count or a zero sample size gives an empty result.
  EXPECT_TRUE(permute_channels(pcm, 0, 3, perm).empty());
  EXPECT_TRUE(permute_channels(pcm, 2, 0, perm).empty());
  EXPECT_TRUE(permute_channels(pcm, 3, 2, perm).empty());                               // permutation too short
  // 10 bytes is not a multiple of the 2 × 3 = 6-byte frame.
  EXPECT_TRUE(permute_channels(std::vector<std::uint8_t>(10, 0), 2, 3, perm).empty());  // partial frame
  EXPECT_TRUE(permute_channels(pcm, 2, 3, std::vector<std::uint32_t>{0, 2}).empty());   // index out of range
  // The consistent call keeps every byte.
  EXPECT_EQ(permute_channels(pcm, 2, 3, perm).size(), pcm.size());
}

}  // namespace
}  // namespace arok
