// The built decoder in the output modes the codec road used to ignore, and
// under too little memory.
//
// A lossless codec stream reproduces its source exactly, so every finishing
// step can be checked against the source signal: 16-bit output is the source
// divided by 256 (toward zero, as the native decoder converts), cleared low
// bits are the source truncated, mono tracks are its columns, and the
// restored LFE is what restore_lfe makes of the source.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "io/pcm_finishing.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFrames = 9000;
constexpr std::uint32_t kChannels = 6;  // 5.1: FL FR C LFE LS RS

// Interleaved 5.1 tones with a silent LFE (index 3).
std::vector<std::int32_t> source_pcm() {
  std::vector<std::int32_t> pcm(kFrames * kChannels, 0);
  for (std::uint64_t j = 0; j < kFrames; ++j)
    for (std::uint32_t c = 0; c < kChannels; ++c)
      if (c != 3)
        pcm[j * kChannels + c] = static_cast<std::int32_t>(
            2.1e6 * std::sin(2 * M_PI * (90.0 + 41.0 * c) * static_cast<double>(j) / 48000.0 + c) - 37 * c);
  return pcm;
}

class OutputModes : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    dir_ = std::make_unique<test::TempDir>("arok_modes_");
    source_ = source_pcm();
    std::vector<std::vector<std::int32_t>> planar(kChannels, std::vector<std::int32_t>(kFrames));
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (std::uint32_t c = 0; c < kChannels; ++c) planar[c][j] = source_[j * kChannels + c];
    std::vector<std::uint32_t> ids;
    std::string error;
    ASSERT_TRUE(encode_cli::codec_channel_ids(0, kChannels, ids, error)) << error;
    codec_ = dir_->file("in.mp4");
    // 9000 frames in access units of 1000: no padding at the end.
    encode_cli::CodecEncodeSettings settings;
    settings.samples_per_access_unit = 1000;
    ASSERT_TRUE(encode_cli::write_lossless_codec_mp4(codec_, 48000, ids, planar, settings, error)) << error;
  }

  // A 5.1_2H carrier in 5.1 (eight output channels) with a silent LFE.
  std::string make_native(std::uint32_t rate) {
    CarrierWriterConfig cfg;
    cfg.layout_id = 15;
    cfg.carrier_layout = 0x3F;
    std::vector<std::vector<std::int32_t>> planar(8, std::vector<std::int32_t>(kFrames));
    for (std::uint64_t j = 0; j < kFrames; ++j)
      for (std::uint32_t c = 0; c < 8; ++c)
        planar[c][j] = c == 3 ? 0 : static_cast<std::int32_t>(1.2e6 * std::sin(0.01 * (c + 1) * j));
    CarrierWriterResult w;
    std::string error;
    EXPECT_TRUE(write_carrier(planar, cfg, w, error)) << error;
    const std::string path = dir_->file("native" + std::to_string(rate) + ".wav");
    EXPECT_TRUE(test::write_wav24(path, w.interleaved, w.channels, rate));
    return path;
  }

  test::ProcessResult decode(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "NO_COLOR=1", "FORCE_COLOR=", binary_};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_process(argv);
  }

  // Bits per sample from a WAV header (offset 34 of the fmt chunk at 12).
  static unsigned wav_bits(const std::string& bytes) {
    std::uint16_t bits = 0;
    if (bytes.size() >= 36) std::memcpy(&bits, bytes.data() + 34, 2);
    return bits;
  }

  std::string binary_;
  std::unique_ptr<test::TempDir> dir_;
  std::vector<std::int32_t> source_;
  std::string codec_;
};

