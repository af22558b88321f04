/*
 * Tests the bridge to ffmpeg and ffprobe: parsing ffprobe's compact listing and choosing a stream,
 * temp file creation, the tool check, and the exact argument vectors and error messages of
 * probing, conversion, resampling and FLAC encoding. ScopedEnv swaps PATH or TEMP for a test's
 * duration. FakeTools puts recording shell scripts first in PATH so arguments and failure paths
 * can be checked without real tools. RealTools runs the real programs in directories with
 * shell-hostile names and skips when they are missing. Most tests end by checking that the temp
 * directory is empty, so no failure path leaves files behind.
 */
#include "io/tool_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "base/le_bytes.h"
#include "io/temp_file.h"
#include "io/tool_stream.h"
#include "io/wav_reader.h"
#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  // Remembers whether the variable existed and its old value, so the destructor can restore or
  // remove it.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Stores the pointer, not a copy, so the name must outlive the object; every call site passes a
  // string literal.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

bool dir_is_empty(const fs::path& p) { return fs::is_empty(p); }

// A directory whose name holds every character a shell or ffmpeg might treat
// specially.
const char* kNastyName = "dir with 'sq' \"dq\" & %PATH% ^caret; $HOME `bt` \xC3\xBC\xC3\xB1\xC3\xAF:colon";

