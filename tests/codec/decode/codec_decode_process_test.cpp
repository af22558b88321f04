// The built decoder as a child process on codec input: a good stream
// decodes, malformed ones end with "ArokCX decode: " + the message, exit 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "codec_stream_fixture.h"
#include "io/wav_reader.h"
#include "support/cpu_levels.h"
#include "support/test_support.h"

namespace arok {
namespace {

using namespace codec_test;

constexpr std::uint32_t kSpau = 256;

// Stereo bed FL/FR on streams 0/1 with one lossless AWC PDU; `tweak` edits
// both schemas before they are written.
template <class Tweak>
std::vector<Blob> stereo_blobs(Tweak&& tweak, std::string& error) {
  const Planar pcm = make_material(2, kSpau, 24, 11);
  const std::vector<BedChannel> bed = {bed_channel(FL, 0), bed_channel(FR, 1)};
  std::vector<Blob> blobs(2);
  StreamSchema config = bed_schema(bed, kSpau, false);
  config.pdus = {awc_config_pdu(2)};
  tweak(config);
  EXPECT_TRUE(schema_blob(config, blobs[0], error)) << error;
  StreamSchema s = bed_schema(bed, kSpau, true);
  PduRecord p;
  EXPECT_TRUE(lossless_awc_pdu(pcm, 48000, 24, kSpau, {}, p, error)) << error;
  s.pdus = {p};
  tweak(s);
  EXPECT_TRUE(schema_blob(s, blobs[1], error)) << error;
  return blobs;
}

class CodecDecodeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!std::filesystem::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
  }
  test::ProcessResult decode(const std::string& input) {
    return test::run_process({binary_, "-i", input, "-o", dir_.file("out.wav")});
  }
  std::string write(const std::string& name, const std::vector<std::vector<std::uint8_t>>& access_units) {
    CodecMp4Settings s;
    s.sample_rate = 48000;
    s.channel_count = 2;
    s.samples_per_access_unit = kSpau;
    s.decoder_config = make_decoder_config(0x3);
    std::string error;
    const std::string path = dir_.file(name);
    EXPECT_TRUE(write_codec_mp4(path, s, access_units, error)) << error;
    return path;
  }
  std::string binary_;
  test::TempDir dir_;
};

TEST_F(CodecDecodeProcess, GoodStreamDecodes) {
  std::string error;
  const std::string in = write("good.mp4", frame_access_units(stereo_blobs([](StreamSchema&) {}, error)));
  const test::ProcessResult r = decode(in);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Done: " + dir_.file("out.wav")), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir_.file("out.xml")));
}

