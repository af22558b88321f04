// The codec mode's channel layouts for WAVs without a channel mask: each
// default must name exactly the speakers of the usual layout of its count.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "encode/cli/codec_mode.h"
#include "layout/speaker_channel.h"

namespace arok {
namespace {

using encode_cli::codec_channel_ids;

TEST(CodecModeDefaults, MaskOfEveryCountNamesItsSpeakers) {
  struct Case {
    std::uint32_t channels;
    std::vector<SpeakerChannel> speakers;  // in codec id order
  };
  const Case cases[] = {
      {1, {C}},
      {2, {FL, FR}},
      {6, {FL, FR, C, LFE, LS, RS}},
      {8, {FL, FR, C, LFE, LS, RS, LB, RB}},
      {10, {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS}},
      {12, {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS}},
      {14, {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HC, T, HLS, HRS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channels);
    std::vector<std::uint32_t> ids;
    std::string error;
    ASSERT_TRUE(codec_channel_ids(0, c.channels, ids, error)) << error;
    std::vector<SpeakerChannel> got;
    for (std::uint32_t id : ids) got.push_back(static_cast<SpeakerChannel>(id));
    std::sort(got.begin(), got.end());
    std::vector<SpeakerChannel> want = c.speakers;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  std::vector<std::uint32_t> ids;
  std::string error;
  EXPECT_FALSE(codec_channel_ids(0, 5, ids, error));
  EXPECT_EQ(error, "no default layout for 5 channels; give the WAV a channel mask");
}

}  // namespace
}  // namespace arok