// Interleaved 24-bit test tone: channel c plays (c + 1) times freq, so two channels at 300 Hz give
// 300 and 600 Hz. The amplitude of 4000000 stays under the 24-bit limit of 8388607.
std::vector<std::int32_t> sine24(std::size_t frames, unsigned channels, double freq, double rate) {
  std::vector<std::int32_t> s(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (unsigned c = 0; c < channels; ++c)
      s[f * channels + c] = static_cast<std::int32_t>(
          std::lround(4000000.0 * std::sin(2 * M_PI * freq * (c + 1) * static_cast<double>(f) / rate)));
  return s;
}

TEST(ProbeListing, LineParsingAndQualification) {
  struct Case {
    const char* line;
    bool qualifies;
  } cases[] = {
      {"index=1|codec_name=flac|profile=unknown|bits_per_sample=0|bits_per_raw_sample=24", true},
      {"index=0|codec_name=flac|profile=unknown|bits_per_sample=0|bits_per_raw_sample=16", false},
      {"index=0|codec_name=FLAC|bits_per_sample=24|bits_per_raw_sample=N/A", true},
      {"index=0|codec_name=flac|bits_per_sample=16|bits_per_raw_sample=24", true},  // raw wins
      {"index=2|codec_name=dts|profile=DTS-HD MA|bits_per_sample=N/A|bits_per_raw_sample=N/A", true},
      {"index=2|codec_name=dts|profile=DTS-HD MA + DTS:X|bits_per_raw_sample=24", true},
      {"index=2|codec_name=dts|profile=DTS-HD MA|bits_per_raw_sample=16", false},
      {"index=2|codec_name=dts|profile=DTS-HD HRA|bits_per_raw_sample=24", false},
      {"index=3|codec_name=ac3|profile=unknown|bits_per_sample=0|bits_per_raw_sample=N/A", false},
      {"codec_name=flac|bits_per_raw_sample=24", false},  // no index field
      {"index=N/A|codec_name=flac|bits_per_raw_sample=24", true},
      {"index=1|codec_name=flac|bits_per_raw_sample=24x", false},
      {"garbage|index|=|codec_name=flac|index=4|bits_per_raw_sample=24\r", true},
  };
  // The rules these cases pin down: 24-bit FLAC or DTS-HD MA qualifies, and bits_per_raw_sample
  // decides when it is a number. DTS-HD MA with N/A bits also qualifies, the codec name matches in
  // any case, and a line with no index field never qualifies. A malformed number such as "24x" is
  // rejected.
  for (const auto& c : cases) EXPECT_EQ(stream_qualifies(parse_probe_line(c.line)), c.qualifies) << c.line;

  // Streams read converted, and the codec ffmpeg is asked to write them in.
  struct Converted {
    const char* line;
    const char* codec;  // empty: neither qualifies nor converts
  } converted[] = {
      {"index=0|codec_name=pcm_s24le|bits_per_sample=24", "pcm_s24le"},  // qualifies as it is
      {"index=0|codec_name=pcm_s24be|bits_per_sample=24", "pcm_s24le"},
      {"index=0|codec_name=pcm_s16le|bits_per_sample=16", "pcm_s16le"},
      {"index=0|codec_name=pcm_s16be|bits_per_sample=16", "pcm_s16le"},
      {"index=0|codec_name=flac|bits_per_raw_sample=16", "pcm_s16le"},
      {"index=0|codec_name=flac|bits_per_raw_sample=32", "pcm_s32le"},
      {"index=0|codec_name=pcm_s32le|bits_per_sample=32", "pcm_s32le"},
      {"index=0|codec_name=pcm_f32be|bits_per_sample=32", "pcm_f32le"},
      {"index=0|codec_name=pcm_f64le|bits_per_sample=64", "pcm_f64le"},
      {"index=0|codec_name=flac|bits_per_raw_sample=20", ""},
      {"index=0|codec_name=pcm_u8|bits_per_sample=8", ""},
      {"index=0|codec_name=pcm_alaw|bits_per_sample=8", ""},
      {"index=0|codec_name=pcm_s16|bits_per_sample=16", ""},
      {"codec_name=pcm_s16le|bits_per_sample=16", ""},
  };
  for (const auto& c : converted) {
    const ProbedStream s = parse_probe_line(c.line);
    const bool usable = stream_qualifies(s) || stream_converts(s);
    EXPECT_EQ(usable, *c.codec != '\0') << c.line;
    if (usable) {
      EXPECT_EQ(stream_output_codec(s), c.codec) << c.line;
    }
  }
  // An index of N/A parses as 0, and a missing index field leaves -1.
  EXPECT_EQ(parse_probe_line("index=N/A|codec_name=flac").index, 0);
  EXPECT_EQ(parse_probe_line("codec_name=flac").index, -1);

  int idx = -1;
  // Both 24-bit FLAC streams qualify, and the first one listed, index 3, wins.
  ASSERT_TRUE(
      choose_stream("index=0|codec_name=flac|bits_per_raw_sample=16\nindex=3|codec_name=flac|bits_per_raw_sample=24\n"
                    "index=5|codec_name=flac|bits_per_raw_sample=24\n",
                    idx));
  EXPECT_EQ(idx, 3);
  EXPECT_FALSE(choose_stream("index=0|codec_name=ac3\n", idx));
  // A track to convert only when no 24-bit one is there.
  ASSERT_TRUE(
      choose_stream("index=0|codec_name=pcm_s16le|bits_per_sample=16\nindex=1|codec_name=pcm_s24le|"
                    "bits_per_sample=24\n",
                    idx));
  EXPECT_EQ(idx, 1);
  // With no qualifying stream, the first convertible one is taken, here 32-bit float at index 1.
  ASSERT_TRUE(choose_stream("index=0|codec_name=ac3\nindex=1|codec_name=pcm_f32le|bits_per_sample=32\n", idx));
  EXPECT_EQ(idx, 1);
  EXPECT_FALSE(choose_stream("", idx));
}

TEST(TempFiles, ExclusiveInTheConfiguredDirectory) {
  test::TempDir a, b;
  {
    // TEMP is set but empty, so the lookup moves on to TMP, which is chosen ahead of TMPDIR.
    ScopedEnv t1("TEMP", ""), t2("TMP", b.path().string()), t3("TMPDIR", a.path().string());
    EXPECT_EQ(temp_directory(), b.path().string());
  }
  ScopedEnv t("TEMP", a.path().string());
  EXPECT_EQ(temp_directory(), a.path().string());
  std::string p1, p2, err;
  ASSERT_TRUE(create_temp_file(temp_directory(), "koro3d_decode_audio_", ".wav", p1, err)) << err;
  ASSERT_TRUE(create_temp_file(temp_directory(), "koro3d_decode_audio_", ".wav", p2, err)) << err;
  EXPECT_NE(p1, p2);
  EXPECT_EQ(fs::path(p1).parent_path(), a.path());
  EXPECT_EQ(fs::path(p1).filename().string().rfind("koro3d_decode_audio_", 0), 0u);
  EXPECT_EQ(fs::path(p1).extension(), ".wav");
  struct stat st {};
  ASSERT_EQ(stat(p1.c_str(), &st), 0);
  // The file is created with owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  { TempFile f1(p1), f2(p2); }
  EXPECT_TRUE(dir_is_empty(a.path()));
  // A temp directory that does not exist makes creation fail with a message instead of falling
  // back elsewhere.
  ScopedEnv bad("TEMP", a.file("missing-dir"));
  EXPECT_FALSE(create_temp_file(temp_directory(), "koro3d_decode_audio_", ".wav", p1, err));
  EXPECT_FALSE(err.empty());
}

TEST(ToolCheck, ReportsMissingToolsThroughTheSink) {
  test::TempDir empty;
  std::vector<std::string> lines;
  auto sink = [&](std::string_view s) { lines.emplace_back(s); };
  {
    // PATH points at an empty directory, so neither tool can be found while this variable is set.
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_FALSE(tool_available("ffmpeg"));
    EXPECT_FALSE(check_external_tools(sink));
  }
  // One line per missing tool in the order ffmpeg, ffprobe, then one install hint.
  EXPECT_EQ(lines, (std::vector<std::string>{"ffmpeg not found in PATH (or failed to run)",
                                             "ffprobe not found in PATH (or failed to run)",
                                             "Install FFmpeg and ensure ffmpeg/ffprobe are available in PATH."}));
  if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP();
  lines.clear();
  EXPECT_TRUE(check_external_tools(sink));
  EXPECT_TRUE(lines.empty());
}

// Fake tools record their exact argument vectors (NUL-separated) and fail or
// print a canned listing, so the argument lists and the failure paths can be
// checked without depending on what ffmpeg does.
class FakeTools : public ::testing::Test {
 protected:
  // Each test gets its own bin and temp directories. The default ffmpeg fails at once, and the
  // default ffprobe lists an ac3 stream at index 0 and a 24-bit FLAC stream at index 2.
  void SetUp() override {
    bin_ = std::make_unique<test::TempDir>("arok_fakebin_");
    tmp_ = std::make_unique<test::TempDir>("arok_faketmp_");
    write_tool("ffmpeg", "exit 1");
    write_tool("ffprobe",
               "printf 'index=0|codec_name=ac3|bits_per_raw_sample=N/A\\nindex=2|codec_name=flac|"
               "bits_per_raw_sample=24\\n'");
    path_ = std::make_unique<ScopedEnv>("PATH", bin_->path().string());
    temp_ = std::make_unique<ScopedEnv>("TEMP", tmp_->path().string());
  }
  // Puts TEMP and PATH back before the directories they point to are deleted.
  void TearDown() override {
    temp_.reset();
    path_.reset();
  }
  void write_tool(const std::string& name, const std::string& tail) {
    const std::string p = bin_->file(name);
    // printf '%s\0' "$@" writes each argument followed by a NUL into name.args, so arguments with
    // spaces or quotes are kept exactly. The script then runs the tail.
    test::write_file(p, "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + bin_->file(name + ".args") + "'\n" + tail + "\n");
    chmod(p.c_str(), 0755);
  }
  // Splits the recording at each NUL; every argument ends with one, so nothing is lost after the
  // last NUL.
  std::vector<std::string> args_of(const std::string& name) {
    std::string raw = test::read_file(bin_->file(name + ".args"));
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (raw[i] == '\0') {
        out.push_back(raw.substr(start, i - start));
        start = i + 1;
      }
    return out;
  }
  std::unique_ptr<test::TempDir> bin_, tmp_;
  std::unique_ptr<ScopedEnv> path_, temp_;
};

TEST_F(FakeTools, ExtractionArgumentsAndCleanupOnFailure) {
  // The path holds every special character and a component starting with "-"; the expected
  // arguments show it passed whole behind a "file:" prefix.
  const std::string input = std::string("/in/") + kNastyName + "/-film.mkv";
  std::string err;
  std::vector<std::pair<std::string, int>> progress;
  auto cb = [&](std::string_view s, int p) { progress.emplace_back(std::string(s), p); };
  // ffmpeg starts and fails: the conversion's first read fails with its
  // reason, and nothing is left in the temp folder.
  std::unique_ptr<ByteSource> wav = open_container_pcm24(input, 96000, err, cb);
  ASSERT_NE(wav, nullptr) << err;
  std::uint8_t byte = 0;
  std::size_t got = 0;
  EXPECT_FALSE(wav->read_at(0, &byte, 1, got, err));
  EXPECT_EQ(err.rfind("ffmpeg failed to decode selected audio stream to PCM24 WAV", 0), 0u) << err;
  EXPECT_FALSE(wav->read_at(0, &byte, 1, got, err));  // and stays failed
  // The failed source reports no size.
  EXPECT_FALSE(wav->size());
  wav.reset();
  EXPECT_TRUE(dir_is_empty(tmp_->path()));
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{{"resampling", -1}, {"resampling", 100}}));

  // The user's file is read through the file protocol and the supported
  // demuxers only; the WAV goes into our pipe, never into a named file.
  EXPECT_EQ(args_of("ffprobe"),
            (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "file", "-format_whitelist",
                                      "wav,w64,flac,matroska,mov,mpegts,dts,dtshd", "-probesize", "32M",
                                      "-analyzeduration", "20M", "-select_streams", "a", "-show_entries",
                                      "stream=index,codec_name,profile,bits_per_sample,bits_per_raw_sample", "-of",
                                      "compact=p=0:nk=0", "file:" + input}));
  // Stream 2 is the 24-bit FLAC from the fake listing, so "-map 0:2" selects it. The output rate
  // is the one passed in, and the WAV goes to standard output.
  EXPECT_EQ(args_of("ffmpeg"), (std::vector<std::string>{"-y",
                                                         "-nostdin",
                                                         "-v",
                                                         "error",
                                                         "-probesize",
                                                         "32M",
                                                         "-analyzeduration",
                                                         "20M",
                                                         "-protocol_whitelist",
                                                         "file",
                                                         "-format_whitelist",
                                                         "wav,w64,flac,matroska,mov,mpegts,dts,dtshd",
                                                         "-i",
                                                         "file:" + input,
                                                         "-map",
                                                         "0:2",
                                                         "-c:a",
                                                         "pcm_s24le",
                                                         "-ar",
                                                         "96000",
                                                         "-rf64",
                                                         "auto",
                                                         "-f",
                                                         "wav",
                                                         "pipe:1"}));
}

