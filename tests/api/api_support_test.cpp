// The pieces of the library interface that need no decoder.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_support.h"

// Declared with C linkage so the test can call a function compiled as C that uses the same header;
// it takes a path to a file that need not exist.
extern "C" int arok3d_c99_smoke(const char* missing_path);

namespace arok {
namespace {

// A channel without a slot attribute must come back as kNoSpeakerSlot, while the entity in
// audioFile and the extra attributes (index, number, dematrixFrom, note) must not disturb reading
// slot, name and source.
TEST(ApiSupport, ReadsTheChannelsOfAChannelMapDocument) {
  // Shaped as the two roads write their sidecars: with and without a slot,
  // with extra attributes before and after.
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channelMapping audioFile=\"a &amp; b.wav\" channelCount=\"3\">\n"
      "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"carrier_passthrough\"/>\n"
      "  <channel index=\"1\" number=\"2\" slot=\"13\" name=\"HL\" source=\"native_koro\" dematrixFrom=\"LS\" "
      "note=\"codec dematrix height\"/>\n"
      "  <channel index=\"2\" number=\"3\" name=\"ch2\" source=\"unknown\"/>\n"
      "</channelMapping>\n";
  std::vector<SidecarChannel> got;
  std::string error;
  ASSERT_TRUE(parse_sidecar_channels(document, got, error)) << error;
  ASSERT_EQ(got.size(), 3u);
  // Expected channels are listed in document order, so index i in got matches the i-th channel
  // element.
  const SidecarChannel want[] = {
      {0, "FL", "carrier_passthrough"}, {13, "HL", "native_koro"}, {kNoSpeakerSlot, "ch2", "unknown"}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].slot, want[i].slot) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].source, want[i].source) << i;
  }
}

TEST(ApiSupport, RefusesDocumentsWithoutUsableChannels) {
  // Each document lacks one thing: any channel, a name, a source, a numeric slot ("x1"), or a
  // closing of the element and root. Every case must return false and leave a non-empty error.
  const char* cases[] = {
      "<channelMapping>\n</channelMapping>\n",
      "<channelMapping>\n  <channel index=\"0\" source=\"x\"/>\n</channelMapping>\n",
      "<channelMapping>\n  <channel index=\"0\" name=\"FL\"/>\n</channelMapping>\n",
      "<channelMapping>\n  <channel index=\"0\" slot=\"x1\" name=\"FL\" source=\"s\"/>\n</channelMapping>\n",
      "<channelMapping>\n  <channel index=\"0\" name=\"FL\" source=\"s\"\n",
  };
  for (const char* c : cases) {
    std::vector<SidecarChannel> got;
    std::string error;
    EXPECT_FALSE(parse_sidecar_channels(c, got, error)) << c;
    EXPECT_FALSE(error.empty()) << c;
  }
}

TEST(ApiSupport, ConvertsPcmBytesToIntegersAndFloats) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    unsigned width;
    std::int32_t value;
    float unit;  // value / 2^(bits - 1)
  };
  // Bytes are little-endian and the top bit of the last byte is the sign, e.g. {0x00, 0xC0} at
  // width 2 reads 0xC000 = -16384, and -16384 / 32768 = -0.5.
  const Case cases[] = {
      {{0xFF, 0xFF, 0x7F}, 3, 8388607, 8388607.0f / 8388608.0f},
      {{0x00, 0x00, 0x80}, 3, -8388608, -1.0f},
      {{0xFF, 0xFF, 0xFF}, 3, -1, -1.0f / 8388608.0f},
      {{0x00, 0x00, 0x40}, 3, 4194304, 0.5f},
      {{0xFF, 0x7F}, 2, 32767, 32767.0f / 32768.0f},
      {{0x00, 0x80}, 2, -32768, -1.0f},
      {{0x00, 0xC0}, 2, -16384, -0.5f},
  };
  for (const Case& c : cases) {
    std::int32_t i = 0;
    float f = 0.0f;
    // Each case converts one sample twice, choosing the integer or the float form by the type of
    // the output pointer.
    convert_samples(c.bytes.data(), 1, c.width, &i);
    convert_samples(c.bytes.data(), 1, c.width, &f);
    EXPECT_EQ(i, c.value);
    // Exact equality is expected, not a tolerance.
    EXPECT_EQ(f, c.unit) << c.value;
  }
}

TEST(ApiSupport, HeaderCompilesAndWorksAsC) {
  // The folder in the path does not exist, and the call is still expected to return 0.
  EXPECT_EQ(arok3d_c99_smoke("/nonexistent-folder-for-the-c-check/in.wav"), 0);
}

}  // namespace
}  // namespace arok
