// --binaural on plain PCM renders the input's own layout: every channel of a
// plain 5.1, 7.1 or stereo WAV is heard exactly as the renderer hears that
// speaker, nothing is generated, and the sidecar names the input's layout.
// Without --binaural and without a layout request plain PCM is still refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "binaural/binaural_renderer.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

class PlainBinaural : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    dir_ = std::make_unique<test::TempDir>("arok_plain_binaural_");
  }
  std::string binary_;
  std::unique_ptr<test::TempDir> dir_;
};

TEST_F(PlainBinaural, RendersTheInputsOwnLayoutChannelByChannel) {
  struct Case {
    const char* name;
    std::uint32_t wave_mask;
    std::vector<SpeakerChannel> speakers;  // what the renderer must hear them as
    const char* source_layout;
  };
  // A 5.1 with the back-pair mask most tools write is a film's surrounds.
  const std::vector<Case> cases = {
      {"5.1", 0x3F, {FL, FR, C, LFE, LS, RS}, "5.1"},
      {"7.1", 0x63F, {FL, FR, C, LFE, LB, RB, LS, RS}, "7.1"},
      {"stereo", 0x3, {FL, FR}, "2.0"},
  };
  constexpr std::uint32_t kFrames = 12000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = static_cast<std::uint32_t>(c.speakers.size());
    for (std::uint32_t live = 0; live < n; ++live) {
      // A tone burst in one channel only.
      std::vector<std::int32_t> pcm(std::size_t{kFrames} * n, 0);
      for (std::uint32_t j = 0; j < kFrames; ++j)
        pcm[std::size_t{j} * n + live] = static_cast<std::int32_t>(2e6 * std::sin(0.05 * j) * std::sin(0.0003 * j));
      const std::string in = dir_->file(std::string(c.name) + std::to_string(live) + ".wav");
      const std::string out = dir_->file(std::string(c.name) + std::to_string(live) + "_hp.wav");
      ASSERT_TRUE(test::write_wav24(in, pcm, n, 48000, c.wave_mask));
      const test::ProcessResult r = test::run_process({binary_, "-i", in, "-o", out, "--binaural"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err.find("not heard"), std::string::npos) << r.err;

      std::vector<std::uint8_t> expected;
      std::string error;
      ASSERT_TRUE(render_binaural_buffer(test::pack_s24(pcm), 24, 48000, n, c.speakers, 0, 0, expected, error))
          << error;
      std::vector<std::int32_t> got;
      ASSERT_TRUE(test::ffmpeg_decode_s24(out, got));
      ASSERT_EQ(got.size(), expected.size() / 3);
      const auto want = test::unpack_s24(expected);
      double energy = 0;
      int worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(got[i] - want[i]));
        energy += static_cast<double>(got[i]) * got[i];
      }
      EXPECT_LE(worst, 1) << "channel " << live;
      EXPECT_GT(energy, 1e9) << "channel " << live << " is not heard";
      const std::string xml = test::read_file(dir_->file(std::string(c.name) + std::to_string(live) + "_hp.xml"));
      EXPECT_NE(xml.find(std::string("sourceLayout=\"") + c.source_layout + "\""), std::string::npos) << xml;
    }
  }
  // The same 5.1 without --binaural: nothing to decode, nothing upmixed unasked.
  const std::string in = dir_->file("5.10.wav");
  const test::ProcessResult r = test::run_process({binary_, "-i", in, "-o", dir_->file("plain.wav")});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("--binaural renders the input's own layout"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir_->file("plain.wav")));
}

}  // namespace
}  // namespace arok