// ffmpeg failing half way, after its header and some audio: the audio it
// made is read, and the end of it is a failure with ffmpeg's reason, a
// defect of the input, not an end of the input.
TEST_F(FakeTools, ConversionFailingHalfWayFailsTheReadAtItsEnd) {
  // A mono 24-bit 48 kHz WAV with open sizes, 500000 frames (more than the
  // header read takes), then exit 1.
  write_tool("ffmpeg",
             "printf 'RIFF\\377\\377\\377\\377WAVEfmt \\020\\0\\0\\0\\001\\0\\001\\0"
             "\\200\\273\\0\\0\\200\\062\\002\\0\\003\\0\\030\\0"
             "data\\377\\377\\377\\377'; i=0; while [ $i -lt 1500 ]; do printf '%01000d' 0; i=$((i+1)); done; echo "
             "'frame 7 is damaged' >&2; exit 1");
  const std::string input = bin_->file("x.flac");
  // A file starting with the FLAC marker, so acquire_input hands it to the tools, and the bytes
  // read are the fake ffmpeg's output.
  test::write_file(input, "fLaC" + std::string(60, '\0'));
  AcquiredInput in;
  std::string err;
  ASSERT_EQ(acquire_input(input, RawFormat{}, in, err), AcquireStatus::ok) << err;
  EXPECT_EQ(in.source.channels, 1);
  EXPECT_EQ(in.source.sample_rate, 48000u);
  Bytes pcm(2000000);
  std::size_t got = 0;
  // 1,200,000 bytes lie inside the 1,500,000 the fake produced, so this read completes.
  ASSERT_TRUE(in.bytes->read_at(in.source.data_offset, pcm.data(), 1200000, got, err)) << err;
  EXPECT_EQ(got, 1200000u);
  // Asking for 2,000,000 bytes reaches the end of the output, and the tool's nonzero exit turns
  // that end into an error carrying its last stderr line.
  EXPECT_FALSE(in.bytes->read_at(in.source.data_offset, pcm.data(), pcm.size(), got, err));
  EXPECT_EQ(err, "ffmpeg failed to decode selected audio stream to PCM24 WAV: frame 7 is damaged");
  EXPECT_TRUE(in.bytes->failed_on_input_defect());
  in.reset();
  EXPECT_TRUE(dir_is_empty(tmp_->path()));
}