TEST_F(CodecDecodeProcess, MalformedStreamsFailWithTheirMessage) {
  std::string error;
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> units;
    std::string message;  // exact, or a prefix when `prefix`
    bool prefix = false;
  };
  std::vector<Case> cases;

  {
    auto units = frame_access_units(stereo_blobs([](StreamSchema&) {}, error));
    units[1] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    cases.push_back({"no sync", units, "missing B7EC0DED sync"});
  }
  {
    // The second stream of the bed is produced by no PDU.
    auto units = frame_access_units(stereo_blobs(
        [](StreamSchema& s) {
          for (SchemaBed& b : s.beds) b.channels[1].audio_stream = 2;
        },
        error));
    cases.push_back({"stream without a producer", units, "output stream is incomplete at AU 1 stream=2"});
  }
  {
    auto units = frame_access_units(stereo_blobs(
        [](StreamSchema& s) {
          if (s.pdus[0].has_awc_parameters) return;
          s.pdus[0].payload_bits += 8;
          s.pdus[0].payload_data.push_back(0);
        },
        error));
    cases.push_back({"trailing payload bits", units, "lossless AWC payload under-read at AU 1 PDU 0 remaining=8"});
  }
  {
    // An AWC payload cut short: the coding tool's own message follows.
    auto units = frame_access_units(stereo_blobs(
        [](StreamSchema& s) {
          if (s.pdus[0].has_awc_parameters) return;
          s.pdus[0].payload_bits = 30;
          s.pdus[0].payload_data.resize(4);
        },
        error));
    cases.push_back({"truncated payload", units, "lossless AWC decode failed at AU 1 PDU 0: ", true});
  }
  {
    std::vector<Blob> blobs = stereo_blobs([](StreamSchema&) {}, error);
    blobs[1].resize(3);  // the header survives, the PDU list does not
    cases.push_back({"cut schema", frame_access_units(blobs), "delta schema PDU vector incomplete at AU 1 bit=", true});
  }
  {
    std::vector<Blob> blobs = stereo_blobs([](StreamSchema&) {}, error);
    blobs[0].resize(blobs[0].size() - 2);
    cases.push_back(
        {"cut configuration", frame_access_units(blobs), "schema PDU vector incomplete at AU 0 bit=", true});
    blobs[0].resize(1);
    cases.push_back({"configuration header cut", frame_access_units(blobs), "initial schema parse failed"});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = write(std::string("bad_") + std::to_string(&c - cases.data()) + ".mp4", c.units);
    const test::ProcessResult r = decode(in);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const std::string needle = "ArokCX decode: " + c.message;
    const std::size_t at = r.err.find(needle);
    ASSERT_NE(at, std::string::npos) << r.err;
    if (!c.prefix) {
      const std::size_t end = at + needle.size();
      EXPECT_TRUE(end == r.err.size() || r.err[end] == '\n' || r.err[end] == '\033') << r.err;
    }
  }

  // The last access unit cut off by the end of the file.
  const std::string in = write("short.mp4", frame_access_units(stereo_blobs([](StreamSchema&) {}, error)));
  std::string bytes = test::read_file(in);
  bytes.resize(bytes.size() - 5);
  ASSERT_TRUE(test::write_file(in, bytes));
  const test::ProcessResult r = decode(in);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("ArokCX decode: access unit truncated in MP4 payload"), std::string::npos) << r.err;
}

// What the container says about the track must agree with the stream: a
// unit duration other than the schema's frame length (which would pad every
// unit with silence the stream never held) and a sample rate of 0 are
// defects of the input, exit 2, not outputs to write.
TEST_F(CodecDecodeProcess, TrackFieldsOutOfStepWithTheStreamAreRefused) {
  std::string error;
  const auto units = frame_access_units(stereo_blobs([](StreamSchema&) {}, error));
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint32_t duration;
    std::string message;
  } cases[] = {
      {"huge duration", 48000, 16777216,
       "access unit duration 16777216 disagrees with the schema's frame length 256 at AU 0"},
      {"double duration", 48000, 2 * kSpau,
       "access unit duration 512 disagrees with the schema's frame length 256 at AU 0"},
      {"rate 0", 0, kSpau, "the track's sample entry declares a sample rate of 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CodecMp4Settings s;
    s.sample_rate = c.rate;
    s.channel_count = 2;
    s.samples_per_access_unit = c.duration;
    s.decoder_config = make_decoder_config(0x3);
    const std::string in = dir_.file("track.mp4");
    ASSERT_TRUE(write_codec_mp4(in, s, units, error)) << error;
    const test::ProcessResult r = decode(in);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("ArokCX decode: " + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir_.file("out.wav")));
  }
}

