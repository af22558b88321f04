#include <gtest/gtest.h>

#include "app/channel_routing.h"

namespace arok {
namespace {

constexpr SpeakerMask k51 = 0x3F;
constexpr SpeakerMask k514 = 0x663F;
constexpr SpeakerMask k714 = 0x67BF;
constexpr SpeakerMask k71 = 0x1BF;

TEST(ChannelModes, NativeStreamRequestEqualToDecodedLayoutHasNoGeneratedChannels) {
  // 5.1 carrier decoding to 5.1_4H, output 5.1_4H.
  const ChannelModes m = compute_channel_modes(true, k514, k51, k514);
  EXPECT_EQ(m.native, k514 & ~k51);
  EXPECT_EQ(m.koromatic, 0u);
}

TEST(ChannelModes, RequestBeyondDecodedLayoutMarksExtrasAsGenerated) {
  // 7.1 carrier decoding to 7.1_4H, output 7.1_5H_1T (adds HC and T).
  const ChannelModes m = compute_channel_modes(true, k714, k71, 0x7FBF);
  EXPECT_EQ(m.native, k714 & ~k71);
  EXPECT_EQ(m.koromatic, 0x7FBFu & ~k714);
  EXPECT_EQ(m.koromatic, speaker_bit(HC) | speaker_bit(T));
}

TEST(ChannelModes, DecodedLayoutNotInsideRequestKeepsPlainNativeRule) {
  const ChannelModes a = compute_channel_modes(true, 0x7FBF, k71, k714);
  EXPECT_EQ(a.native, k714 & ~k71);
  EXPECT_EQ(a.koromatic, 0u);
  const ChannelModes b = compute_channel_modes(true, 0, k51, k514);  // no decoded layout
  EXPECT_EQ(b.native, k514 & ~k51);
  EXPECT_EQ(b.koromatic, 0u);
}

TEST(ChannelModes, LegacyInputGeneratesEverythingNotInTheInput) {
  const ChannelModes m = compute_channel_modes(false, k514, k51, k514);
  EXPECT_EQ(m.native, 0u);
  EXPECT_EQ(m.koromatic, k514 & ~k51);
}

TEST(ChannelRouting, PairsHeightWithBedAndTWinsCentre) {
  const SpeakerMask native = speaker_bit(HL) | speaker_bit(HR) | speaker_bit(HC) | speaker_bit(T) | speaker_bit(HLS) |
                             speaker_bit(HRB);
  const SpeakerMask input = k71;  // RB present, so HRB pairs
  const ChannelRouting r = compute_channel_routing(native, input);
  EXPECT_EQ(r.height_from[HL], FL);
  EXPECT_EQ(r.height_from[HR], FR);
  EXPECT_EQ(r.height_from[HC], C);
  EXPECT_EQ(r.height_from[T], C);
  EXPECT_EQ(r.height_from[HLS], LS);
  EXPECT_EQ(r.height_from[HRB], RB);
  EXPECT_EQ(r.bed_to[C], T);  // both pair with C; the later row wins
  EXPECT_EQ(r.bed_to[FL], HL);
  EXPECT_EQ(r.bed_to[RB], HRB);
  EXPECT_EQ(r.bed_to[LB], -1);
  EXPECT_EQ(r.height_from[HRS], -1);  // not native
  EXPECT_EQ(r.dematrix_sources, speaker_bit(FL) | speaker_bit(FR) | speaker_bit(C) | speaker_bit(LS) | speaker_bit(RB));
}

TEST(ChannelRouting, HeightWithoutItsBedInTheInputIsNotPaired) {
  const ChannelRouting r = compute_channel_routing(speaker_bit(HLB) | speaker_bit(HL), k51);
  EXPECT_EQ(r.height_from[HLB], -1);  // LB is not an input channel
  EXPECT_EQ(r.height_from[HL], FL);
  EXPECT_EQ(r.dematrix_sources, speaker_bit(FL));
  for (std::uint32_t ch = 0; ch < kSpeakerChannelCount; ++ch) {
    if (ch != HL) {
      EXPECT_EQ(r.height_from[ch], -1) << ch;
    }
  }
}

// 7.1 in a 5.1 carrier: the backs are rebuilt from the sides, which are
// therefore dematrixed bed channels, not passed through.
TEST(ChannelRouting, BacksRebuiltFromTheSidesPairWithThem) {
  const SpeakerMask native = speaker_bit(LB) | speaker_bit(RB);
  const ChannelRouting r = compute_channel_routing(native, k51);
  EXPECT_EQ(r.height_from[LB], LS);
  EXPECT_EQ(r.height_from[RB], RS);
  EXPECT_EQ(r.bed_to[LS], LB);
  EXPECT_EQ(r.dematrix_sources, speaker_bit(LS) | speaker_bit(RS));
  // With heights as well, a side keeps its height as its pair.
  const ChannelRouting h = compute_channel_routing(native | speaker_bit(HLS), k51);
  EXPECT_EQ(h.height_from[LB], LS);
  EXPECT_EQ(h.bed_to[LS], HLS);
}

}  // namespace
}  // namespace arok
