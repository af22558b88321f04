/*
 * Tests the writer of the decoder's channel-mapping XML sidecar and its helpers. They cover the
 * whole document written beside an output file, the source layout text, the sidecar path derived
 * from the output path, and how failures are reported. Each test fills a CodecChannelMapXmlInput
 * and an OutputChannelMap, then either compares the written file with exact text, searches it for
 * fragments, or lets xmllint check it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "codec/decode/codec_channel_map_xml.h"
#include "layout/speaker_channel.h"
#include "support/test_support.h"

namespace arok {
namespace {

// Channel i is given stream i+10, so the audioStream attributes (10, 11, 12 …) can never be
// mistaken for channel indexes or slots in the expected text.
OutputChannelMap map_of(const std::vector<std::uint32_t>& ids) {
  OutputChannelMap m;
  m.channel_ids = ids;
  for (std::uint32_t i = 0; i < ids.size(); ++i) m.stream_of_channel.push_back(i + 10);
  m.channel_count = static_cast<std::uint16_t>(ids.size());
  return m;
}

// Twelve-channel 7.1+4H bed shared by several tests; BinauralAndPaths expects the mask 0x67bf for
// it.
const std::vector<std::uint32_t> k714 = {FL, FR, C, LFE, LB, RB, LS, RS, HL, HR, HLS, HRS};

TEST(CodecChannelMapXml, WholeDocument) {
  test::TempDir dir;
  CodecChannelMapXmlInput in;
  in.output_path = dir.file("mix.take.wav");
  in.input_path = "/some/where/a&b's.mp4";
  in.sample_rate = 48000;
  in.audio_coding = "mixed";
  in.source_channel_count = 3;
  // Id 28 has no speaker name, so it is written as "ch28" with slot 28. The mask sets one bit per
  // slot: slots 0, 1 and 28 give 0x10000003.
  OutputChannelMap m = map_of({FL, FR, 28});
  std::string error;
  ASSERT_TRUE(write_codec_channel_map_xml(in, m, error)) << error;
  // Expected: the sidecar takes only the last extension off the output name, and the source path
  // is cut to its file name with & and ' escaped. With source_sample_rate left unset,
  // sourceSampleRate repeats sampleRate.
  EXPECT_EQ(
      test::read_file(dir.file("mix.take.xml")),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channelMapping audioFile=\"mix.take.wav\" sourceFile=\"a&amp;b&apos;s.mp4\" decoder=\"ArokCX\" "
      "audioCoding=\"mixed\" sampleRate=\"48000\" sourceSampleRate=\"48000\" sourceLayout=\"2.1 embedded 3ch\" "
      "sourceLayoutMask=\"0x10000003\" bitsPerSample=\"24\" channelCount=\"3\">\n"
      "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"native_korocx\" audioStream=\"10\"/>\n"
      "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"native_korocx\" audioStream=\"11\"/>\n"
      "  <channel index=\"2\" number=\"3\" slot=\"28\" name=\"ch28\" source=\"native_korocx\" audioStream=\"12\"/>\n"
      "</channelMapping>\n");
}

TEST(CodecChannelMapXml, SourceLayoutText) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> ids;
    std::uint32_t track_channels;
    const char* declared_name;
    bool binaural;
    const char* text;
  };
  const std::vector<std::uint32_t> ten = {FL, FR, C, LFE, LS, RS, HL, HR, HC, 16};
  // A declared name is used as it stands only when the track's channel count fits the map. In a
  // smaller carrier, or with the name "custom", the text becomes "<bed> embedded <name or Nch>".
  // Undeclared layouts are named from the mask, or fall back to "Nch".
  const Case cases[] = {
      {"declared 11.1 in 12 channels", k714, 12, "7.1+4H (11.1)", false, "7.1+4H (11.1)"},
      {"11.1 in an 8-channel carrier", k714, 8, "7.1+4H (11.1)", false, "7.1 embedded 7.1+4H (11.1)"},
      {"undeclared, named by its mask", k714, 12, "", false, "7.1+4H (11.1)"},
      {"undeclared 13.1", {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HC, T, HLS, HRS}, 14, "", false, "7.1+5H+T (13.1)"},
      {"undeclared, no name", ten, 10, "", false, "10ch"},
      {"declared custom", {FL, FR, C, LFE, LS, RS}, 6, "custom", false, "5.1 embedded 6ch"},
      {"7.1 in 8 channels", {FL, FR, C, LFE, LS, RS, LB, RB}, 8, "", false, "7.1"},
      {"binaural keeps the bed", k714, 12, "", true, "7.1+4H (11.1)"},
  };
  for (const Case& c : cases) {
    CodecChannelMapXmlInput in;
    in.source_channel_count = c.track_channels;
    in.source_layout_name = c.declared_name;
    in.binaural = c.binaural;
    EXPECT_EQ(codec_source_layout_text(map_of(c.ids), in), c.text) << c.name;
  }
  // A binaural run without a map names the track's channel count.
  CodecChannelMapXmlInput in;
  in.binaural = true;
  in.source_channel_count = 12;
  // With an empty map there is no mask to name, so only the track's channel count remains.
  EXPECT_EQ(codec_source_layout_text(OutputChannelMap{}, in), "12ch");
}

TEST(CodecChannelMapXml, BinauralAndPaths) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "out");
  CodecChannelMapXmlInput in;
  in.output_path = dir.file("out/mix.flac");
  in.input_path = "in.mp4";
  in.sample_rate = 48000;
  in.source_sample_rate = 96000;
  in.audio_coding = "lossless";
  in.binaural = true;
  in.source_channel_count = 12;
  std::string error;
  // Binaural output is two channels (FL, FR) from the renderer, with no audioStream. sourceLayout
  // and the mask still describe the twelve-channel bed, and the 96 kHz source rate is reported
  // apart from the 48 kHz output rate.
  ASSERT_TRUE(write_codec_channel_map_xml(in, map_of(k714), error)) << error;
  const std::string xml = test::read_file(dir.file("out/mix.xml"));
  EXPECT_NE(xml.find(" audioFile=\"mix.flac\" "), std::string::npos);
  EXPECT_NE(xml.find(" sampleRate=\"48000\" sourceSampleRate=\"96000\" sourceLayout=\"7.1+4H (11.1)\" "
                     "sourceLayoutMask=\"0x67bf\" bitsPerSample=\"24\" channelCount=\"2\">\n"
                     "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"binaural_renderer\"/>\n"
                     "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"binaural_renderer\"/>\n"
                     "</channelMapping>\n"),
            std::string::npos)
      << xml;

  // With no extension, ".xml" is appended; otherwise only the last extension is replaced.
  EXPECT_EQ(codec_channel_map_xml_path("a/b/out"), "a/b/out.xml");
  EXPECT_EQ(codec_channel_map_xml_path("my.take.w64"), "my.take.xml");
}

// The codec sidecar shares the escaping: file names with control bytes and
// invalid UTF-8 still give a document xmllint accepts.
TEST(CodecChannelMapXml, AnyFileNameGivesWellFormedXml) {
  if (!test::have_program("xmllint")) GTEST_SKIP() << "xmllint not installed";
  test::TempDir dir;
  CodecChannelMapXmlInput in;
  // Control bytes, 0xff and markup characters in the output name must all survive escaping in
  // audioFile.
  in.output_path = dir.file(std::string("out\x01\x02 \xff&<.wav"));
  in.input_path = std::string("in\x1b[31m\xc3\x28\t.mp4");
  in.sample_rate = 48000;
  in.audio_coding = "lossless";
  in.source_channel_count = 12;
  std::string error;
  ASSERT_TRUE(write_codec_channel_map_xml(in, map_of(k714), error)) << error;
  // The test locates the sidecar with the same helper the writer uses, whatever bytes the name
  // holds.
  const std::string xml = codec_channel_map_xml_path(in.output_path);
  const test::ProcessResult r = test::run_process({"xmllint", "--noout", xml});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(CodecChannelMapXml, Failures) {
  test::TempDir dir;
  CodecChannelMapXmlInput in;
  in.output_path = dir.file("o.wav");
  OutputChannelMap m = map_of({FL, FR});
  // With one stream entry fewer than channel ids, the mapping is refused before any file is
  // created.
  m.stream_of_channel.pop_back();
  std::string error;
  EXPECT_FALSE(write_codec_channel_map_xml(in, m, error));
  EXPECT_EQ(error, "ArokCX output mapping is incomplete");
  EXPECT_FALSE(std::filesystem::exists(dir.file("o.xml")));

  in.output_path = dir.file("missing/o.wav");
  EXPECT_FALSE(write_codec_channel_map_xml(in, map_of({FL}), error));
  // The error names the sidecar path, not the audio path, followed by the system's error text.
  EXPECT_EQ(error, "cannot open channel mapping XML " + dir.file("missing/o.xml") + ": No such file or directory");

  if (std::filesystem::exists("/dev/full")) {
    // Writable to open, but every write fails.
    std::filesystem::create_symlink("/dev/full", dir.path() / "full.xml");
    in.output_path = dir.file("full.wav");
    EXPECT_FALSE(write_codec_channel_map_xml(in, map_of({FL}), error));
    EXPECT_EQ(error, "failed to write channel mapping XML " + dir.file("full.xml") + ": No space left on device");
  }
}

}  // namespace
}  // namespace arok