TEST_F(OutputModes, CodecRoadAppliesTheFinishingSteps) {
  // Each sample of the source truncated toward zero to a multiple of q
  // (the 16-bit output is that at q = 256, read back at 24-bit scale).
  struct Case {
    const char* name;
    std::vector<std::string> args;
    unsigned bits;
    std::int32_t q;
  };
  const Case cases[] = {
      {"sixteen", {"--output-bits", "16"}, 16, 256},
      {"clear", {"--clear-output-lsb", "4"}, 24, 16},
      {"standard", {"--wav-standard"}, 24, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_->file(std::string(c.name) + ".wav");
    std::vector<std::string> args{"-i", codec_, "-o", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::ProcessResult r = decode(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(wav_bits(test::read_file(out)), c.bits);
    std::vector<std::int32_t> got;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out, got));
    std::vector<std::int32_t> want(source_);
    for (std::int32_t& v : want) v = v / c.q * c.q;
    EXPECT_TRUE(got == want) << "samples differ";
    EXPECT_NE(test::read_file(dir_->file(std::string(c.name) + ".xml"))
                  .find("bitsPerSample=\"" + std::to_string(c.bits) + "\""),
              std::string::npos);
  }
}

TEST_F(OutputModes, CodecRoadRestoresLfeAndWritesMonoTracks) {
  for (unsigned bits : {24u, 16u}) {
    SCOPED_TRACE(bits);
    const std::string out = dir_->file("lfe" + std::to_string(bits) + ".w64");
    const test::ProcessResult r =
        decode({"-i", codec_, "-o", out, "--restore-lfe", "--mono-tracks", "--output-bits", std::to_string(bits)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("restore-lfe: synthesized experimental LFE from bed channels"), std::string::npos) << r.err;

    // The expected signal: the source at the output depth, then restored.
    std::vector<std::uint8_t> pcm;
    for (std::int32_t v : source_) {
      const std::int32_t s = bits == 16 ? v / 256 : v;
      pcm.push_back(static_cast<std::uint8_t>(s));
      pcm.push_back(static_cast<std::uint8_t>(s >> 8));
      if (bits == 24) pcm.push_back(static_cast<std::uint8_t>(s >> 16));
    }
    const std::vector<SpeakerChannel> order = {FL, FR, C, LFE, LS, RS};
    bool synthesized = false;
    std::string error;
    ASSERT_TRUE(restore_lfe(pcm, bits, 48000, kChannels, order, error, synthesized)) << error;
    ASSERT_TRUE(synthesized);
    std::vector<std::int32_t> want;
    for (std::size_t i = 0; i < pcm.size(); i += bits / 8) {
      std::int32_t s = bits == 16
                           ? static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8)) * 256
                           : (static_cast<std::int32_t>((pcm[i] | (pcm[i + 1] << 8) | (pcm[i + 2] << 16)) << 8) >> 8);
      want.push_back(s);
    }
    std::vector<std::int32_t> got;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out, got));
    EXPECT_TRUE(got == want) << "main file differs";

    const char* names[] = {"FL", "FR", "C", "LFE", "LS", "RS"};
    for (std::uint32_t c = 0; c < kChannels; ++c) {
      const std::string track = dir_->file("lfe" + std::to_string(bits) + " (" + names[c] + ").w64");
      std::vector<std::int32_t> mono;
      ASSERT_TRUE(test::ffmpeg_decode_s24(track, mono)) << track;
      std::vector<std::int32_t> column;
      for (std::size_t i = c; i < want.size(); i += kChannels) column.push_back(want[i]);
      EXPECT_TRUE(mono == column) << track;
    }
  }
}

// 16 bits are honoured after binaural rendering, with or without the
// resampling to 48 kHz; both roads give headphone stereo.
TEST_F(OutputModes, BinauralSixteenBitsOnBothRoadsAndRates) {
  const std::string native44 = make_native(44100);
  for (const std::string& input : {codec_, native44}) {
    SCOPED_TRACE(input);
    const std::string out16 = dir_->file("b16.wav");
    const std::string out24 = dir_->file("b24.wav");
    ASSERT_EQ(decode({"-i", input, "-o", out16, "--binaural", "--output-bits", "16"}).exit_code, 0);
    ASSERT_EQ(decode({"-i", input, "-o", out24, "--binaural"}).exit_code, 0);
    EXPECT_EQ(wav_bits(test::read_file(out16)), 16u);
    std::vector<std::int32_t> a, b;
    ASSERT_TRUE(test::ffmpeg_decode_s24(out16, a));
    ASSERT_TRUE(test::ffmpeg_decode_s24(out24, b));
    ASSERT_EQ(a.size(), b.size());
    // Rendering the 16-bit signal differs from rendering the 24-bit one by
    // the quantisation only, summed over the channels and amplified by the
    // responses: a few 16-bit steps, against full-scale audio.
    std::int32_t worst = 0;
    std::int32_t peak = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::abs(a[i] - b[i]));
      peak = std::max(peak, std::abs(b[i]));
    }
    EXPECT_LE(worst, 16 * 256);
    EXPECT_GT(peak, 100 * 256);
  }
}

