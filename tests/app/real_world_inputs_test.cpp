// The built decoder on inputs made the way users make them: WAVs written by
// ffmpeg and sox, files in formats the decoder cannot take, loud mixes. Each
// run is checked for its exit code, its messages, the audio it wrote and what
// it left behind in the temporary folder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using arok::test::ProcessResult;
using arok::test::run_process;

constexpr double kPi = 3.14159265358979323846;

std::string decoder_binary() { return std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode"; }

class RealWorldInputs : public testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(decoder_binary())) GTEST_SKIP() << "decoder not built";
    if (!arok::test::have_program("ffmpeg") || !arok::test::have_program("ffprobe")) GTEST_SKIP() << "no ffmpeg";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
  }

  // Runs the decoder with its temporary folder inside the test directory.
  ProcessResult decode(const std::vector<std::string>& args, const std::string& tmpdir = "") {
    std::vector<std::string> argv = {
        "env",           "-u", "TEMP", "-u", "TMP", "NO_COLOR=1", "TMPDIR=" + (tmpdir.empty() ? tmp_.string() : tmpdir),
        decoder_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // `channels` sine tones (100 Hz apart) of `seconds` joined into one
  // 24-bit file in ffmpeg's layout `layout`.
  void ffmpeg_tones(const std::string& out, const std::string& layout, int channels, int rate = 48000,
                    double seconds = 0.5, const std::string& codec = "pcm_s24le") {
    std::vector<std::string> args;
    std::string graph;
    for (int c = 0; c < channels; ++c) {
      args.insert(args.end(), {"-f", "lavfi", "-i",
                               "sine=f=" + std::to_string(200 + 100 * c) + ":r=" + std::to_string(rate) +
                                   ":d=" + std::to_string(seconds)});
      graph += "[" + std::to_string(c) + "]";
    }
    graph += "join=inputs=" + std::to_string(channels) + ":channel_layout=" + layout + "[a]";
    args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", codec, out});
    ffmpeg(args);
  }

  std::vector<std::int32_t> samples_of(const std::string& path) {
    std::vector<std::int32_t> s;
    std::string err;
    EXPECT_TRUE(arok::test::ffmpeg_decode_s24(path, s, &err)) << err;
    return s;
  }

  bool temp_is_empty() const { return fs::is_empty(tmp_); }

  arok::test::TempDir dir_{"arok_real_world_"};
  fs::path tmp_;
};

std::vector<std::int32_t> channel(const std::vector<std::int32_t>& interleaved, int channels, int c) {
  std::vector<std::int32_t> out;
  for (std::size_t i = static_cast<std::size_t>(c); i < interleaved.size(); i += static_cast<std::size_t>(channels))
    out.push_back(interleaved[i]);
  return out;
}

double rms(const std::vector<std::int32_t>& v) {
  double sum = 0.0;
  for (std::int32_t x : v) sum += static_cast<double>(x) * x;
  return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

// "key=value" lines of the -v output.
std::map<std::string, std::string> verbose_values(const std::string& err) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t nl = err.find('\n', start);
    if (nl == std::string::npos) nl = err.size();
    const std::string line = err.substr(start, nl - start);
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos && line.find(' ') == std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    start = nl + 1;
  }
  return out;
}

