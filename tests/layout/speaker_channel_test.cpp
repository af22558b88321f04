/*
 * Checks that speaker_name gives each channel's short name and "?" past the table, and that
 * channel_count_of(0x3F) is 6.
 */
#include <gtest/gtest.h>

#include "layout/speaker_channel.h"

namespace arok {
namespace {

TEST(SpeakerChannel, NamesAndUnknownIndex) {
  EXPECT_EQ(speaker_name(FL), "FL");
  EXPECT_EQ(speaker_name(HRS), "HRS");
  EXPECT_EQ(speaker_name(OBJ), "OBJ");
  EXPECT_EQ(speaker_name(27), "?");
  EXPECT_EQ(channel_count_of(0x3F), 6u);
}

}  // namespace
}  // namespace arok
