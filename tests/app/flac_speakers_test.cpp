// FLAC output names its speakers the way FLAC readers take them: for every
// layout the native road rebuilds within FLAC's eight channels (and the codec
// road's 5.1), the decoder's FLAC, its --wav-standard WAV and its Wave64 are
// read back by the real ffprobe/ffmpeg. The FLAC's layout must equal the
// WAV's channel by channel, match the sidecar's speakers, and hold the same
// samples; a layout FLAC cannot state is refused before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "layout/carrier_layout_ids.h"
#include "layout/layouts.h"
#include "layout/wave_order.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 9600;

// ffmpeg's short name of each of our speakers (its WAVE position).
const std::map<std::string, std::string>& ffmpeg_names() {
  static const std::map<std::string, std::string> m = {
      {"FL", "FL"},   {"FR", "FR"},   {"C", "FC"},    {"LFE", "LFE"}, {"LS", "SL"},  {"RS", "SR"},  {"CS", "BC"},
      {"LB", "BL"},   {"RB", "BR"},   {"HL", "TFL"},  {"HR", "TFR"},  {"HC", "TFC"}, {"T", "TC"},   {"HLS", "TBL"},
      {"HRS", "TBR"}, {"HCS", "TBC"}, {"HLB", "TBL"}, {"HRB", "TBR"}, {"LC", "FLC"}, {"RC", "FRC"}, {"BL", "BL"},
      {"BR", "BR"},   {"BC", "BC"},   {"BLS", "SL"},  {"BRS", "SR"},
  };
  return m;
}

// A tone of its own per channel, so that any two channels differ.
std::vector<std::vector<std::int32_t>> tones(std::size_t channels, std::uint32_t rate) {
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(kFrames, 0));
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::uint64_t j = 0; j < kFrames; ++j) {
      const double t = static_cast<double>(j) / rate;
      out[c][j] = static_cast<std::int32_t>(2e5 * std::sin(2 * M_PI * (110.0 + 97.0 * static_cast<double>(c)) * t));
    }
  }
  return out;
}

// "5.1(side)" or "3 channels (FC+TFC+TC)" -> "FL+FR+FC+LFE+SL+SR" / "FC+TFC+TC",
// through ffmpeg's own table of named layouts.
std::string decomposition(const std::string& layout) {
  const std::size_t open = layout.find('(');
  if (layout.find(" channels (") != std::string::npos && open != std::string::npos)
    return layout.substr(open + 1, layout.size() - open - 2);
  static std::map<std::string, std::string> table;
  if (table.empty()) {
    const test::ProcessResult r = test::run_process({"ffmpeg", "-hide_banner", "-layouts"});
    std::istringstream in(r.out);
    std::string name, parts;
    bool standard = false;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Standard channel layouts", 0) == 0) standard = true;
      std::istringstream words(line);
      if (standard && (words >> name >> parts)) table[name] = parts;
    }
  }
  const auto it = table.find(layout);
  return it == table.end() ? "?" + layout : it->second;
}