TEST_F(FakeTools, ResampleAndFlacFailuresLeaveNoTemporaries) {
  Bytes out;
  std::string err;
  const Bytes pcm = test::pack_s24(test::random_s24(12, 3));
  // The default fake ffmpeg exits 1, so the resample fails with a message naming the target rate.
  EXPECT_FALSE(resample_pcm(pcm, 24, 2, 44100, 48000, out, err));
  EXPECT_EQ(err, "ffmpeg failed to resample PCM to 48000 Hz");
  EXPECT_TRUE(dir_is_empty(tmp_->path()));
  // Raw PCM in and out through our pipes only.
  EXPECT_EQ(args_of("ffmpeg"), (std::vector<std::string>{"-v", "error", "-protocol_whitelist", "pipe", "-f", "s24le",
                                                         "-ar", "44100", "-ac", "2", "-i", "pipe:0", "-ar", "48000",
                                                         "-c:a", "pcm_s24le", "-f", "s24le", "pipe:1"}));

  // An "&" in the output name checks that arguments reach ffmpeg without a shell in between.
  EXPECT_FALSE(encode_flac("/x/in.wav", "/x/o&ut.flac", err, {"c m", "FL,FR"}));
  EXPECT_EQ(err, "ffmpeg failed to encode FLAC");
  // The muxer is named, so the file is FLAC whatever its name says.
  EXPECT_EQ(args_of("ffmpeg"), (std::vector<std::string>{"-y",
                                                         "-nostdin",
                                                         "-v",
                                                         "error",
                                                         "-protocol_whitelist",
                                                         "file",
                                                         "-format_whitelist",
                                                         "wav",
                                                         "-f",
                                                         "wav",
                                                         "-i",
                                                         "file:/x/in.wav",
                                                         "-metadata",
                                                         "comment=c m",
                                                         "-metadata",
                                                         "keywords=FL,FR",
                                                         "-map",
                                                         "0:a:0",
                                                         "-c:a",
                                                         "flac",
                                                         "-f",
                                                         "flac",
                                                         "file:/x/o&ut.flac"}));
  // Empty comment and keywords drop both "-metadata" pairs: 23 arguments become 19. A .wav name
  // still gets "-f flac".
  EXPECT_FALSE(encode_flac("/x/in.wav", "/x/out.wav", err, {"", ""}));
  auto a = args_of("ffmpeg");
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()),
            (std::vector<std::string>{"-f", "flac", "file:/x/out.wav"}));

  // Equal rates copy without starting ffmpeg; format errors come first.
  test::write_file(bin_->file("ffmpeg.args"), "");
  ASSERT_TRUE(resample_pcm(pcm, 24, 2, 48000, 48000, out, err));
  EXPECT_EQ(out, pcm);
  EXPECT_TRUE(args_of("ffmpeg").empty());
  // 20-bit samples, zero channels and a zero input rate are each refused before any tool runs.
  for (auto [bits, ch, rate] : {std::tuple{20u, 2u, 44100u}, {24u, 0u, 44100u}, {16u, 2u, 0u}}) {
    EXPECT_FALSE(resample_pcm(pcm, bits, ch, rate, 48000, out, err));
    EXPECT_EQ(err, "unsupported PCM format for resample");
  }
  // 7 bytes are not a whole number of 6-byte frames.
  EXPECT_FALSE(resample_pcm(Bytes(7), 24, 2, 44100, 48000, out, err));
  EXPECT_EQ(err, "PCM size is not an integer number of frames");
}

