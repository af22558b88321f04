// Codec MP4s from the encoder decode to exactly their source: every frame
// and no more (the padded last access unit is declared by an edit list),
// wasted low bits and silent channels included; and the command leaves
// nothing but its output.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "codec/decode/codec_decoder.h"
#include "encode/cli/codec_mode.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

enum class Material { tones, noise16in24, mixed_shifts, silent_but_one };

std::vector<std::vector<std::int32_t>> make(Material m, std::size_t channels, std::size_t frames) {
  std::vector<std::vector<std::int32_t>> out(channels, std::vector<std::int32_t>(frames, 0));
  const auto noise = test::random_s24(channels * frames, 5);
  for (std::size_t c = 0; c < channels; ++c)
    for (std::size_t j = 0; j < frames; ++j) {
      const double tone = 2e6 * std::sin(2 * M_PI * (97.0 + 51.0 * c) * static_cast<double>(j) / 48000.0);
      std::int32_t v = static_cast<std::int32_t>(tone);
      switch (m) {
        case Material::tones: break;
        case Material::noise16in24: v = (noise[c * frames + j] >> 8) * 256; break;
        case Material::mixed_shifts: v = (v >> (4 * c % 12)) * (1 << (4 * c % 12)); break;  // 0, 4, 8 wasted bits
        case Material::silent_but_one: v = c == 1 ? v : 0; break;
      }
      out[c][j] = v;
    }
  return out;
}

// The decoder's frames, interleaved in its output order.
bool decode(const std::string& path, std::vector<std::int32_t>& pcm, std::uint64_t& total, std::string& error) {
  CodecStreamDecoder d;
  if (!d.open(path, 0.0f, error)) return false;
  total = d.total_frames();
  std::vector<std::uint8_t> bytes;
  for (;;) {
    std::span<std::uint8_t> block;
    if (!d.next_block(block, error)) return false;
    if (block.empty()) break;
    bytes.insert(bytes.end(), block.begin(), block.end());
  }
  pcm = test::unpack_s24(bytes);
  return true;
}

TEST(CodecRoundTrip, EveryFrameAndNoMore) {
  struct Case {
    const char* name;
    Material material;
    std::size_t channels;
    std::size_t frames;
    std::uint32_t spau;
  };
  const Case cases[] = {
      {"tones, last unit padded", Material::tones, 6, 12000, 1024},
      {"whole access units", Material::tones, 2, 4096, 1024},
      {"shorter than one unit", Material::tones, 2, 300, 1024},
      {"one frame", Material::tones, 2, 1, 256},
      {"16-bit noise in 24-bit words", Material::noise16in24, 2, 9000, 1024},
      {"different wasted bits per channel", Material::mixed_shifts, 6, 5000, 512},
      {"silent channels", Material::silent_but_one, 6, 7000, 1024},
  };
  test::TempDir dir("arok_enc_codec_");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pcm = make(c.material, c.channels, c.frames);
    std::vector<std::uint32_t> ids;
    std::string error;
    ASSERT_TRUE(encode_cli::codec_channel_ids(0, static_cast<std::uint32_t>(c.channels), ids, error)) << error;
    encode_cli::CodecEncodeSettings settings;
    settings.samples_per_access_unit = c.spau;
    const std::string path = dir.file("rt.mp4");
    ASSERT_TRUE(encode_cli::write_lossless_codec_mp4(path, 48000, ids, pcm, settings, error)) << error;
    std::vector<std::int32_t> got;
    std::uint64_t total = 0;
    ASSERT_TRUE(decode(path, got, total, error)) << error;
    EXPECT_EQ(total, c.frames);
    ASSERT_EQ(got.size(), c.frames * c.channels);
    std::size_t wrong = 0;
    for (std::size_t j = 0; j < c.frames; ++j)
      for (std::size_t k = 0; k < c.channels; ++k) wrong += got[j * c.channels + k] != pcm[k][j];
    EXPECT_EQ(wrong, 0u);
  }
}

// What the format lets the encoder leave out, it leaves out: 16-bit noise
// in 24-bit words costs about two bytes a sample, not three, and silent
// channels next to nothing.
TEST(CodecRoundTrip, WastedBitsAndSilenceCostNothing) {
  test::TempDir dir("arok_enc_size_");
  std::string error;
  auto size_of = [&](const std::vector<std::vector<std::int32_t>>& pcm) -> std::uintmax_t {
    std::vector<std::uint32_t> ids;
    EXPECT_TRUE(encode_cli::codec_channel_ids(0, static_cast<std::uint32_t>(pcm.size()), ids, error)) << error;
    const std::string path = dir.file("size.mp4");
    EXPECT_TRUE(encode_cli::write_lossless_codec_mp4(path, 48000, ids, pcm, {}, error)) << error;
    return fs::file_size(path);
  };
  constexpr std::size_t kFrames = 48000;
  const std::uintmax_t noise16 = size_of(make(Material::noise16in24, 2, kFrames));
  EXPECT_LT(noise16, 2 * 2 * kFrames * 102 / 100);
  auto silent = make(Material::silent_but_one, 6, kFrames);
  const std::uintmax_t six = size_of(silent);
  const std::uintmax_t one = size_of({silent[1], std::vector<std::int32_t>(kFrames, 0)});
  EXPECT_LT(six, one + kFrames / 1024 * 8 * 4);  // a few bytes per unit for the four more silent channels
}

// The real command: ffprobe reads the source's duration, the decoder its
// frames, and nothing but the output is left; bad input is refused with
// its exit code and no file.
TEST(CodecCommand, ExactDurationAndNoLeftovers) {
  const std::string binary = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!fs::exists(binary)) GTEST_SKIP() << "encoder not built: " << binary;
  test::TempDir dir("arok_enc_cmd_");
  constexpr std::size_t kFrames = 44100 + 333;
  const auto pcm = make(Material::tones, 6, kFrames);
  std::vector<std::int32_t> interleaved(kFrames * 6);
  for (std::size_t j = 0; j < kFrames; ++j)
    for (std::size_t c = 0; c < 6; ++c) interleaved[j * 6 + c] = pcm[c][j];
  const std::string input = dir.file("in.wav");
  ASSERT_TRUE(test::write_wav24(input, interleaved, 6, 44100, 0x60F));
  const std::string output = dir.file("out.mp4");
  const test::ProcessResult r = test::run_process({binary, "codec", "-i", input, "-o", output});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int32_t> got;
  std::uint64_t total = 0;
  std::string error;
  ASSERT_TRUE(decode(output, got, total, error)) << error;
  EXPECT_EQ(total, kFrames);
  EXPECT_TRUE(got == interleaved);
  if (test::have_program("ffprobe")) {
    const test::ProcessResult p = test::run_process(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1", output});
    EXPECT_NEAR(std::stod(p.out), static_cast<double>(kFrames) / 44100, 1e-6) << p.out;
  }
  const test::ProcessResult bad =
      test::run_process({binary, "codec", "-i", dir.file("none.wav"), "-o", dir.file("x.mp4")});
  EXPECT_EQ(bad.exit_code, 2);
  const test::ProcessResult same = test::run_process({binary, "codec", "-i", input, "-o", input});
  EXPECT_EQ(same.exit_code, 4);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "in.wav" || e.path().filename() == "out.mp4") << e.path();
  }
  EXPECT_EQ(files, 2u);
}

}  // namespace
}  // namespace arok