std::string probe_layout(const std::string& path) {
  const test::ProcessResult r = test::run_process(
      {"ffprobe", "-v", "error", "-show_entries", "stream=channel_layout", "-of", "default=nw=1:nk=1", path});
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The sidecar's speakers, in file order, as ffmpeg names them.
std::string sidecar_speakers(const std::string& xml_path) {
  const std::string xml = test::read_file(xml_path);
  std::string out;
  for (std::size_t at = xml.find("<channel "); at != std::string::npos; at = xml.find("<channel ", at + 1)) {
    const std::size_t name = xml.find(" name=\"", at) + 7;
    const std::string ours = xml.substr(name, xml.find('"', name) - name);
    const auto it = ffmpeg_names().find(ours);
    out += (out.empty() ? "" : "+") + (it == ffmpeg_names().end() ? "?" + ours : it->second);
  }
  return out;
}

class FlacSpeakers : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    dir_ = std::make_unique<test::TempDir>("arok_flac_speakers_");
  }

  // The id's own carrier, or (where that cannot hold some channel) a
  // carrier of the decoded layout itself.
  std::string make_carrier(const CarrierLayoutId& row) {
    CarrierWriterConfig cfg;
    cfg.layout_id = row.id;
    cfg.payload_depth = 12;
    cfg.block_length = 1000;
    CarrierWriterResult w;
    std::string error;
    bool written = false;
    for (SpeakerMask carrier : {row.carrier, row.decoded}) {
      cfg.carrier_layout = carrier;
      if ((written = write_carrier(tones(channel_count_of(row.decoded), 48000), cfg, w, error))) break;
    }
    EXPECT_TRUE(written) << error;
    const std::string path = dir_->file("carrier" + std::to_string(row.id) + ".wav");
    EXPECT_TRUE(test::write_wav24(path, w.interleaved, w.channels, 48000));
    return path;
  }

  test::ProcessResult decode(const std::string& input, const std::string& output,
                             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{binary_, "-i", input, "-o", output};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return test::run_process(argv);
  }

  // Decodes `input` to FLAC, WAV (--wav-standard) and W64 and checks that
  // the three name the same speakers in the same order with the same samples.
  void check_input(const std::string& input, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path d = dir_->path() / label;
    fs::create_directories(d);
    const std::string flac = (d / "out.flac").string(), wav = (d / "std.wav").string(), w64 = (d / "out.w64").string();
    const test::ProcessResult rf = decode(input, flac);
    ASSERT_EQ(rf.exit_code, 0) << rf.err;
    const test::ProcessResult rw = decode(input, wav, {"--wav-standard"});
    ASSERT_EQ(rw.exit_code, 0) << rw.err;
    const test::ProcessResult r64 = decode(input, w64, {"--wav-standard"});
    ASSERT_EQ(r64.exit_code, 0) << r64.err;

    const std::string flac_layout = probe_layout(flac);
    const std::string wav_layout = probe_layout(wav);
    EXPECT_EQ(decomposition(flac_layout), decomposition(wav_layout)) << flac_layout << " vs " << wav_layout;
    EXPECT_EQ(decomposition(probe_layout(w64)), decomposition(wav_layout));
    EXPECT_EQ(decomposition(flac_layout), sidecar_speakers((d / "out.xml").string())) << flac_layout;
    EXPECT_EQ(sidecar_speakers((d / "out.xml").string()), sidecar_speakers((d / "std.xml").string()));

    std::vector<std::int32_t> a, b;
    ASSERT_TRUE(test::ffmpeg_decode_s24(flac, a));
    ASSERT_TRUE(test::ffmpeg_decode_s24(wav, b));
    EXPECT_EQ(a.size(), b.size());
    EXPECT_TRUE(a == b) << "FLAC samples differ from the WAV's";
    table_ += label + " | " + flac_layout + " | " + wav_layout + " | " + probe_layout(w64) + "\n";
  }

  std::string binary_;
  std::unique_ptr<test::TempDir> dir_;
  std::string table_;
};

TEST_F(FlacSpeakers, EveryNativeLayoutWithinEightChannelsReadsBackAsTheWavesSpeakers) {
  int checked = 0;
  for (const CarrierLayoutId& row : carrier_layout_ids()) {
    if (!row.engine || row.carrier == 0 || channel_count_of(row.decoded) > 8) continue;
    check_input(make_carrier(row), "id" + std::to_string(row.id) + "_" + std::string(layout_name(row.decoded)));
    ++checked;
  }
  EXPECT_GE(checked, 15);
  if (std::getenv("AROK_PRINT_FLAC_TABLE") != nullptr) std::printf("%s", table_.c_str());
}