// A failing tool's own last error line ends the message, whatever it printed
// before; a tool that prints nothing leaves the message alone.
TEST_F(FakeTools, FailureCarriesTheToolsLastErrorLine) {
  struct Case {
    std::string tool_stderr;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"first\\nsecond line\\n\\n", "ffmpeg failed to encode FLAC: second line"},
      {"[flac @ 0x1] only line  \\r\\n", "ffmpeg failed to encode FLAC: [flac @ 0x1] only line"},
      {"", "ffmpeg failed to encode FLAC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    write_tool("ffmpeg", "printf '" + c.tool_stderr + "' >&2; exit 1");
    std::string err;
    EXPECT_FALSE(encode_flac("/x/in.wav", "/x/out.flac", err, {}));
    EXPECT_EQ(err, c.expected);
  }
  // Long chatter keeps only its end; the last line survives.
  write_tool("ffmpeg",
             "i=0; while [ $i -lt 3000 ]; do echo 'noise noise noise noise noise' >&2; i=$((i+1)); done; "
             "echo 'the real cause' >&2; exit 1");
  std::string err;
  EXPECT_FALSE(encode_flac("/x/in.wav", "/x/out.flac", err, {}));
  EXPECT_EQ(err, "ffmpeg failed to encode FLAC: the real cause");

  // ffprobe failures use the same last-line rule with their own prefix.
  write_tool("ffprobe", "echo 'probe says no' >&2; exit 1");
  EXPECT_EQ(open_container_pcm24("in.mkv", 0, err), nullptr);
  EXPECT_EQ(err, "ffprobe failed to inspect input audio streams: probe says no");
}

