// Channel-mapping XML sidecar: file naming, the source-layout text, the
// classification of every output position, escaping, and that the written
// document is well-formed XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/channel_routing.h"
#include "io/channel_map_xml.h"
#include "support/test_support.h"

namespace arok {
namespace {

// The input of a native decode whose modes come from the run driver's rules.
ChannelMapXmlInput native_input(SpeakerMask carrier, SpeakerMask decoded, SpeakerMask requested,
                                std::vector<SpeakerChannel> order) {
  const ChannelModes modes = compute_channel_modes(true, decoded, carrier, requested);
  const ChannelRouting routing = compute_channel_routing(modes.native, carrier);
  ChannelMapXmlInput in;
  in.input_path = "/rips/film.wav";
  in.output_path = "/out/film_decoded.wav";
  in.sample_rate = 48000;
  in.bits_per_sample = 24;
  in.channel_count = static_cast<std::uint32_t>(order.size());
  in.requested_mask = requested;
  in.source_layout_mask = carrier;
  in.output_order = std::move(order);
  in.input_mask = carrier;
  in.native_mask = modes.native;
  in.koromatic_mask = modes.koromatic;
  in.dematrix_sources = routing.dematrix_sources;
  in.height_from = routing.height_from;
  in.bed_to = routing.bed_to;
  in.native_stream = true;
  return in;
}

// The <channel .../> line of position i.
std::string channel_line(const std::string& doc, std::uint32_t i) {
  const std::string key = "  <channel index=\"" + std::to_string(i) + "\"";
  const std::size_t at = doc.find(key);
  if (at == std::string::npos) return {};
  return doc.substr(at, doc.find('\n', at) - at);
}

TEST(ChannelMapXml, PathReplacesTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"out.wav", "out.xml"}, {"out", "out.xml"}, {"my.take.w64", "my.take.xml"}, {"/a.b/c.flac", "/a.b/c.xml"}};
  for (const auto& [path, want] : cases) EXPECT_EQ(channel_map_xml_path(path), want) << path;
}

TEST(ChannelMapXml, SourceLayoutText) {
  EXPECT_EQ(channel_map_source_layout(0x3F, 0x67BF, true), "5.1 embedded 7.1_4H");
  EXPECT_EQ(channel_map_source_layout(0x3F, 0x663F, false), "5.1 upmixed 5.1_4H");
  EXPECT_EQ(channel_map_source_layout(0x663F, 0x663F, true), "5.1_4H");
  EXPECT_EQ(channel_map_source_layout(0x3F, 0x12345, true), "5.1 embedded custom");
  EXPECT_EQ(channel_map_source_layout(0x12345, 0x3F, true), "5.1");  // unnamed source
}

// A 5.1 carrier of a 5.1_4H stream decoded as such: header and every channel
// line exactly as a reader of the file sees them.
TEST(ChannelMapXml, FiveOneCarrierOfFiveOneFourH) {
  const ChannelMapXmlInput in = native_input(0x3F, 0x663F, 0x663F, {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS});
  const std::string doc = format_channel_map_xml(in);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<channelMapping audioFile=\"film_decoded.wav\" sourceFile=\"film.wav\" sampleRate=\"48000\" "
      "sourceSampleRate=\"48000\" sourceLayout=\"5.1 embedded 5.1_4H\" sourceLayoutMask=\"0x663f\" "
      "bitsPerSample=\"24\" channelCount=\"10\">\n"
      "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"carrier_dematrix\" "
      "dematrixHeight=\"HL\" note=\"bed recovered by dematrix\"/>\n"
      "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"carrier_dematrix\" "
      "dematrixHeight=\"HR\" note=\"bed recovered by dematrix\"/>\n"
      "  <channel index=\"2\" number=\"3\" slot=\"2\" name=\"C\" source=\"carrier_passthrough\"/>\n"
      "  <channel index=\"3\" number=\"4\" slot=\"3\" name=\"LFE\" source=\"carrier_passthrough\"/>\n"
      "  <channel index=\"4\" number=\"5\" slot=\"4\" name=\"LS\" source=\"carrier_dematrix\" "
      "dematrixHeight=\"HLS\" note=\"bed recovered by dematrix\"/>\n"
      "  <channel index=\"5\" number=\"6\" slot=\"5\" name=\"RS\" source=\"carrier_dematrix\" "
      "dematrixHeight=\"HRS\" note=\"bed recovered by dematrix\"/>\n"
      "  <channel index=\"6\" number=\"7\" slot=\"9\" name=\"HL\" source=\"native_koro\" dematrixFrom=\"FL\" "
      "note=\"codec dematrix height\"/>\n"
      "  <channel index=\"7\" number=\"8\" slot=\"10\" name=\"HR\" source=\"native_koro\" dematrixFrom=\"FR\" "
      "note=\"codec dematrix height\"/>\n"
      "  <channel index=\"8\" number=\"9\" slot=\"13\" name=\"HLS\" source=\"native_koro\" dematrixFrom=\"LS\" "
      "note=\"codec dematrix height\"/>\n"
      "  <channel index=\"9\" number=\"10\" slot=\"14\" name=\"HRS\" source=\"native_koro\" dematrixFrom=\"RS\" "
      "note=\"codec dematrix height\"/>\n"
      "</channelMapping>\n";
  EXPECT_EQ(doc, want);
}

