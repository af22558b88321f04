/*
 * Tests the helpers that name and fill one-channel track files, and save_pcm_file for WAV, W64 and
 * FLAC. FLAC goes through ffmpeg via a temporary WAV. The fixture points TEMP at its own folder,
 * so a test can check that no intermediate file remains after success or failure. Progress reports
 * are recorded and compared, with -1 when a step begins and 100 when it ends.
 */
#include "io/file_saver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

TEST(MonoTracks, PathsNamesAndExtraction) {
  // The track name in parentheses goes before the last extension; a path without one just gets the
  // suffix.
  EXPECT_EQ(mono_track_path("/out/film_decoded.wav", "HL", ".wav"), "/out/film_decoded (HL).wav");
  EXPECT_EQ(mono_track_path("/out/a.b.c.flac", "FL", ".flac"), "/out/a.b.c (FL).flac");
  EXPECT_EQ(mono_track_path("rel/noext", "C", ".w64"), "rel/noext (C).w64");
  EXPECT_EQ(mono_track_path("x.wav", "LFE", ".wav"), "x (LFE).wav");
  // The dot in the directory name is not taken as an extension.
  EXPECT_EQ(mono_track_path("/d.x/y", "C", ".wav"), "/d.x/y (C).wav");

  const SpeakerChannel binaural[] = {FL, FR};
  EXPECT_EQ(mono_track_name(binaural, 0), "FL");
  EXPECT_EQ(mono_track_name(binaural, 1), "FR");
  // An index past the list, or a channel value with no name, gives "ch" followed by the index.
  EXPECT_EQ(mono_track_name(binaural, 8), "ch8");
  const SpeakerChannel odd[] = {static_cast<SpeakerChannel>(30)};
  EXPECT_EQ(mono_track_name(odd, 0), "ch0");

  // 3 channels of 2 bytes, 2 whole frames plus a ragged tail.
  const Bytes pcm = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  // A frame is 3 channels of 2 bytes, so channel 1 is bytes 2..3 of each 6-byte frame: {3,4} and
  // {9,10}. The 2-byte tail is dropped.
  EXPECT_EQ(extract_channel(pcm, 3, 1, 2), (Bytes{3, 4, 9, 10}));
  EXPECT_EQ(extract_channel(pcm, 1, 0, 3), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  // A channel index out of range, zero channels or zero sample bytes each give an empty result.
  EXPECT_TRUE(extract_channel(pcm, 3, 3, 2).empty());
  EXPECT_TRUE(extract_channel(pcm, 0, 0, 2).empty());
  EXPECT_TRUE(extract_channel(pcm, 3, 0, 0).empty());
}

class SaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TEMP");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TEMP", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("TEMP", old_.c_str(), 1);
    else unsetenv("TEMP");
  }
  test::TempDir out_, tmp_;
  bool had_ = false;
  std::string old_;
  std::vector<std::pair<std::string, int>> progress_;
  ProgressCallback cb_ = [this](std::string_view s, int p) { progress_.emplace_back(std::string(s), p); };
};

TEST_F(SaverTest, WavAndW64GoThroughTheWriters) {
  const auto s = test::random_s24(6 * 10, 3);
  const Bytes pcm = test::pack_s24(s);
  std::string err;
  ASSERT_TRUE(save_pcm_file(out_.file("a.w64"), "w64", 24, 48000, 6, 0x3F, pcm, err, cb_, {"c", "k"}));
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, int>>{{"save w64", -1}, {"save w64", 100}}));
  const std::string w64 = test::read_file(out_.file("a.w64"));
  EXPECT_EQ(static_cast<unsigned char>(w64[0]), 0x72);  // Wave64 riff GUID
  ASSERT_TRUE(save_pcm_file(out_.file("b.wav"), "wav", 16, 48000, 2, 0, Bytes(8), err, {}, {}));
  const std::string wav = test::read_file(out_.file("b.wav"));
  EXPECT_EQ(wav.size(), 44u + 8);
  EXPECT_EQ(wav[34], 16);  // bits per sample
  // 7 bytes is not a multiple of the 6-byte frame of 2 channels at 24 bits.
  EXPECT_FALSE(save_pcm_file(out_.file("c.wav"), "wav", 24, 48000, 2, 0, Bytes(7), err, {}, {}));
  EXPECT_EQ(err, "PCM size not aligned to frame");
}

TEST_F(SaverTest, FlacViaTemporaryWavThatNeverRemains) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP();
  const auto s = test::random_s24(2 * 4000, 9);
  std::string err;
  const std::string out = out_.file("film decoded.flac");
  ASSERT_TRUE(save_pcm_file(out, "flac", 24, 48000, 2, 0x3, test::pack_s24(s), err, cb_, {"Decoded", "FL,FR"})) << err;
  EXPECT_EQ(progress_, (std::vector<std::pair<std::string, int>>{{"encode flac", -1}, {"encode flac", 100}}));
  // The temporary WAV in TEMP is gone after a successful encode.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  std::vector<std::int32_t> back;
  ASSERT_TRUE(test::ffmpeg_decode_s24(out, back, &err)) << err;
  EXPECT_EQ(back, s);

  // A mono track of 16-bit PCM.
  Bytes mono16 = {0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00};
  ASSERT_TRUE(save_pcm_file(out_.file("m.flac"), "flac", 16, 44100, 1, 0, mono16, err, {}, {"", "C"}));
  ASSERT_TRUE(test::ffmpeg_decode_s24(out_.file("m.flac"), back, &err)) << err;
  // The little-endian samples are -32767, 32767 and 0; the decoder returns them at 24-bit scale,
  // times 256.
  EXPECT_EQ(back, (std::vector<std::int32_t>{-32767 * 256, 32767 * 256, 0}));

  // Failure: ffmpeg's own last error line, and the intermediate is still removed.
  EXPECT_FALSE(save_pcm_file(out_.file("missing/dir.flac"), "flac", 24, 48000, 2, 0, test::pack_s24(s), err, {}, {}));
  EXPECT_EQ(err.rfind("ffmpeg failed to encode FLAC: ", 0), 0u) << err;
  EXPECT_NE(err.find("missing/dir.flac: No such file or directory"), std::string::npos) << err;
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

}  // namespace
}  // namespace arok
