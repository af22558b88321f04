// Plain PCM at 16 bits, 32-bit integer and 32/64-bit float, in WAV and in
// containers ffmpeg reads, made by ffmpeg and sox: the built decoder reads
// each as 24-bit and must decode it as it decodes the same audio given as a
// 24-bit WAV -- exactly where the conversion is exact, within a rounding
// step where it is not -- and say what it converted.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using arok::test::ProcessResult;
using arok::test::run_process;

std::string decoder_binary() { return std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode"; }

class LegacyInputs : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(decoder_binary())) GTEST_SKIP() << "decoder not built";
    if (!arok::test::have_program("ffmpeg") || !arok::test::have_program("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
  }

  ProcessResult decode(const std::string& input, const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {
        "env", "-u",  "TEMP", "-u",  "TMP", "NO_COLOR=1", "TMPDIR=" + tmp_.string(), decoder_binary(),
        "-i",  input, "-o",   output};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return run_process(argv);
  }

  void run_tool(std::vector<std::string> argv) {
    if (argv[0] == "ffmpeg") argv.insert(argv.begin() + 1, {"-nostdin", "-v", "error", "-y"});
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  }

  std::vector<std::int32_t> samples_of(const std::string& path) {
    std::vector<std::int32_t> s;
    std::string err;
    EXPECT_TRUE(arok::test::ffmpeg_decode_s24(path, s, &err)) << err;
    return s;
  }

  std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

  arok::test::TempDir dir_{"arok_legacy_inputs_"};
  fs::path tmp_;
};

// Two tones at `volume` times their 1/8 of full scale, as ffmpeg writes them
// with `codec`.
std::vector<std::string> tones(const std::string& out, const std::string& codec, double volume = 0.9) {
  return {"ffmpeg",
          "-f",
          "lavfi",
          "-i",
          "sine=f=300:r=48000:d=0.7",
          "-f",
          "lavfi",
          "-i",
          "sine=f=470:r=48000:d=0.7",
          "-filter_complex",
          "[0][1]join=inputs=2:channel_layout=stereo,aformat=sample_fmts=dbl,volume=" + std::to_string(volume) + "[a]",
          "-map",
          "[a]",
          "-c:a",
          codec,
          out};
}