// 5.1 carrier decoded to 7.1_4H: the back channels are rebuilt without a
// bed partner; position 12 lies beyond the order.
TEST(ChannelMapXml, ClassificationRows) {
  ChannelMapXmlInput in = native_input(0x3F, 0x67BF, 0x67BF, {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS});
  in.channel_count = 13;
  const std::string doc = format_channel_map_xml(in);
  EXPECT_NE(doc.find("sourceLayout=\"5.1 embedded 7.1_4H\" sourceLayoutMask=\"0x67bf\""), std::string::npos);
  EXPECT_EQ(channel_line(doc, 0),
            "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"carrier_dematrix\" "
            "dematrixHeight=\"HL\" note=\"bed recovered by dematrix\"/>");
  // LB is rebuilt from the carrier's LS, which says so.
  EXPECT_EQ(channel_line(doc, 6),
            "  <channel index=\"6\" number=\"7\" slot=\"7\" name=\"LB\" source=\"native_koro\" dematrixFrom=\"LS\" "
            "note=\"codec reconstructed surround\"/>");
  EXPECT_EQ(channel_line(doc, 4),
            "  <channel index=\"4\" number=\"5\" slot=\"4\" name=\"LS\" source=\"carrier_dematrix\" "
            "dematrixHeight=\"HLS\" note=\"bed recovered by dematrix\"/>");
  EXPECT_EQ(channel_line(doc, 8),
            "  <channel index=\"8\" number=\"9\" slot=\"9\" name=\"HL\" source=\"native_koro\" dematrixFrom=\"FL\" "
            "note=\"codec dematrix height\"/>");
  EXPECT_EQ(channel_line(doc, 12), "  <channel index=\"12\" number=\"13\" name=\"ch12\" source=\"unknown\"/>");

  // A request beyond the stream: the extra channels are the upmixer's.
  ChannelMapXmlInput up = native_input(0x3F, 0x663F, 0x67BF, {FL, FR, C, LFE, LS, RS, LB, RB, HL, HR, HLS, HRS});
  const std::string updoc = format_channel_map_xml(up);
  EXPECT_EQ(channel_line(updoc, 7),
            "  <channel index=\"7\" number=\"8\" slot=\"8\" name=\"RB\" source=\"koromatic\" "
            "note=\"XinN upmix from decoded bed\"/>");

  // Without native metadata the source text says "upmixed".
  up.native_stream = false;
  EXPECT_NE(format_channel_map_xml(up).find("sourceLayout=\"5.1 upmixed 7.1_4H\""), std::string::npos);
}

TEST(ChannelMapXml, NativeNotesByChannel) {
  const std::pair<SpeakerChannel, const char*> cases[] = {
      {C, "codec reconstructed center"},    {LFE, "codec reconstructed LFE"}, {LFE2, "codec reconstructed LFE"},
      {BC, "codec reconstructed surround"}, {T, "codec dematrix height"},     {LC, "codec reconstructed channel"},
      {OBJ, "codec reconstructed channel"}};
  for (const auto& [k, note] : cases) {
    ChannelMapXmlInput in;
    in.channel_count = 1;
    in.output_order = {k};
    in.native_mask = speaker_bit(k);
    const std::string line = channel_line(format_channel_map_xml(in), 0);
    EXPECT_NE(line.find(std::string("source=\"native_koro\" note=\"") + note + "\"/>"), std::string::npos)
        << speaker_name(k) << ": " << line;
  }
}