// A 44.1 kHz stream damaged half way, rendered for headphones: the decoder
// fails while ffmpeg resamples for the renderer, and every run must end at
// once with the stream's message, no hang waiting on the resampler, and
// nothing left in the temporary folder.
TEST_F(CodecDecodeProcess, DamagedStreamEndsPromptlyWhileResamplingForBinaural) {
  if (!test::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg not in PATH";
  const std::string encoder = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!std::filesystem::exists(encoder)) GTEST_SKIP() << "encoder not built: " << encoder;
  const std::size_t channels = 6, frames = 44100 * 30;
  std::vector<std::int32_t> interleaved(channels * frames);
  const Planar pcm = make_material(channels, frames, 24, 31);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = c == 3 ? 0 : pcm[c][i];
  ASSERT_TRUE(test::write_wav24(dir_.file("src44.wav"), interleaved, channels, 44100, 0x3F));
  const test::ProcessResult enc =
      test::run_process({encoder, "codec", "-i", dir_.file("src44.wav"), "-o", dir_.file("good44.mp4")});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  // Zeros half way through the media data, over more than one access unit
  // so that a unit's sync word is among them: inside a unit, zeros can be
  // valid coded audio.
  std::string bytes = test::read_file(dir_.file("good44.mp4"));
  const std::size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string::npos);
  const std::size_t middle = mdat + (bytes.size() - mdat) / 2, span = 256 * 1024;
  ASSERT_LT(middle + span, bytes.size());
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(middle),
            bytes.begin() + static_cast<std::ptrdiff_t>(middle + span), '\0');
  const std::string in = dir_.file("damaged44k.mp4");
  ASSERT_TRUE(test::write_file(in, bytes));

  const std::vector<std::vector<std::string>> outputs = {
      {"-o", dir_.file("out.wav")}, {"-o", dir_.file("out.flac"), "--output-format", "flac"}, {"-o", "-"}};
  for (int run = 0; run < 20; ++run) {
    const std::vector<std::string>& out = outputs[static_cast<std::size_t>(run) % outputs.size()];
    SCOPED_TRACE("run " + std::to_string(run) + " " + out[1]);
    test::TempDir tmp;
    std::vector<std::string> argv = {
        "env", "TMPDIR=" + tmp.path().string(), "timeout", "-s", "KILL", "20", binary_, "-i", in, "--binaural"};
    argv.insert(argv.end(), out.begin(), out.end());
    const test::ProcessResult r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 2) << r.err;  // 137 is the timeout's kill: a hang
    EXPECT_NE(r.err.find("ArokCX decode: "), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// The encoder's codec mode and the decoder, both as programs: a 7.1+4H WAV
// comes back sample for sample and frame for frame (the padding of the last
// access unit is not presented), in the same channel order and mask.
TEST_F(CodecDecodeProcess, EncoderCodecModeRoundTrip) {
  const std::string encoder = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!std::filesystem::exists(encoder)) GTEST_SKIP() << "encoder not built: " << encoder;
  const std::size_t channels = 12, frames = 3000, spau = 1024;
  std::vector<std::int32_t> interleaved(channels * frames);
  const Planar pcm = make_material(channels, frames, 24, 77);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = pcm[c][i];
  ASSERT_TRUE(test::write_wav24(dir_.file("src.wav"), interleaved, channels, 48000, 0x2D63F));
  const test::ProcessResult enc = test::run_process(
      {encoder, "codec", "-i", dir_.file("src.wav"), "-o", dir_.file("x.mp4"), "--frame", std::to_string(spau)});
  ASSERT_EQ(enc.exit_code, 0) << enc.err;
  // Twelve 24-bit channels take the vector output packing and the vector
  // predictor where the processor has them; the environment switch forces
  // each lower level in turn, and every one must give the source back.
  test::for_each_cpu_level([&](CpuLevel level) {
    const std::string level_setting = "AROK_CPU_LEVEL=" + std::string(cpu_level_name(level));
    const test::ProcessResult r =
        test::run_process({"env", level_setting, binary_, "-i", dir_.file("x.mp4"), "-o", dir_.file("out.wav")});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(read_whole_file(dir_.file("out.wav"), bytes, error)) << error;
    PcmSource src;
    ASSERT_TRUE(parse_wav_header(bytes.data(), bytes.size(), bytes.size(), src, error)) << error;
    EXPECT_EQ(src.channels, channels);
    EXPECT_EQ(src.channel_mask, 0x2D63Fu);
    // The last access unit is padded, and the edit list says by how much.
    ASSERT_EQ(src.data_size, frames * channels * 3);
    const std::vector<std::int32_t> out = test::unpack_s24(
        std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(src.data_offset + src.data_size)));
    EXPECT_TRUE(out == interleaved);
  });
}

}  // namespace
}  // namespace arok