TEST(ToolErrorLine, LastNonEmptyLine) {
  EXPECT_EQ(last_error_line("a\nb\n"), "b");
  // Lines made only of whitespace count as empty and are skipped.
  EXPECT_EQ(last_error_line("a\r\nb \r\n\n  \n"), "b");
  EXPECT_EQ(last_error_line("single"), "single");
  EXPECT_EQ(last_error_line("\n\n"), "");
  EXPECT_EQ(last_error_line(""), "");
}

TEST_F(FakeTools, ProbeFailureAndNoQualifyingStream) {
  std::string err;
  // A failing probe with no stderr gives the bare message, with no colon.
  write_tool("ffprobe", "exit 1");
  EXPECT_EQ(open_container_pcm24("in.mkv", 0, err), nullptr);
  EXPECT_EQ(err, "ffprobe failed to inspect input audio streams");
  // The error lists each audio stream found as "#index codec", so the user sees why none was
  // usable.
  write_tool("ffprobe", "echo 'index=0|codec_name=ac3'");
  EXPECT_EQ(open_container_pcm24("in.mkv", 0, err), nullptr);
  EXPECT_EQ(err, "no FLAC, PCM or DTS-HD MA audio stream found (audio streams: #0 ac3)");
  // ffprobe succeeds with empty output, which is reported as a file with no audio stream.
  write_tool("ffprobe", "true");
  EXPECT_EQ(open_container_pcm24("in.mkv", 0, err), nullptr);
  EXPECT_EQ(err, "no FLAC, PCM or DTS-HD MA audio stream found (the file has no audio stream)");
  EXPECT_TRUE(dir_is_empty(tmp_->path()));
}

// Real ffmpeg round trips through a directory with hostile characters.
class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp skips the test body as well.
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP();
    root_ = std::make_unique<test::TempDir>();
    dir_ = root_->path() / kNastyName;
    // The temp directory also carries the hostile name, so temp paths handed to the tools are
    // exercised too.
    tmp_ = root_->path() / (std::string("tmp ") + kNastyName);
    fs::create_directories(dir_);
    fs::create_directories(tmp_);
    temp_ = std::make_unique<ScopedEnv>("TEMP", tmp_.string());
  }
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
  // Runs ffmpeg with the arguments as given, with no shell, in the same form the bridge uses.
  void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::run_process(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::unique_ptr<test::TempDir> root_;
  fs::path dir_, tmp_;
  std::unique_ptr<ScopedEnv> temp_;
};

TEST_F(RealTools, Picks24BitFlacFromMatroskaAmongOtherStreams) {
  const auto s24 = test::random_s24(4800 * 2, 11);
  const auto s16src = sine24(4800, 2, 300, 48000);
  ASSERT_TRUE(test::write_wav24(file("a24.wav"), s24, 2, 48000));
  ASSERT_TRUE(test::write_wav24(file("b.wav"), s16src, 2, 48000));
  const std::string mkv = file("mixed $x & y.mkv");
  // Output streams are 0: 16-bit FLAC from b.wav, 1: ac3 from b.wav, and 2: 24-bit FLAC from
  // a24.wav, since the maps take inputs 0, 2, 1.
  ffmpeg({"-i", file("b.wav"), "-i",   file("a24.wav"),   "-i",  file("b.wav"), "-map", "0",      "-map", "2", "-map",
          "1",  "-c:a:0",      "flac", "-sample_fmt:a:0", "s16", "-c:a:1",      "ac3",  "-c:a:2", "flac", mkv});
  std::string err;
  ProbedStream chosen;
  ASSERT_TRUE(select_audio_stream(mkv, chosen, err)) << err;
  EXPECT_EQ(chosen.index, 2);  // the 24-bit stream before the 16-bit one

  std::vector<std::pair<std::string, int>> progress;
  auto cb = [&](std::string_view s, int p) { progress.emplace_back(std::string(s), p); };
  AcquiredInput in;
  // No resampling is involved here, so progress is reported as "demux" from -1 to 100.
  ASSERT_EQ(acquire_input(mkv, RawFormat{}, in, err, cb), AcquireStatus::ok) << err;
  EXPECT_EQ(progress, (std::vector<std::pair<std::string, int>>{{"demux", -1}, {"demux", 100}}));
  // Read as ffmpeg makes it (this one is short: the header read reached
  // its end), and nothing has a name in the temp folder meanwhile.
  EXPECT_TRUE(in.converted);
  EXPECT_TRUE(dir_is_empty(tmp_));
  EXPECT_EQ(in.source.channels, 2);
  EXPECT_EQ(in.source.sample_rate, 48000u);
  // One byte more than the data asks for a read past the end, which must stop exactly at the last
  // sample.
  Bytes pcm(s24.size() * 3 + 1);
  std::size_t got = 0;
  ASSERT_TRUE(in.bytes->read_at(in.source.data_offset, pcm.data(), pcm.size(), got, err)) << err;
  ASSERT_EQ(got, s24.size() * 3);
  pcm.resize(got);
  EXPECT_EQ(test::unpack_s24(pcm), s24);
  // After the stream ends, the source's size is known and equals the data offset plus every data
  // byte.
  EXPECT_EQ(in.bytes->size(), in.source.data_offset + got);
  in.reset();
  EXPECT_TRUE(dir_is_empty(tmp_));
}