TEST(ChannelMapXml, BinauralAndResampledRate) {
  ChannelMapXmlInput in = native_input(0x3F, 0x663F, 0x663F, {FL, FR});
  in.channel_count = 2;
  in.binaural = true;
  in.source_sample_rate = 44100;
  const std::string doc = format_channel_map_xml(in);
  EXPECT_NE(doc.find("sampleRate=\"48000\" sourceSampleRate=\"44100\""), std::string::npos);
  EXPECT_EQ(channel_line(doc, 0),
            "  <channel index=\"0\" number=\"1\" slot=\"0\" name=\"FL\" source=\"binaural_renderer\"/>");
  EXPECT_EQ(channel_line(doc, 1),
            "  <channel index=\"1\" number=\"2\" slot=\"1\" name=\"FR\" source=\"binaural_renderer\"/>");
  EXPECT_EQ(channel_line(doc, 2), "");
}

// File names are bytes: whatever they hold, the attribute text is valid
// UTF-8 with only characters XML allows. Markup characters become entities,
// tab/LF/CR references, and every other control byte and every byte outside
// valid UTF-8 one U+FFFD each.
TEST(ChannelMapXml, EscapingKeepsAnyBytesWellFormed) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"tab\tlf\ncr\r", "tab&#9;lf&#10;cr&#13;"},
      {std::string("nul\0x", 5), "nul" + fffd + "x"},
      {"\x01\x1f\x7f", fffd + fffd + "\x7f"},                                                // DEL is allowed
      {"\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},  // valid kept
      {"\xff\xfe", fffd + fffd},                                                             // never UTF-8
      {"\xC3(", fffd + "("},                            // lead byte without continuation
      {"\xC0\xAF", fffd + fffd},                        // overlong "/"
      {"\xED\xA0\x80", fffd + fffd + fffd},             // surrogate
      {"\xEF\xBF\xBE", fffd + fffd + fffd},             // U+FFFE, excluded by XML
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {"end\xE2\x82", "end" + fffd + fffd},             // cut short
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(xml_escape(c.in), c.out);
  }
}

// Names with markup characters are escaped, the file is replaced, and xmllint
// accepts it; a missing directory gives the documented message.
TEST(ChannelMapXml, WritesWellFormedEscapedFile) {
  test::TempDir dir;
  ChannelMapXmlInput in = native_input(0x3F, 0x663F, 0x663F, {FL, FR, C, LFE, LS, RS, HL, HR, HLS, HRS});
  in.output_path = dir.file("Tom & \"Jerry's\" <mix>.wav");
  in.input_path = dir.file("a&b.wav");
  const std::string xml_path = dir.file("Tom & \"Jerry's\" <mix>.xml");
  ASSERT_TRUE(test::write_file(xml_path, std::string(100000, 'x')));  // replaced, not appended to
  std::string error;
  ASSERT_TRUE(write_channel_map_xml(in, error)) << error;
  const std::string doc = test::read_file(xml_path);
  EXPECT_EQ(doc, format_channel_map_xml(in));
  EXPECT_NE(doc.find("audioFile=\"Tom &amp; &quot;Jerry&apos;s&quot; &lt;mix&gt;.wav\""), std::string::npos);
  EXPECT_NE(doc.find("sourceFile=\"a&amp;b.wav\""), std::string::npos);
  if (test::have_program("xmllint")) {
    const test::ProcessResult r = test::run_process({"xmllint", "--noout", xml_path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }

  in.output_path = dir.file("missing/out.wav");
  EXPECT_FALSE(write_channel_map_xml(in, error));
  EXPECT_EQ(error, "cannot open channel mapping XML " + dir.file("missing/out.xml") + ": No such file or directory");
}

}  // namespace
}  // namespace arok