std::int32_t largest_difference(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  std::int32_t worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// Each input against its 24-bit twin, through the 5.1_4H upmix and through
// the legacy pass-through, with the notice on standard error.
TEST_F(LegacyInputs, ReadAsTheSameAudioAt24Bits) {
  const bool have_sox = arok::test::have_program("sox");
  // 16-bit sources: their 24-bit twin is each sample shifted up 8 bits.
  const std::string s16 = file("s16.wav");
  run_tool(tones(s16, "pcm_s16le"));
  const std::string s16_as24 = file("s16_as24.wav");
  run_tool({"ffmpeg", "-i", s16, "-c:a", "pcm_s24le", s16_as24});
  // 24-bit sources: 32-bit integer and float hold them exactly; the
  // attenuated float is rounded by ffmpeg on one side and by us on the
  // other.
  const std::string s24 = file("s24.wav");
  run_tool(tones(s24, "pcm_s24le", 0.9123));
  const std::string soft_f64 = file("soft_f64.wav");
  const std::string soft_24 = file("soft_24.wav");
  run_tool({"ffmpeg", "-i", s24, "-af", "volume=0.73", "-c:a", "pcm_f64le", soft_f64});
  {
    // The twin rounded here, to the nearest step, halves upward, and
    // written as a 24-bit WAV (ffmpeg's own conversion truncates).
    const std::string raw = file("soft.f64");
    run_tool({"ffmpeg", "-i", soft_f64, "-f", "f64le", "-c:a", "pcm_f64le", raw});
    std::ifstream in(raw, std::ios::binary);
    std::vector<std::int32_t> rounded;
    double x = 0;
    while (in.read(reinterpret_cast<char*>(&x), sizeof x))
      rounded.push_back(static_cast<std::int32_t>(std::clamp(std::floor(x * 8388608.0 + 0.5), -8388608.0, 8388607.0)));
    ASSERT_GT(rounded.size(), 60000u);
    ASSERT_TRUE(arok::test::write_wav24(soft_24, rounded, 2, 48000));
  }

  struct Case {
    std::string name;
    std::vector<std::string> make;  // the command that writes `input` from its twin
    std::string twin;
    std::string notice;
  };
  const std::string exact = "each sample shifted up 8 bits, exactly";
  const std::string rounded = "rounded to the nearest 24-bit value";
  std::vector<Case> cases = {
      {"16-bit WAV", {}, s16_as24, "16-bit integer PCM"},
      {"16-bit WAVE_FORMAT_EXTENSIBLE",
       {"ffmpeg", "-i", s16, "-c:a", "pcm_s16le", "-rf64", "always"},
       s16_as24,
       "16-bit integer PCM"},
      {"16-bit in Matroska", {"ffmpeg", "-i", s16, "-c:a", "pcm_s16le"}, s16_as24, "16-bit integer PCM"},
      {"16-bit in MOV", {"ffmpeg", "-i", s16, "-c:a", "pcm_s16le"}, s16_as24, "16-bit integer PCM"},
      {"16-bit Wave64", {"ffmpeg", "-i", s16, "-c:a", "pcm_s16le"}, s16_as24, "16-bit integer PCM"},
      {"16-bit FLAC", {"ffmpeg", "-i", s16, "-c:a", "flac"}, s16_as24, "16-bit integer PCM"},
      {"32-bit integer WAV", {"ffmpeg", "-i", s24, "-c:a", "pcm_s32le"}, s24, "32-bit integer PCM"},
      {"32-bit float WAV", {"ffmpeg", "-i", s24, "-c:a", "pcm_f32le"}, s24, "32-bit float PCM"},
      {"64-bit float WAV", {"ffmpeg", "-i", s24, "-c:a", "pcm_f64le"}, s24, "64-bit float PCM"},
      {"32-bit float in Matroska", {"ffmpeg", "-i", s24, "-c:a", "pcm_f32le"}, s24, "32-bit float PCM"},
      {"64-bit float, attenuated", {}, soft_24, "64-bit float PCM"},
  };
  const char* extension[] = {".wav",     "_ext.wav", ".mkv",     ".mov",     ".w64", ".flac",
                             "_s32.wav", "_f32.wav", "_f64.wav", "_f32.mkv", ".wav"};
  cases[0].make.clear();
  if (have_sox) {
    cases.push_back(
        {"32-bit float WAV from sox", {"sox", s24, "-e", "floating-point", "-b", "32"}, s24, "32-bit float PCM"});
    cases.push_back({"16-bit WAV from sox", {"sox", s24, "-b", "16", "-D"}, "", "16-bit integer PCM"});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string input = c.name == "16-bit WAV" ? s16 : c.name == "64-bit float, attenuated" ? soft_f64 : "";
    if (input.empty()) {
      input = file("in" + std::to_string(i) + (i < std::size(extension) ? extension[i] : ".wav"));
      c.make.push_back(input);
      run_tool(c.make);
    }
    if (c.twin.empty()) {  // sox made it: its 24-bit twin is ffmpeg's exact widening
      c.twin = file("twin" + std::to_string(i) + ".wav");
      run_tool({"ffmpeg", "-i", input, "-c:a", "pcm_s24le", c.twin});
    }
    for (const std::vector<std::string>& mode :
         std::vector<std::vector<std::string>>{{"--dsp-output-channels", "5.1_4H"}, {"--binaural"}}) {
      const std::string out = file("out" + std::to_string(i) + ".wav");
      const std::string twin_out = file("twin_out" + std::to_string(i) + ".wav");
      const ProcessResult r = decode(input, out, mode);
      ASSERT_EQ(r.exit_code, 0) << r.err;
      const ProcessResult t = decode(c.twin, twin_out, mode);
      ASSERT_EQ(t.exit_code, 0) << t.err;
      EXPECT_NE(r.err.find("input is " + c.notice + ": read as 24-bit (" + (c.notice[1] == '6' ? exact : rounded)),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("cannot hold a native carrier"), std::string::npos) << r.err;
      EXPECT_EQ(t.err.find("input is"), std::string::npos) << t.err;
      EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
      const std::vector<std::int32_t> got = samples_of(out), want = samples_of(twin_out);
      ASSERT_EQ(got.size(), want.size());
      ASSERT_GT(got.size(), 60000u);
      EXPECT_TRUE(got == want) << "largest difference " << largest_difference(got, want);
    }
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// Float above full scale is held there, and the run says how many samples.
TEST_F(LegacyInputs, FloatBeyondFullScaleIsHeldAndCounted) {
  const std::string loud = file("loud.wav");
  run_tool(tones(loud, "pcm_f32le", 12.0));  // the tones peak at 1/8: 1.5 of full scale
  const ProcessResult r = decode(loud, file("out.wav"), {"--dsp-output-channels", "5.1_4H"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("input samples were beyond 24-bit full scale and held there (+8388607 or -8388608) when "
                       "converted from 32-bit float"),
            std::string::npos)
      << r.err;
  // The same tones within full scale say nothing of the kind.
  const std::string fits = file("fits.wav");
  run_tool(tones(fits, "pcm_f32le", 0.9));
  const ProcessResult quiet = decode(fits, file("out2.wav"), {"--dsp-output-channels", "5.1_4H"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err.find("beyond 24-bit full scale"), std::string::npos) << quiet.err;
}

// A carrier survives in a 32-bit integer container bit for bit, but such
// input is never read as one: it is plain PCM, upmixed like its 16-bit cut.
TEST_F(LegacyInputs, CarrierInAnotherWidthIsPlainPcm) {
  arok::CarrierWriterConfig cfg;
  cfg.layout_id = 30;
  cfg.carrier_layout = 0x3F;
  cfg.payload_depth = 12;
  cfg.block_length = 1000;
  const arok::SpeakerMask decoded = arok::carrier_writer_layout_for_id(cfg.layout_id);
  std::vector<std::vector<std::int32_t>> sources(arok::channel_count_of(decoded), std::vector<std::int32_t>(48000));
  for (std::size_t c = 0; c < sources.size(); ++c)
    for (std::size_t i = 0; i < sources[c].size(); ++i)
      sources[c][i] = static_cast<std::int32_t>(2000000.0 * std::sin(0.013 * static_cast<double>(i * (c + 1))));
  arok::CarrierWriterResult w;
  std::string error;
  ASSERT_TRUE(arok::write_carrier(sources, cfg, w, error)) << error;
  const std::string carrier = file("carrier.wav");
  ASSERT_TRUE(arok::test::write_wav24(carrier, w.interleaved, w.channels, 48000));

  const ProcessResult native = decode(carrier, file("native.wav"), {"-v"});
  ASSERT_EQ(native.exit_code, 0) << native.err;
  const std::string found_key = "legacy_koromatic=1";
  EXPECT_EQ(native.err.find(found_key), std::string::npos) << native.err;

  for (const char* codec : {"pcm_s32le", "pcm_s16le"}) {
    SCOPED_TRACE(codec);
    const std::string input = file(std::string(codec) + ".wav");
    run_tool({"ffmpeg", "-i", carrier, "-c:a", codec, input});
    const ProcessResult r = decode(input, file("plain.wav"), {"-v", "--dsp-output-channels", "5.1_4H"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("cannot hold a native carrier"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(found_key), std::string::npos) << r.err;
  }
}

}  // namespace