// A float file as ffmpeg reads it, in 24-bit steps (full scale 2^23).
std::vector<double> ffmpeg_floats(const std::string& path) {
  const test::ProcessResult r = test::run_process({"ffmpeg", "-v", "error", "-i", path, "-f", "f32le", "-"});
  std::vector<double> v;
  if (r.exit_code != 0) return v;
  for (std::size_t i = 0; i + 4 <= r.out.size(); i += 4) {
    float f;
    std::memcpy(&f, r.out.data() + i, 4);
    v.push_back(static_cast<double>(f) * 8388608.0);
  }
  return v;
}

std::string ffprobe_codec(const std::string& path) {
  return test::run_process({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path})
      .out;
}

// Where no stage goes past full scale, the float file is the 24-bit decode
// exactly, sample for sample, on both roads and in both containers.
TEST_F(OutputModes, FloatOutputHoldsTheIntegerDecodeExactly) {
  const std::string native = make_native(48000);
  for (const std::string& input : {codec_, native}) {
    for (const char* ext : {".wav", ".w64"}) {
      SCOPED_TRACE(input + ext);
      const std::string ref = dir_->file(std::string("ref") + ext);
      const std::string out = dir_->file(std::string("float") + ext);
      ASSERT_EQ(decode({"-i", input, "-o", ref}).exit_code, 0);
      const test::ProcessResult r = decode({"-i", input, "-o", out, "--output-bits", "f32"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(ffprobe_codec(out), "pcm_f32le\n");
      std::vector<std::int32_t> want;
      ASSERT_TRUE(test::ffmpeg_decode_s24(ref, want));
      if (input == codec_) {
        EXPECT_TRUE(want == source_);
      }
      const std::vector<double> got = ffmpeg_floats(out);
      ASSERT_EQ(got.size(), want.size());
      std::size_t differ = 0;
      for (std::size_t i = 0; i < got.size(); ++i) differ += got[i] != static_cast<double>(want[i]);
      EXPECT_EQ(differ, 0u);
      const std::string xml = test::read_file(dir_->file("float.xml"));
      EXPECT_NE(xml.find("bitsPerSample=\"32\" sampleFormat=\"float\""), std::string::npos) << xml;
    }
  }
}

// What an integer file must clip, a float file keeps: the upmixer's overs
// (turned up with --dsp-strength) and the binaural rendering's. ffmpeg reads
// them back as they are; sox, whose samples are integers, reads the file
// and counts exactly those samples as clipped on input.
TEST_F(OutputModes, FloatKeepsWhatIntegerOutputClips) {
  // Squares near full scale: in opposite phase the upmixer's generated
  // channels go past full scale, in phase the binaural responses do.
  struct Case {
    const char* name;
    std::int32_t right_sign;
    std::vector<std::string> args;
    const char* stage;
  };
  const std::vector<Case> cases = {
      {"upmix", -1, {"--dsp-output-channels", "10", "--dsp-strength", "15"}, "upmixer"},
      {"binaural", 1, {"--dsp-output-channels", "10", "--binaural"}, "binaural"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> square(2 * 24000);
    for (std::size_t j = 0; j < square.size() / 2; ++j) {
      const std::int32_t v = (j / 240) % 2 == 0 ? 8300000 : -8300000;
      square[2 * j] = v;
      square[2 * j + 1] = c.right_sign * v;
    }
    const std::string input = dir_->file(std::string(c.name) + "_in.wav");
    ASSERT_TRUE(test::write_wav24(input, square, 2, 48000));
    const std::string ref = dir_->file(std::string(c.name) + "24.wav");
    const std::string out = dir_->file(std::string(c.name) + "32.wav");
    std::vector<std::string> args = {"-i", input, "-o", ref};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::ProcessResult clipped = decode(args);
    ASSERT_EQ(clipped.exit_code, 0) << clipped.err;
    const std::size_t at = clipped.err.find(" samples clipped (");
    ASSERT_NE(at, std::string::npos) << clipped.err;
    EXPECT_NE(clipped.err.find(c.stage, at), std::string::npos) << clipped.err;
    const std::uint64_t clips = std::stoull(clipped.err.substr(clipped.err.rfind(' ', at - 1) + 1));
    args[3] = out;
    args.insert(args.end(), {"--output-bits", "f32"});
    const test::ProcessResult kept = decode(args);
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    EXPECT_EQ(kept.err.find("clipped"), std::string::npos) << kept.err;
    const std::vector<double> got = ffmpeg_floats(out);
    std::vector<std::int32_t> ints;
    ASSERT_TRUE(test::ffmpeg_decode_s24(ref, ints));
    ASSERT_EQ(got.size(), ints.size());
    std::uint64_t over = 0;
    double peak = 0;
    for (double v : got) {
      over += v > 8388607.0 || v < -8388608.0;
      peak = std::max(peak, std::abs(v));
    }
    EXPECT_EQ(over, clips);
    EXPECT_GT(peak, 1.2 * 8388608.0);
    // Within full scale, the integer file is the float one quantised (the
    // renderer scales its integers by 2^23 - 1, the float by 2^23).
    std::size_t far = 0;
    for (std::size_t i = 0; i < got.size(); ++i)
      if (std::abs(got[i]) < 8388000.0) far += std::abs(got[i] - ints[i]) > 2.0;
    EXPECT_EQ(far, 0u);
    if (test::have_program("sox")) {
      const test::ProcessResult info = test::run_process({"sox", "--i", "-e", out});
      EXPECT_EQ(info.out, "Floating Point PCM\n");
      const test::ProcessResult read = test::run_process({"sox", out, "-n", "stats"});
      EXPECT_EQ(read.exit_code, 0) << read.err;
      EXPECT_NE(read.err.find("input clipped " + std::to_string(clips) + " samples"), std::string::npos) << read.err;
    }
  }
}

TEST_F(OutputModes, FloatIsRefusedForFlacWithTheWayOut) {
  for (const std::vector<std::string>& target :
       {std::vector<std::string>{"-o", dir_->file("f.flac")},
        std::vector<std::string>{"-o", dir_->file("f.wav"), "--output-format", "flac"}}) {
    std::vector<std::string> args = {"-i", codec_, "--output-bits", "f32"};
    args.insert(args.end(), target.begin(), target.end());
    const test::ProcessResult r = decode(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("--output-bits f32: FLAC stores integer samples only; write 32-bit float as .wav or .w64 "
                          "(--output-format wav|w64), or keep FLAC with --output-bits 24\n",
                          0),
              0u)
        << r.err;
  }
  EXPECT_FALSE(fs::exists(dir_->file("f.flac")));
  EXPECT_FALSE(fs::exists(dir_->file("f.wav")));
}

// --dither on both roads: the same run gives the same file, the error
// against the 24-bit decode stays within the dither and averages to zero
// (truncation's averages half a step toward zero), and without it the
// 16-bit output is what it always was.
TEST_F(OutputModes, DitheredSixteenBitsAreReproducibleAndUnbiased) {
  const std::string native = make_native(48000);
  for (const std::string& input : {codec_, native}) {
    SCOPED_TRACE(input);
    const std::string ref = dir_->file("ref24.wav");
    ASSERT_EQ(decode({"-i", input, "-o", ref}).exit_code, 0);
    std::vector<std::int32_t> full;
    ASSERT_TRUE(test::ffmpeg_decode_s24(ref, full));
    std::vector<std::vector<std::int32_t>> runs;
    for (const char* name : {"d1.wav", "d2.wav"}) {
      const std::string out = dir_->file(name);
      const test::ProcessResult r = decode({"-i", input, "-o", out, "--output-bits", "16", "--dither"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(wav_bits(test::read_file(out)), 16u);
      runs.emplace_back();
      ASSERT_TRUE(test::ffmpeg_decode_s24(out, runs.back()));
    }
    EXPECT_TRUE(runs[0] == runs[1]);
    ASSERT_EQ(runs[0].size(), full.size());
    double sum = 0;
    std::int32_t worst = 0;
    for (std::size_t i = 0; i < full.size(); ++i) {
      const std::int32_t e = runs[0][i] - full[i];
      worst = std::max(worst, std::abs(e));
      sum += e;
    }
    EXPECT_LE(worst, 384);  // 1.5 steps of 256
    EXPECT_LT(std::abs(sum / static_cast<double>(full.size())), 8.0);
    const std::string plain = dir_->file("plain.wav");
    ASSERT_EQ(decode({"-i", input, "-o", plain, "--output-bits", "16"}).exit_code, 0);
    std::vector<std::int32_t> truncated;
    ASSERT_TRUE(test::ffmpeg_decode_s24(plain, truncated));
    std::vector<std::int32_t> want(full);
    for (std::int32_t& v : want) v = v / 256 * 256;
    EXPECT_TRUE(truncated == want);
  }
}

// One figure after `key` in `text` (e.g. "I:" in ffmpeg's summary).
double figure_after(const std::string& text, const std::string& key) {
  const std::size_t at = text.rfind(key);
  if (at == std::string::npos) return NAN;
  return std::strtod(text.c_str() + at + key.size(), nullptr);
}

// --loudness on both roads and in the integer and float forms: the figures
// printed are the sidecar's, and ffmpeg's own EBU R128 meter reading the
// written file agrees within 0.1 LU and 0.2 dB (both print one decimal).
TEST_F(OutputModes, LoudnessAgreesWithFfmpegsMeter) {
  // A stereo source whose level moves, for a loudness range above zero.
  std::vector<std::int32_t> stereo(2 * 48000 * 12);
  for (std::size_t j = 0; j < stereo.size() / 2; ++j) {
    const double t = static_cast<double>(j) / 48000.0;
    stereo[2 * j] =
        static_cast<std::int32_t>(2.5e6 * (1 + 0.6 * std::sin(2 * M_PI * 0.3 * t)) * std::sin(2 * M_PI * 440 * t));
    stereo[2 * j + 1] = static_cast<std::int32_t>(1.7e6 * std::sin(2 * M_PI * 660 * t + 0.4));
  }
  const std::string upmix_in = dir_->file("moving.wav");
  ASSERT_TRUE(test::write_wav24(upmix_in, stereo, 2, 48000));
  // The same moving signal in the six channels of a lossless codec stream
  // (the fixture's stream is shorter than one gating block).
  const std::size_t frames = stereo.size() / 2;
  std::vector<std::vector<std::int32_t>> planar(kChannels, std::vector<std::int32_t>(frames));
  for (std::size_t j = 0; j < frames; ++j)
    for (std::uint32_t c = 0; c < kChannels; ++c)
      planar[c][j] = c == 3 ? 0 : stereo[2 * j + c % 2] / static_cast<std::int32_t>(1 + c / 2);
  std::vector<std::uint32_t> ids;
  std::string error;
  ASSERT_TRUE(encode_cli::codec_channel_ids(0, kChannels, ids, error)) << error;
  const std::string codec = dir_->file("moving.mp4");
  encode_cli::CodecEncodeSettings settings;
  settings.samples_per_access_unit = 1000;
  ASSERT_TRUE(encode_cli::write_lossless_codec_mp4(codec, 48000, ids, planar, settings, error)) << error;
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"upmix24", {"-i", upmix_in, "--dsp-output-channels", "5.1"}},
      {"codec_f32", {"-i", codec, "--output-bits", "f32"}},
      {"binaural16", {"-i", upmix_in, "--dsp-output-channels", "5.1", "--binaural", "--output-bits", "16"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir_->file(std::string(c.name) + ".wav");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-o", out, "--loudness", "-q", "-v"});
    const test::ProcessResult r = decode(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::size_t line = r.err.find("loudness: integrated ");
    ASSERT_NE(line, std::string::npos) << r.err;
    const double integrated = figure_after(r.err, "loudness: integrated ");
    const double range = figure_after(r.err, "LUFS, range ");
    const double peak = figure_after(r.err, "LU, true peak ");
    EXPECT_NE(r.err.find("loudness_true_peak_FL="), std::string::npos) << r.err;
    char attributes[160];
    std::snprintf(attributes, sizeof attributes,
                  " integratedLoudness=\"%.1f\" loudnessRange=\"%.1f\" truePeak=\"%.1f\">", integrated, range, peak);
    EXPECT_NE(test::read_file(dir_->file(std::string(c.name) + ".xml")).find(attributes), std::string::npos)
        << attributes;
    const test::ProcessResult ff =
        test::run_process({"ffmpeg", "-nostats", "-i", out, "-af", "ebur128=peak=true", "-f", "null", "-"});
    ASSERT_EQ(ff.exit_code, 0) << ff.err;
    const std::string summary = ff.err.substr(ff.err.rfind("Summary:"));
    EXPECT_NEAR(integrated, figure_after(summary, "I:"), 0.1 + 1e-9);
    EXPECT_NEAR(range, figure_after(summary, "LRA:"), 0.1 + 1e-9);
    EXPECT_NEAR(peak, figure_after(summary, "Peak:"), 0.2 + 1e-9);
    // The level moves by about 8 dB: a real range, well below full scale.
    EXPECT_GT(range, 0.5);
    EXPECT_LT(integrated, -5.0);
  }
}

// A decoder run with a small address-space limit (set in the child before
// exec) either finishes or reports the shortage on one status line with its
// exit code: never an abort.
// Below about 28 MiB the program cannot even be loaded, and ffmpeg, which
// inherits the limit, cannot start below about 64 MiB (the run then ends at
// the tool check with exit code 1).
TEST_F(OutputModes, OutOfMemoryIsAMessageAndAnExitCode) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  const std::string out = dir_->file("oom.wav");
  const std::string native = make_native(48000);
  bool saw_message = false;
  for (int limit_mib : {28, 32, 40, 48, 64, 96}) {
    for (const std::string& input : {native, codec_})
      for (const char* mode : {"--restore-lfe", "--binaural", "--mono-tracks"}) {
        SCOPED_TRACE(std::to_string(limit_mib) + " MiB " + mode + " " + input);
        int err_pipe[2];
        ASSERT_EQ(::pipe(err_pipe), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          ::dup2(err_pipe[1], 2);
          ::close(err_pipe[0]);
          ::close(err_pipe[1]);
          const rlimit lim{static_cast<rlim_t>(limit_mib) << 20, static_cast<rlim_t>(limit_mib) << 20};
          ::setrlimit(RLIMIT_AS, &lim);
          ::execl(binary_.c_str(), binary_.c_str(), "-i", input.c_str(), "-o", out.c_str(), mode,
                  static_cast<char*>(nullptr));
          ::_exit(127);
        }
        ::close(err_pipe[1]);
        std::string err;
        char buf[4096];
        for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
        ::close(err_pipe[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
        const int code = WEXITSTATUS(status);
        if (code == 127) continue;  // too little memory to start the program at all
        EXPECT_TRUE(code >= 0 && code <= 4) << code << "\n" << err;
        if (code != 0) {
          EXPECT_NE(err.find("✖ "), std::string::npos) << err;
        }
        if (err.find("out of memory while") != std::string::npos) saw_message = true;
      }
  }
  EXPECT_TRUE(saw_message);
  // No helper left behind.
  EXPECT_EQ(test::run_process({"pgrep", "-P", std::to_string(::getpid())}).out, "");
}

// MP4 files whose tables declare far more than they hold, made sparse so
// that their apparent size would allow it: the probe answers with the cause
// and exit code 2, in well under a second and 64 MiB, also under an
// address-space limit (512 MiB: ffmpeg, which the tool check starts, needs
// about 384 MiB of address space to start at all).
TEST_F(OutputModes, Mp4TablesAreBoundedByWhatTheFileHolds) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves far more address space than any limit here";
#endif
  const std::string valid = test::read_file(codec_);
  auto box_at = [&valid](const char* type) {
    const std::size_t at = valid.find(type);
    EXPECT_NE(at, std::string::npos) << type;
    return at == std::string::npos ? std::size_t{0} : at - 4;  // where the box's size field starts
  };
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t apparent;  // the sparse file's size
    std::string cause;       // empty: the probe succeeds
  };
  std::vector<Case> cases;
  {
    std::string b = valid;  // one-byte units, 2^32 - 1 of them
    put32(b, box_at("stsz") + 12, 1);
    put32(b, box_at("stsz") + 16, 0xFFFFFFFFu);
    cases.push_back({"stsz constant 1, count 0xFFFFFFFF", b, 400u << 20,
                     "MP4 sample size table declares 4294967295 access units of one constant size, more than the "
                     "2097152 this decoder accepts from such a table"});
  }
  {
    std::string b = valid;  // as many units as the file could hold, all in the first chunk
    put32(b, box_at("stsz") + 12, 1);
    put32(b, box_at("stsz") + 16, 400u << 20);
    put32(b, box_at("stsc") + 20, 0xFFFFFFFFu);
    cases.push_back({"stsc 0xFFFFFFFF per chunk", b, 400u << 20,
                     "MP4 sample size table declares 419430400 access units of one constant size, more than the "
                     "2097152 this decoder accepts from such a table"});
  }
  {
    // The movie box declared to run 1.5 GB on, to the end of the file: only
    // what it really holds (the track) is read.
    std::string b = valid;
    const std::size_t moov = box_at("moov");
    const std::uint64_t apparent = moov + (std::uint64_t{3} << 29);
    put32(b, moov, static_cast<std::uint32_t>(apparent - moov));
    cases.push_back({"moov declared 1.5 GB", b, apparent, ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_->file("hostile.mp4");
    ASSERT_TRUE(test::write_file(path, c.bytes));
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.apparent)), 0);
    int err_pipe[2];
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err_pipe[1], 1);  // the probe's report, where its error line goes
      ::dup2(err_pipe[1], 2);
      ::close(err_pipe[0]);
      ::close(err_pipe[1]);
      const rlimit lim{rlim_t{512} << 20, rlim_t{512} << 20};  // ffmpeg itself needs about 384 MiB here
      ::setrlimit(RLIMIT_AS, &lim);
      ::execl(binary_.c_str(), binary_.c_str(), "--probe", "-i", path.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(err_pipe[1]);
    std::string err;
    char buf[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    rusage usage{};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
    if (c.cause.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << err;
      EXPECT_NE(err.find("koro_cx_detected=1"), std::string::npos) << err;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 2) << err;
      EXPECT_NE(err.find("error=" + path + ": " + c.cause), std::string::npos) << err;
    }
    // Of the run and the tools it waited for; processor time, so that a
    // busy machine does not count.
    EXPECT_LT(usage.ru_maxrss, 64 * 1024) << "KiB at most";
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    EXPECT_LT(cpu, 1.0);
  }
}

// A run whose writes fail midway (a file-size limit set in the child, as
// a full disk would) in the modes that write several files or rewrite what
// they wrote: a message naming the file and the cause, exit code 4, and nothing left behind, neither
// in the output folder nor in the temporary one, nor any helper process.
TEST_F(OutputModes, FailedWritesLeaveNothingBehind) {
  const std::string native = make_native(48000);
  const fs::path temp = dir_->path() / "temp";
  fs::create_directories(temp);
  const std::vector<std::vector<std::string>> modes = {{"--mono-tracks"},
                                                       {"--restore-lfe"},
                                                       {"--mono-tracks", "--restore-lfe"},
                                                       {"--mono-tracks", "--output-bits", "16"}};
  for (const std::string& input : {native, codec_}) {
    for (const auto& mode : modes) {
      SCOPED_TRACE(input + " " + mode[0] + (mode.size() > 1 ? " " + mode[1] : ""));
      const fs::path out_dir = dir_->path() / "out";
      fs::remove_all(out_dir);
      fs::create_directories(out_dir);
      const std::string out = (out_dir / "o.wav").string();
      std::vector<std::string> args = {binary_, "-i", input, "-o", out};
      args.insert(args.end(), mode.begin(), mode.end());
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int err_pipe[2];
      ASSERT_EQ(::pipe(err_pipe), 0);
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::dup2(err_pipe[1], 2);
        ::close(err_pipe[0]);
        ::close(err_pipe[1]);
        ::setenv("TEMP", temp.c_str(), 1);
        ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of ending the process
        const rlimit lim{64 << 10, 64 << 10};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      ::close(err_pipe[1]);
      std::string err;
      char buf[4096];
      for (ssize_t n; (n = ::read(err_pipe[0], buf, sizeof buf)) > 0;) err.append(buf, static_cast<std::size_t>(n));
      ::close(err_pipe[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << "\n" << err;
      EXPECT_EQ(WEXITSTATUS(status), 4) << err;
      EXPECT_NE(err.find("write failed"), std::string::npos) << err;
      // The message names the file (by the name the user gave, in the
      // output folder) and the cause.
      EXPECT_NE(err.find(out_dir.string() + "/o"), std::string::npos) << err;
      EXPECT_NE(err.find(": File too large"), std::string::npos) << err;
      EXPECT_TRUE(fs::is_empty(out_dir));
      EXPECT_TRUE(fs::is_empty(temp));
    }
  }
  EXPECT_EQ(test::run_process({"pgrep", "-P", std::to_string(::getpid())}).out, "");
}

}  // namespace
}  // namespace arok