TEST_F(FlacSpeakers, CodecInputToo) {
  std::vector<std::uint32_t> ids;
  std::string error;
  ASSERT_TRUE(encode_cli::codec_channel_ids(0, 6, ids, error)) << error;
  const std::string codec = dir_->file("codec51.mp4");
  ASSERT_TRUE(encode_cli::write_lossless_codec_mp4(codec, 48000, ids, tones(6, 48000), {}, error)) << error;
  check_input(codec, "codec51");
}

// The sidecar's sourceLayout names the carrier the file holds, also when
// the encoder chose another carrier than the layout id's own.
TEST_F(FlacSpeakers, SidecarNamesTheCarrierInTheFile) {
  struct Case {
    std::uint32_t id;
    SpeakerMask carrier;
    const char* expected;
  };
  const Case cases[] = {
      {2, 0x3F, "5.1"},              // 5.1 in a 5.1 carrier, not "2.1 embedded 5.1"
      {70, 0x1BF, "7.1"},            // 7.1 in 7.1, not "5.1 embedded 7.1"
      {2, 0xB, "2.1 embedded 5.1"},  // the id's own carrier
      {15, 0x3F, "5.1 embedded 5.1_2H"},
  };
  for (const Case& c : cases) {
    CarrierWriterConfig cfg;
    cfg.layout_id = c.id;
    cfg.carrier_layout = c.carrier;
    cfg.payload_depth = 12;
    cfg.block_length = 1000;
    CarrierWriterResult w;
    std::string error;
    ASSERT_TRUE(write_carrier(tones(channel_count_of(find_carrier_layout_id(c.id)->decoded), 48000), cfg, w, error))
        << error;
    const std::string in = dir_->file("c" + std::to_string(c.id) + "_" + std::to_string(c.carrier) + ".wav");
    ASSERT_TRUE(test::write_wav24(in, w.interleaved, w.channels, 48000));
    const std::string out = dir_->file("c" + std::to_string(c.id) + "_" + std::to_string(c.carrier) + "_out.wav");
    const test::ProcessResult r = decode(in, out);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string xml = test::read_file(out.substr(0, out.size() - 4) + ".xml");
    EXPECT_NE(xml.find(std::string("sourceLayout=\"") + c.expected + "\""), std::string::npos) << c.expected << "\n"
                                                                                               << xml;
  }
}

TEST(FlacOutputOrder, RefusesWhatAFlacMaskCannotSayAndOrdersTheRest) {
  struct Case {
    std::vector<SpeakerChannel> order;
    std::uint32_t mask;      // expected on success
    std::string error_part;  // expected in the error otherwise
  };
  const std::vector<Case> cases = {
      {{FL, FR, C, LFE, LS, RS, LB, RB}, 0x63F, ""},  // 7.1: backs before sides
      {{FL, FR, C, LS, RS, LB, RB}, 0x637, ""},       // 7.0, not FLAC's 6.1
      {{C, HC, T}, 0x2804, ""},                       // no LFE among them
      {{FL, FR, C, LFE, LS, RS, LB, RB, HL}, 0, "at most 8"},
      {{FL, FR, LFE2}, 0, "LFE2"},
      {{FL, FR, OBJ}, 0, "OBJ"},
      {{FL, FR, LS, BLS}, 0, "share one speaker position"},
      {{FL, FR, HLS, HLB}, 0, "share one speaker position"},
  };
  for (const Case& c : cases) {
    const WaveOrder w = flac_output_order(c.order, static_cast<std::uint32_t>(c.order.size()));
    if (c.error_part.empty()) {
      EXPECT_EQ(w.error, "");
      EXPECT_EQ(w.mask, c.mask);
      EXPECT_EQ(w.mask, wave_channel_mask(w.order, static_cast<std::uint32_t>(w.order.size())));
    } else {
      EXPECT_NE(w.error.find(c.error_part), std::string::npos) << w.error;
    }
  }
  EXPECT_NE(flac_refusal("x").find(".w64 or .wav"), std::string::npos);
}

}  // namespace
}  // namespace arok