TEST_F(RealTools, Reads16BitFlacConvertedAndRefusesAc3) {
  const auto source = sine24(4800, 2, 300, 48000);
  ASSERT_TRUE(test::write_wav24(file("b.wav"), source, 2, 48000));
  ffmpeg({"-i", file("b.wav"), "-c:a", "flac", "-sample_fmt", "s16", file("only16.mkv")});
  ffmpeg({"-i", file("b.wav"), "-c:a", "ac3", file("ac3.mkv")});
  std::string err;
  EXPECT_EQ(open_container_pcm24(file("ac3.mkv"), 0, err), nullptr);
  const std::string expected = "no FLAC, PCM or DTS-HD MA audio stream found (audio streams: #0 ac3)";
  EXPECT_EQ(err, expected);
  {
    AcquiredInput in;
    // acquire_input maps the same refusal to invalid_input and keeps the message.
    EXPECT_EQ(acquire_input(file("ac3.mkv"), RawFormat{}, in, err), AcquireStatus::invalid_input);
    EXPECT_EQ(err, expected);
  }
  // The 16-bit track comes as 16-bit PCM and is read widened: every sample
  // a multiple of 256, within a 16-bit step of the 24-bit source.
  AcquiredInput in;
  ASSERT_EQ(acquire_input(file("only16.mkv"), RawFormat{}, in, err), AcquireStatus::ok) << err;
  // The conversion record shows the source was 16-bit integer PCM.
  ASSERT_NE(in.conversion, nullptr);
  EXPECT_EQ(in.conversion->from.bits, 16);
  EXPECT_FALSE(in.conversion->from.is_float);
  std::vector<std::uint8_t> bytes(source.size() * 3 + 3);
  std::size_t got = 0;
  ASSERT_TRUE(in.bytes->read_at(in.source.data_offset, bytes.data(), bytes.size(), got, err)) << err;
  ASSERT_EQ(got, source.size() * 3);
  for (std::size_t i = 0; i < source.size(); ++i) {
    // A widened 16-bit value is the 24-bit value with the low 8 bits zero, within one 16-bit step
    // (256) of the original.
    const std::int32_t v = load_pcm_sample(&bytes[3 * i], 3);
    ASSERT_EQ(v % 256, 0) << i;
    ASSERT_LE(std::abs(v - source[i]), 256) << i;
  }
  in.reset();
  EXPECT_TRUE(dir_is_empty(tmp_));
}

TEST_F(RealTools, DtsNamedJunkGoesToFfprobe) {
  // 600 bytes with no valid audio structure, under a name ending in .DTS in capitals.
  test::write_file(file("x.DTS"), std::string(600, 'z'));
  AcquiredInput in;
  std::string err;
  EXPECT_EQ(acquire_input(file("x.DTS"), RawFormat{}, in, err), AcquireStatus::invalid_input);
  // Sent to the bridge: ffprobe either rejects the bytes or finds no usable stream.
  EXPECT_TRUE(err == "ffprobe failed to inspect input audio streams" ||
              err.rfind("no FLAC, PCM or DTS-HD MA audio stream found", 0) == 0)
      << err;
  EXPECT_TRUE(dir_is_empty(tmp_));
}