// 5.1 and 5.0 WAVs from ffmpeg and sox carry the back-pair mask; their
// surrounds must reach LS/RS of 5.1_4H untouched, exactly as the same audio
// declared with the side pair does.
TEST_F(RealWorldInputs, BackPairMasksFromFfmpegAndSoxFeedTheSurrounds) {
  struct Case {
    const char* name;
    int channels;
    std::string make;  // "ffmpeg:<layout>" or "sox"
    std::string side_layout;
  };
  const Case cases[] = {
      {"ffmpeg 5.1", 6, "ffmpeg:5.1", "5.1(side)"},
      {"ffmpeg 5.0", 5, "ffmpeg:5.0", "5.0(side)"},
      {"sox 5.1", 6, "sox", "5.1(side)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string back = dir_.file("back.wav");
    const std::string side = dir_.file("side.wav");
    if (c.make == "sox") {
      if (!arok::test::have_program("sox")) continue;
      const ProcessResult r = run_process({"sox",   "-n",   "-b",   "24",   "-r",   "48000", "-c",   "6",   back,
                                           "synth", "0.5",  "sine", "200",  "sine", "300",   "sine", "400", "sine",
                                           "500",   "sine", "600",  "sine", "700",  "gain",  "-6"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
      // The same samples declared with the side pair.
      ffmpeg({"-i", back, "-af", "channelmap=channel_layout=5.1(side)", "-c:a", "pcm_s24le", side});
    } else {
      ffmpeg_tones(back, c.make.substr(7), c.channels);
      ffmpeg({"-i", back, "-af", "channelmap=channel_layout=" + c.side_layout, "-c:a", "pcm_s24le", side});
    }
    const std::string out_back = dir_.file("out_back.wav");
    const std::string out_side = dir_.file("out_side.wav");
    ProcessResult r = decode({"-i", back, "-o", out_back, "--dsp-output-channels", "5.1_4H"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    r = decode({"-i", side, "-o", out_side, "--dsp-output-channels", "5.1_4H"});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const auto in = samples_of(back);
    const auto got = samples_of(out_back);
    // Output order FL FR C LFE LS RS HL HR HLS HRS; the input's last two
    // channels are its surrounds.
    EXPECT_EQ(channel(got, 10, 4), channel(in, c.channels, c.channels - 2));
    EXPECT_EQ(channel(got, 10, 5), channel(in, c.channels, c.channels - 1));
    EXPECT_EQ(got, samples_of(out_side));
  }
}

// A stereo mix whose right channel is digital silence is still a stereo
// source for the upmixer.
TEST_F(RealWorldInputs, SilentRightChannelStillGetsAnUpmix) {
  const std::string in = dir_.file("left_only.wav");
  std::vector<std::int32_t> pcm;
  for (int i = 0; i < 48000; ++i) {
    pcm.push_back(static_cast<std::int32_t>(2000000.0 * std::sin(2 * kPi * 440.0 * i / 48000.0)));
    pcm.push_back(0);
  }
  ASSERT_TRUE(arok::test::write_wav24(in, pcm, 2, 48000));
  const std::string out = dir_.file("out.wav");
  const ProcessResult r = decode({"-i", in, "-o", out, "--dsp-output-channels", "5.1_4H"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto got = samples_of(out);
  EXPECT_EQ(channel(got, 10, 1), std::vector<std::int32_t>(48000, 0));  // FR stays silent
  for (int c : {4, 6, 8}) EXPECT_GT(rms(channel(got, 10, c)), 1000.0) << "channel " << c;
}

// Generated channels at 88.2 and 96 kHz come from the upmixer running at
// half the rate and return to the full rate through an interpolation filter.
// Fed low tones, a channel's second difference (gain 4 near the images just
// below the full rate's Nyquist, about -60 dB at 500 Hz) shows images, such
// as those of repeating each value for two samples.
TEST_F(RealWorldInputs, HighRateLegacyUpmixProducesTheGeneratedChannelsWithoutImages) {
  for (int rate : {88200, 96000}) {
    SCOPED_TRACE(rate);
    const std::string in = dir_.file("hi.wav");
    std::vector<std::int32_t> pcm;
    for (int i = 0; i < rate / 2; ++i) {
      pcm.push_back(static_cast<std::int32_t>(2000000.0 * std::sin(2 * kPi * 300.0 * i / rate)));
      pcm.push_back(static_cast<std::int32_t>(2000000.0 * std::sin(2 * kPi * 500.0 * i / rate)));
    }
    ASSERT_TRUE(arok::test::write_wav24(in, pcm, 2, static_cast<unsigned>(rate)));
    const std::string out = dir_.file("hi_out.wav");
    const ProcessResult r = decode({"-i", in, "-o", out, "--dsp-output-channels", "5.1_4H"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto got = samples_of(out);
    for (int c : {4, 5, 6, 7, 8, 9}) {
      const auto ch = channel(got, 10, c);
      EXPECT_GT(rms(ch), 1000.0) << "channel " << c;
      double level = 0.0, curvature = 0.0;
      for (std::size_t i = 0; i + 2 < ch.size(); ++i) {
        const double d = double(ch[i]) - 2.0 * ch[i + 1] + ch[i + 2];
        level += double(ch[i]) * ch[i];
        curvature += d * d;
      }
      EXPECT_LT(10.0 * std::log10(curvature / level), -50.0) << "channel " << c;
    }
  }
}

// A loud mix whose upmix clips says so: -v counts per stage, and the run
// ends with one warning naming the headroom option. The upmixer's count is
// the number of generated samples that sit at full scale in the file.
TEST_F(RealWorldInputs, ClippedSamplesAreCountedAndReported) {
  const std::string loud = dir_.file("loud.wav");
  std::vector<std::int32_t> pcm;
  for (int i = 0; i < 48000; ++i) {
    const double x = std::sin(2 * kPi * 150.0 * i / 48000.0);
    const auto v = static_cast<std::int32_t>(8300000.0 * (x > 0 ? 1.0 : -1.0));  // square wave near full scale
    // In opposite phase: the generated channels are fed by the difference of
    // the sides, so this is what drives them hardest.
    pcm.push_back(v);
    pcm.push_back(-v);
  }
  ASSERT_TRUE(arok::test::write_wav24(loud, pcm, 2, 48000));
  const std::string out = dir_.file("loud_out.wav");
  ProcessResult r = decode({"-i", loud, "-o", out, "--dsp-output-channels", "5.1_4H", "-v"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto values = verbose_values(r.err);
  const auto got = samples_of(out);
  std::uint64_t at_full_scale = 0;
  for (int c : {4, 5, 6, 7, 8, 9})
    for (std::int32_t v : channel(got, 10, c)) at_full_scale += v == 8388607 || v == -8388608;
  ASSERT_GT(at_full_scale, 0u);
  EXPECT_EQ(values.at("dsp_clipped_samples_upmix"), std::to_string(at_full_scale));
  EXPECT_EQ(values.at("dsp_clipped_samples_render"), "0");
  EXPECT_EQ(values.at("dsp_clipped_samples_gain"), "0");
  EXPECT_EQ(values.at("dsp_clipped_samples_output"), "0");
  EXPECT_EQ(values.at("dsp_clipped_samples"), std::to_string(at_full_scale));
  const std::string warning = std::to_string(at_full_scale) + " samples clipped (upmixer " +
                              std::to_string(at_full_scale) + "); lower the level with --dsp-headroom-db";
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  // The warning closes the run.
  ASSERT_GE(r.err.size(), 2u);
  const std::string last_line = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_NE(last_line.find(warning), std::string::npos) << r.err;

  // Enough headroom: nothing clips, nothing is said.
  r = decode({"-i", loud, "-o", out, "--dsp-output-channels", "5.1_4H", "--dsp-headroom-db", "12"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
}

// Every refusal names the file, the cause and, where there is one, the way
// out; nothing is left in the temporary folder.
TEST_F(RealWorldInputs, RefusalsSayWhy) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> extra;
    int exit_code;
    std::vector<std::string> expected;  // all must appear in the error line
  };
  const std::string wav8 = dir_.file("u8.wav");
  const std::string wav_alaw = dir_.file("alaw.wav");
  const std::string mkv = dir_.file("ac3.mkv");
  const std::string wav32k = dir_.file("32k.wav");
  const std::string stereo = dir_.file("stereo.wav");
  ffmpeg_tones(wav8, "stereo", 2, 48000, 0.2, "pcm_u8");
  ffmpeg_tones(wav_alaw, "stereo", 2, 48000, 0.2, "pcm_alaw");
  ffmpeg_tones(mkv, "stereo", 2, 48000, 0.2, "ac3");
  ffmpeg_tones(wav32k, "stereo", 2, 32000, 0.2);
  ffmpeg_tones(stereo, "stereo", 2, 48000, 0.2);
  const std::string raw = dir_.file("raw32k.pcm");
  ffmpeg({"-i", wav32k, "-f", "s24le", "-c:a", "pcm_s24le", raw});
  const std::string missing = dir_.file("no such file.wav");
  const std::string invalid = "open: invalid or unsupported input: ";
  const std::string layout = "--dsp-output-channels";

  const Case cases[] = {
      {"8-bit WAV",
       wav8,
       {},
       2,
       {invalid + wav8 +
            ": WAV must be 16-, 24- or 32-bit integer or 32/64-bit float PCM (this file: 8-bit integer PCM)",
        "ffmpeg -i '" + wav8 + "' -map 0:a:0 -c:a pcm_s24le '" + dir_.file("u8_s24.wav") + "'"}},
      {"A-law WAV",
       wav_alaw,
       {},
       2,
       {invalid + wav_alaw + ": WAV must be", "(this file: format tag 0x0006, 8-bit)", "-c:a pcm_s24le"}},
      {"AC-3 in Matroska",
       mkv,
       {},
       2,
       {invalid + mkv + ": no FLAC, PCM or DTS-HD MA audio stream found (audio streams: #0 ac3)", "-c:a pcm_s24le"}},
      {"32 kHz",
       wav32k,
       {layout, "5.1_4H"},
       2,
       {invalid + wav32k + ": sample rate 32000 Hz is not supported", "-ar 48000 -c:a pcm_s24le"}},
      {"--block 1000",
       stereo,
       {layout, "5.1_4H", "--block", "1000"},
       2,
       {invalid + stereo + ": --block 1000 is not supported", "leave out --block"}},
      {"--block 4000", stereo, {layout, "5.1_4H", "--block", "4000"}, 2, {invalid + stereo + ": --block 4000"}},
      {"raw at 32 kHz",
       raw,
       {"--raw", "--rate", "32000", "--channels", "2", layout, "5.1_4H"},
       2,
       {invalid + raw + ": sample rate 32000 Hz is not supported", "ffmpeg -f s24le -ar 32000 -ac 2 -i '" + raw +
                                                                       "' -map 0:a:0 -ar 48000 -c:a pcm_s24le '" +
                                                                       dir_.file("raw32k_s24.wav") + "'"}},
      {"missing input", missing, {}, 2, {"open: I/O error: " + missing + ": No such file or directory"}},
      {"output folder missing",
       stereo,
       {layout, "5.1_4H", "-o", dir_.file("nowhere/out.wav")},
       4,
       {"cannot create output file " + dir_.file("nowhere/out.wav") + ": folder " + dir_.file("nowhere") +
        " does not exist"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", c.input};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", dir_.file("o.wav")});
    const ProcessResult r = decode(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& e : c.expected) EXPECT_NE(r.err.find(e), std::string::npos) << e << "\n" << r.err;
    EXPECT_TRUE(temp_is_empty());
  }

  // A temporary folder that does not exist: extraction cannot start.
  const std::string flac24 = dir_.file("s24.flac");
  ffmpeg({"-i", stereo, "-c:a", "flac", flac24});
  const std::string nowhere = dir_.file("no_tmp");
  const ProcessResult r = decode({"-i", flac24, "-o", dir_.file("o.wav"), layout, "5.1_4H"}, nowhere);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find(invalid + flac24 + ": cannot create temporary file in " + nowhere +
                       ": No such file or directory; point TMPDIR"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(nowhere));
  // TEMP wins over TMPDIR, and the hint names the one that was used.
  const ProcessResult by_temp =
      run_process({"env", "-u", "TMP", "NO_COLOR=1", "TEMP=" + nowhere, "TMPDIR=" + tmp_.string(), decoder_binary(),
                   "-i", flac24, "-o", dir_.file("o.wav"), layout, "5.1_4H"});
  EXPECT_EQ(by_temp.exit_code, 2);
  EXPECT_NE(by_temp.err.find(": No such file or directory; point TEMP at"), std::string::npos) << by_temp.err;

  // A temporary folder that fills up while the start of ffmpeg's output is
  // kept (a 64 KiB tmpfs; needs the right to mount, skipped without it).
  const std::string small = dir_.file("small_tmp");
  fs::create_directories(small);
  if (run_process({"mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", small}).exit_code != 0) return;
  const std::string long_wav = dir_.file("long.wav");
  ffmpeg_tones(long_wav, "stereo", 2, 48000, 2.0);
  ffmpeg({"-i", long_wav, "-c:a", "flac", dir_.file("long24.flac")});
  const ProcessResult full =
      decode({"-i", dir_.file("long24.flac"), "-o", dir_.file("o.wav"), layout, "5.1_4H"}, small);
  const bool empty_after = fs::is_empty(small);
  run_process({"umount", small});
  EXPECT_EQ(full.exit_code, 2);
  EXPECT_NE(full.err.find(invalid + dir_.file("long24.flac") + ": cannot keep the start of " +
                          dir_.file("long24.flac") + " in a temporary file in " + small + ": No space left on device"),
            std::string::npos)
      << full.err;
  EXPECT_TRUE(empty_after);
}

// A failed LFE restoration is reported once, with one stage prefix. The
// encoder's demo of a layout without LFE (5.0_4H) makes the input; without
// --depth the encoder says which depth it took.
TEST_F(RealWorldInputs, RestoreLfeFailureHasOnePrefix) {
  const std::string encoder = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-encode";
  if (!fs::exists(encoder)) GTEST_SKIP() << "encoder not built";
  const std::string carrier = dir_.file("c50.wav");
  ProcessResult r = run_process({encoder, "carrier", "--layout", "5.0_4H", "--demo", "--seconds", "1", "-o", carrier});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("arok3d-encode: depth "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" (per block the smallest that holds the source)"), std::string::npos) << r.err;

  r = decode({"-i", carrier, "-o", dir_.file("o.wav"), "--restore-lfe"});
  EXPECT_EQ(r.exit_code, 4) << r.err;
  EXPECT_NE(r.err.find("\xE2\x9C\x96 restore-lfe: output has no LFE slot\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("restore-lfe: restore-lfe"), std::string::npos) << r.err;
}

}  // namespace