TEST_F(RealTools, ResamplesTo48kAsTwentyFourBit) {
  const std::size_t frames = 44100;
  const auto src = sine24(frames, 2, 1000, 44100);
  std::string err;
  Bytes out;
  ASSERT_TRUE(resample_pcm(test::pack_s24(src), 24, 2, 44100, 48000, out, err)) << err;
  const auto res = test::unpack_s24(out);
  // One second at 44100 Hz should give about 48000 frames; a small margin is allowed for the
  // resampler's edges.
  ASSERT_NEAR(static_cast<double>(res.size()) / 2, 48000.0, 64.0);
  // The tone keeps its frequency and level: compare with the ideal 48 kHz
  // sine away from the filter's edges.
  const auto ideal = sine24(res.size() / 2, 2, 1000, 48000);
  double worst = 0;
  // 1000 frames of 2 channels are skipped at each end, where the filter's start-up and tail differ
  // from the ideal sine.
  for (std::size_t i = 2 * 1000; i < res.size() - 2 * 1000; ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(res[i] - ideal[i])));
  // The worst error must stay under 1 percent of the 4000000 amplitude, which is 40000.
  EXPECT_LT(worst, 4000000.0 * 0.01);

  // 16-bit in, 24-bit out.
  Bytes pcm16;
  for (std::size_t f = 0; f < frames; ++f) {
    // Takes channel 0 as 16-bit by dropping the low 8 bits, giving a mono 16-bit input.
    const auto v = static_cast<std::int16_t>(src[2 * f] >> 8);
    pcm16.push_back(static_cast<std::uint8_t>(v));
    pcm16.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  ASSERT_TRUE(resample_pcm(pcm16, 16, 1, 44100, 48000, out, err)) << err;
  const auto res16 = test::unpack_s24(out);
  ASSERT_NEAR(static_cast<double>(res16.size()), 48000.0, 64.0);
  int max_abs = 0;
  for (auto v : res16) max_abs = std::max(max_abs, std::abs(v));
  // A peak near 4000000 shows the output rescaled to 24-bit, not left at the 16-bit peak of about
  // 15600.
  EXPECT_NEAR(max_abs, 4000000, 40000);  // a 24-bit scale, not 16-bit
  EXPECT_TRUE(dir_is_empty(tmp_));
}

TEST_F(RealTools, FlacWrittenAndReadBack) {
  const auto s = test::random_s24(3000 * 6, 5);
  // Six channels with mask 0x60F, which flac_output_arguments tags because readers disagree on it.
  ASSERT_TRUE(test::write_wav24(file("in put.wav"), s, 6, 48000, 0x60F));
  std::string err;
  const std::string out = file("out ü & %d.flac");
  // The output name mixes a non-ASCII letter, "&" and "%d" to test path passing.
  ASSERT_TRUE(encode_flac(file("in put.wav"), out, err, {"Decoded by me", "FL,FR,C,LFE,LS,RS"})) << err;
  std::vector<std::int32_t> back;
  ASSERT_TRUE(test::ffmpeg_decode_s24(out, back, &err)) << err;
  EXPECT_EQ(back, s);
  auto r =
      test::run_process({"ffprobe", "-v", "error", "-show_entries",
                         "format_tags=comment,keywords:stream=bits_per_raw_sample", "-of", "compact=p=0:nk=0", out});
  EXPECT_NE(r.out.find("Decoded by me"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("FL,FR,C,LFE,LS,RS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bits_per_raw_sample=24"), std::string::npos) << r.out;
}

// The mask tag is written where a FLAC reader would otherwise assume FLAC's
// default order for the count, and only there.
TEST(FlacArguments, ChannelMaskTagOnlyWhereTheDefaultWouldMislead) {
  struct Case {
    std::uint32_t channels, mask;
    const char* tag;  // nullptr: none
  };
  const Case cases[] = {
      {8, 0x63F, nullptr},                                      // 7.1: FLAC's own
      {7, 0x70F, nullptr},                                      // 6.1: FLAC's own
      {7, 0x637, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x637"},    // 7.0 would read as 6.1
      {6, 0x60F, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x60f"},    // readers disagree on 5.1
      {3, 0x2804, "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0x2804"},  // C HC T, not FL FR C
      {2, 0x3, nullptr},
      {1, 0, nullptr},  // a mono track: no mask to state
  };
  for (const Case& c : cases) {
    // Only the channel count and mask affect the tag; the path and empty metadata just complete
    // the call.
    const std::vector<std::string> a = flac_output_arguments("/x/o.flac", {}, c.channels, c.mask);
    std::string found;
    // Finds a "-metadata" argument whose value starts with the mask key. found stays empty when no
    // such pair exists.
    for (std::size_t i = 0; i + 1 < a.size(); ++i)
      if (a[i] == "-metadata" && a[i + 1].rfind("WAVEFORMATEXTENSIBLE_CHANNEL_MASK=", 0) == 0) found = a[i + 1];
    EXPECT_EQ(found, c.tag ? c.tag : "") << c.mask;
  }
}

}  // namespace
}  // namespace arok
