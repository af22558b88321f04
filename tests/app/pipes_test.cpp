// The built decoder between pipes, as shell users run it: `-o -` into the
// real ffmpeg and sox, `-i -` fed by cat, both at once. The samples are
// checked against the same decode written to a file, which other tests tie
// to the source signal. Every run uses a private temporary folder, checked
// empty afterwards, and runs as our child with us as the subreaper, so that
// a process it leaves behind comes back to us and is seen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encode/carrier/carrier_writer.h"
#include "encode/cli/codec_mode.h"
#include "support/test_support.h"

extern char** environ;

namespace arok {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kChannels = 6;

struct Stage {
  std::vector<std::string> argv;
};

struct PipelineResult {
  std::vector<int> exit_codes;      // 128+signal for a stage killed by a signal
  std::vector<std::string> errors;  // each stage's standard error
};

// Runs the stages with each one's standard output piped into the next one's
// standard input, no shell. The first reads `in_path` (/dev/null when
// empty), the last writes `out_path` (appending when `append`).
PipelineResult run_pipeline(const std::vector<Stage>& stages, const std::string& in_path, const std::string& out_path,
                            const fs::path& scratch, bool append = false) {
  PipelineResult r;
  std::vector<pid_t> pids;
  int prev_read = ::open(in_path.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY | O_CLOEXEC);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    int next[2] = {-1, -1};
    const bool last = i + 1 == stages.size();
    int out_fd = -1;
    if (last) {
      out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    } else {
      EXPECT_EQ(::pipe2(next, O_CLOEXEC), 0);
      out_fd = next[1];
    }
    const std::string err_path = (scratch / ("stage" + std::to_string(i) + ".err")).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, prev_read, 0);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const std::string& a : stages[i].argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ), 0) << stages[i].argv[0];
    posix_spawn_file_actions_destroy(&fa);
    pids.push_back(pid);
    ::close(prev_read);
    ::close(out_fd);
    prev_read = next[0];
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    r.exit_codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    r.errors.push_back(test::read_file((scratch / ("stage" + std::to_string(i) + ".err")).string()));
  }
  return r;
}

// Our children left over after a run (reparented to us as the subreaper),
// reaped; their count.
int reap_leftovers() {
  int count = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    int status = 0;
    const pid_t p = ::waitpid(-1, &status, WNOHANG);
    if (p > 0) {
      ++count;
      continue;
    }
    if (p < 0) break;  // no child at all
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return count;
}

std::vector<std::int32_t> s32_to_s24(const std::string& bytes) {
  std::vector<std::int32_t> v(bytes.size() / 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::int32_t x;
    std::memcpy(&x, bytes.data() + 4 * i, 4);
    v[i] = x >> 8;
  }
  return v;
}

std::size_t count_xml(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".xml";
  return n;
}

class Pipes : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    for (const char* p : {"ffmpeg", "ffprobe", "sox", "cat", "head"})
      if (!test::have_program(p)) GTEST_SKIP() << p << " missing";
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directory(tmp_.path() / "io");
    io_ = tmp_.path() / "io";
    private_tmp_ = tmp_.path() / "tmp";
    fs::create_directory(private_tmp_);
  }
  void TearDown() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::string file(const std::string& name) const { return (io_ / name).string(); }

  Stage decoder(const std::vector<std::string>& args) const {
    Stage s{{"env", "NO_COLOR=1", "FORCE_COLOR=", "TEMP=", "TMP=", "TMPDIR=" + private_tmp_.string(), binary_}};
    s.argv.insert(s.argv.end(), args.begin(), args.end());
    return s;
  }

  // A 5.1_2H carrier in 5.1 at 48 kHz.
  std::string make_native(std::uint64_t frames, const std::string& name) const {
    CarrierWriterConfig cfg;
    cfg.layout_id = 15;
    cfg.carrier_layout = 0x3F;
    std::vector<std::vector<std::int32_t>> planar(8, std::vector<std::int32_t>(frames));
    for (std::uint64_t j = 0; j < frames; ++j)
      for (std::uint32_t c = 0; c < 8; ++c)
        planar[c][j] = c == 3 ? 0 : static_cast<std::int32_t>(1.2e6 * std::sin(0.01 * (c + 1) * j));
    CarrierWriterResult w;
    std::string error;
    EXPECT_TRUE(write_carrier(planar, cfg, w, error)) << error;
    const std::string path = file(name);
    EXPECT_TRUE(test::write_wav24(path, w.interleaved, w.channels, 48000));
    return path;
  }

  std::string make_codec() const {
    constexpr std::uint64_t frames = 9000;
    std::vector<std::vector<std::int32_t>> planar(kChannels, std::vector<std::int32_t>(frames));
    for (std::uint64_t j = 0; j < frames; ++j)
      for (std::uint32_t c = 0; c < kChannels; ++c)
        planar[c][j] = c == 3 ? 0
                              : static_cast<std::int32_t>(
                                    2.1e6 * std::sin(2 * M_PI * (90.0 + 41.0 * c) * static_cast<double>(j) / 48000.0));
    std::vector<std::uint32_t> ids;
    std::string error;
    EXPECT_TRUE(encode_cli::codec_channel_ids(0, kChannels, ids, error)) << error;
    encode_cli::CodecEncodeSettings settings;
    settings.samples_per_access_unit = 1000;
    const std::string path = file("codec.mp4");
    EXPECT_TRUE(encode_cli::write_lossless_codec_mp4(path, 48000, ids, planar, settings, error)) << error;
    return path;
  }

  std::string make_stereo() const {
    std::vector<std::int32_t> pcm(2 * 9000);
    for (std::size_t i = 0; i < pcm.size(); ++i)
      pcm[i] = static_cast<std::int32_t>(1.5e6 * std::sin(0.003 * static_cast<double>(i / 2) * (1 + i % 2)));
    const std::string path = file("stereo.wav");
    EXPECT_TRUE(test::write_wav24(path, pcm, 2, 48000));
    return path;
  }

  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(private_tmp_)) << "temporary files left in " << private_tmp_;
    EXPECT_EQ(reap_leftovers(), 0) << "processes left behind";
  }

  std::string binary_;
  test::TempDir tmp_{"arok_pipes_"};
  fs::path io_;
  fs::path private_tmp_;
};

TEST_F(Pipes, OutputToPipeMatchesFileOutputInFfmpegAndSox) {
  const std::string native = make_native(9000, "native.wav");
  const std::string codec = make_codec();
  const std::string stereo = make_stereo();
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
    const char* type;  // the container
  };
  const std::vector<Case> cases = {
      {"native carrier", native, {}, "wav"},
      {"legacy upmix", stereo, {"--dsp-output-channels", "6"}, "wav"},
      {"codec", codec, {}, "wav"},
      {"wave64", native, {"--output-format", "w64"}, "w64"},
      {"16-bit", codec, {"--output-bits", "16"}, "wav"},
      {"binaural", codec, {"--binaural"}, "wav"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string reference = file(std::string("ref.") + c.type);
    std::vector<std::string> args = {"-i", c.input, "-o", reference};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::size_t xml_before = count_xml(io_);
    PipelineResult r = run_pipeline({decoder(args)}, "", file("ref.stdout"), tmp_.path());
    ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
    std::vector<std::int32_t> expected;
    ASSERT_TRUE(test::ffmpeg_decode_s24(reference, expected));
    ASSERT_FALSE(expected.empty());

    args[3] = "-";
    // Standard output alone: audio only, with the lengths left open.
    r = run_pipeline({decoder(args)}, "", file("raw.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
    EXPECT_NE(r.errors[0].find("Done: standard output"), std::string::npos) << r.errors[0];
    const std::string bytes = test::read_file(file("raw.out"));
    ASSERT_GT(bytes.size(), 100u);
    if (std::string(c.type) == "wav") {
      EXPECT_EQ(bytes.substr(0, 8), std::string("RIFF\xFF\xFF\xFF\xFF", 8));
      const std::size_t data = bytes.find("data");
      ASSERT_NE(data, std::string::npos);
      EXPECT_EQ(bytes.substr(data + 4, 4), std::string("\xFF\xFF\xFF\xFF", 4));
    } else {
      // The decode's length is known in advance: true sizes, which ffmpeg
      // reads from a pipe (it refuses the all-ones size it writes itself).
      EXPECT_EQ(bytes.substr(0, 4), "riff");
      std::uint64_t riff_size = 0;
      std::memcpy(&riff_size, bytes.data() + 16, 8);
      EXPECT_EQ(riff_size, bytes.size());
      EXPECT_EQ(bytes.size() % 8, 0u);
    }
    // Into ffmpeg and into sox through a pipe.
    r = run_pipeline({decoder(args), {{"ffmpeg", "-v", "error", "-i", "pipe:0", "-f", "s32le", "pipe:1"}}}, "",
                     file("ffmpeg.raw"), tmp_.path());
    ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0})) << r.errors[0] << r.errors[1];
    EXPECT_EQ(s32_to_s24(test::read_file(file("ffmpeg.raw"))), expected);
    // sox reads Wave64 only from a file, whatever its header says.
    if (std::string(c.type) == "wav") {
      r = run_pipeline({decoder(args), {{"sox", "-V1", "-t", c.type, "-", "-t", "s32", "-"}}}, "", file("sox.raw"),
                       tmp_.path());
      ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0})) << r.errors[0] << r.errors[1];
      EXPECT_EQ(s32_to_s24(test::read_file(file("sox.raw"))), expected);
    }
    // Without --xml, standard output gets no sidecar anywhere.
    EXPECT_EQ(count_xml(io_), xml_before + 1);  // the reference run's
    fs::remove(file("ref.xml"));
    expect_nothing_left();
  }
}

TEST_F(Pipes, InputFromPipeMatchesFileInput) {
  const std::string native = make_native(9000, "native.wav");
  const std::string codec = make_codec();
  // The carrier's PCM alone, and the carrier in 24-bit FLAC.
  const std::string wav_bytes = test::read_file(native);
  const std::size_t data = wav_bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  ASSERT_TRUE(test::write_file(file("native.s24"), wav_bytes.substr(data + 8)));
  std::uint16_t carrier_channels = 0;
  std::memcpy(&carrier_channels, wav_bytes.data() + 22, 2);  // the fmt chunk at 12
  ASSERT_GT(carrier_channels, 0);
  const std::string flac = file("native.flac");
  ASSERT_EQ(test::run_process({"ffmpeg", "-v", "error", "-i", native, "-c:a", "flac", "-sample_fmt", "s32",
                               "-bits_per_raw_sample", "24", flac})
                .exit_code,
            0);
  // The carrier as ffmpeg writes it into a pipe (its lengths left at all
  // ones), and as writers that leave them at zero.
  const std::string open_wav = file("native_open.wav");
  PipelineResult made = run_pipeline({{{"ffmpeg", "-v", "error", "-i", native, "-c:a", "pcm_s24le", "-f", "wav", "-"}}},
                                     "", open_wav, tmp_.path());
  ASSERT_EQ(made.exit_codes[0], 0) << made.errors[0];
  std::string open_bytes = test::read_file(open_wav);
  ASSERT_EQ(open_bytes.substr(4, 4), std::string(4, '\xFF'));
  const std::size_t open_data = open_bytes.find("data");
  ASSERT_NE(open_data, std::string::npos);
  ASSERT_EQ(open_bytes.substr(open_data + 4, 4), std::string(4, '\xFF'));
  open_bytes.replace(4, 4, std::string(4, '\0'));
  open_bytes.replace(open_data + 4, 4, std::string(4, '\0'));
  ASSERT_TRUE(test::write_file(file("native_zero.wav"), open_bytes));
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"wav", native, {}},
      {"wav of open length", open_wav, {}},
      {"wav with zero lengths", file("native_zero.wav"), {}},
      {"raw", file("native.s24"), {"--raw", "--rate", "48000", "--channels", std::to_string(carrier_channels)}},
      {"flac through ffmpeg", flac, {}},
      {"codec mp4", codec, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", c.input, "-o", file("from_file.wav")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    PipelineResult r = run_pipeline({decoder(args)}, "", file("x.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
    args[1] = "-";
    args[3] = file("from_pipe.wav");
    r = run_pipeline({{{"cat", c.input}}, decoder(args)}, "", file("x.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0})) << r.errors[1];
    EXPECT_TRUE(test::read_file(file("x.out")).empty());
    const std::string a = test::read_file(file("from_file.wav"));
    ASSERT_GT(a.size(), 1000u);
    EXPECT_TRUE(a == test::read_file(file("from_pipe.wav"))) << "the two decodes differ";
    expect_nothing_left();
  }
}

TEST_F(Pipes, BothEndsPiped) {
  const std::string native = make_native(9000, "native.wav");
  PipelineResult r = run_pipeline({decoder({"-i", native, "-o", file("ref.wav")})}, "", file("x.out"), tmp_.path());
  ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
  std::vector<std::int32_t> expected;
  ASSERT_TRUE(test::ffmpeg_decode_s24(file("ref.wav"), expected));
  r = run_pipeline({{{"cat", native}},
                    decoder({"-i", "-", "-o", "-"}),
                    {{"ffmpeg", "-v", "error", "-i", "pipe:0", "-f", "s32le", "pipe:1"}}},
                   "", file("both.raw"), tmp_.path());
  ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0, 0})) << r.errors[1] << r.errors[2];
  EXPECT_EQ(s32_to_s24(test::read_file(file("both.raw"))), expected);
  expect_nothing_left();
}

TEST_F(Pipes, SidecarGoesWhereXmlSays) {
  const std::string native = make_native(9000, "native.wav");
  struct Case {
    const char* name;
    std::string output;
    std::string xml;  // empty: no --xml
    std::vector<std::string> expect_files;
    std::vector<std::string> expect_absent;
    bool from_stdin = false;
    // How the sidecar names the input and the audio.
    std::string source_file = "native.wav";
    std::string audio_file;
  };
  const std::vector<Case> cases = {
      {"file output, beside it", file("a.wav"), "", {file("a.xml")}, {}, false, "native.wav", "a.wav"},
      {"file output, --xml elsewhere",
       file("b.wav"),
       file("side.xml"),
       {file("side.xml")},
       {file("b.xml")},
       false,
       "native.wav",
       "b.wav"},
      {"standard output with --xml",
       "-",
       file("pipe.xml"),
       {file("pipe.xml")},
       {},
       false,
       "native.wav",
       "(standard output)"},
      {"standard input", file("c.wav"), "", {file("c.xml")}, {}, true, "(standard input)", "c.wav"},
      {"both standard streams",
       "-",
       file("both.xml"),
       {file("both.xml")},
       {},
       true,
       "(standard input)",
       "(standard output)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-i", c.from_stdin ? "-" : native, "-o", c.output};
    if (!c.xml.empty()) args.insert(args.end(), {"--xml", c.xml});
    const PipelineResult r = run_pipeline({decoder(args)}, c.from_stdin ? native : "", file("x.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
    for (const std::string& f : c.expect_files) {
      const std::string text = test::read_file(f);
      EXPECT_NE(text.find("<?xml"), std::string::npos) << f;
      EXPECT_NE(text.find("sourceFile=\"" + c.source_file + "\""), std::string::npos) << text;
      EXPECT_NE(text.find("audioFile=\"" + c.audio_file + "\""), std::string::npos) << text;
    }
    for (const std::string& f : c.expect_absent) EXPECT_FALSE(fs::exists(f)) << f;
  }
}

TEST_F(Pipes, RefusalsLeaveEverythingAsItWas) {
  const std::string native = make_native(9000, "native.wav");
  const std::string original = test::read_file(native);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out_path;  // where standard output goes
    bool append;
    int exit_code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"flac to standard output",
       {"-i", native, "-o", "-", "--output-format", "flac"},
       file("x.out"),
       false,
       1,
       "FLAC cannot be written to standard output"},
      {"mono tracks to standard output",
       {"-i", native, "-o", "-", "--mono-tracks"},
       file("x.out"),
       false,
       1,
       "--mono-tracks writes files"},
      {"standard input needs -o", {"-i", "-"}, file("x.out"), false, 1, "--output is required with -i -"},
      {"standard output appends to the input", {"-i", native, "-o", "-"}, native, true, 4, "is the same file as input"},
      {"--xml names the input",
       {"-i", native, "-o", file("o.wav"), "--xml", native},
       file("x.out"),
       false,
       4,
       "is the same file as input"},
      {"--xml names the output",
       {"-i", native, "-o", file("o.wav"), "--xml", file("o.wav")},
       file("x.out"),
       false,
       4,
       "is the same file as output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineResult r = run_pipeline({decoder(c.args)}, "", c.out_path, tmp_.path(), c.append);
    EXPECT_EQ(r.exit_codes[0], c.exit_code) << r.errors[0];
    EXPECT_NE(r.errors[0].find(c.message), std::string::npos) << r.errors[0];
    EXPECT_EQ(test::read_file(native), original);
    if (!c.append) {
      EXPECT_TRUE(test::read_file(c.out_path).empty());
    }
    EXPECT_FALSE(fs::exists(file("o.wav")));
    expect_nothing_left();
  }
}

TEST_F(Pipes, ReaderThatGoesAwayEndsTheRunCleanly) {
  // Far more audio than a pipe holds; the second case also has a temporary
  // file open (restore-LFE spools the decode) when head goes.
  const std::string native = make_native(48000 * 4, "long.wav");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"plain", {"-i", native, "-o", "-"}},
      {"binaural", {"-i", native, "-o", "-", "--binaural", "--restore-lfe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PipelineResult r =
        run_pipeline({decoder(c.args), {{"head", "-c", "1000"}}}, "", file("head.out"), tmp_.path());
    EXPECT_EQ(r.exit_codes[0], 128 + 13) << r.errors[0];
    EXPECT_EQ(r.exit_codes[1], 0);
    EXPECT_EQ(test::read_file(file("head.out")).size(), 1000u);
    expect_nothing_left();
  }
}

// A stereo WAV of open length (as written into a pipe) holding `bytes` of
// 24-bit PCM at 48 kHz, written piece by piece: a varied, never silent signal.
void write_open_length_wav(const std::string& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary);
  const unsigned char header[44] = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A',  'V',  'E',  'f',  'm', 't',
                                    ' ', 16,  0,   0,   0,    1,    0,    2,    0,   0x80, 0xBB, 0,    0,    0,   0x65,
                                    4,   0,   6,   0,   24,   0,    'd',  'a',  't', 'a',  0xFF, 0xFF, 0xFF, 0xFF};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  std::vector<char> piece(6 * 65536);
  std::uint32_t noise = 12345;
  for (std::uint64_t frame = 0, done = 0; done < bytes; done += piece.size()) {
    for (std::size_t i = 0; i < piece.size(); i += 6, ++frame) {
      noise = noise * 1664525u + 1013904223u;
      const double t = static_cast<double>(frame) / 48000.0;
      const std::int32_t l = static_cast<std::int32_t>(2.0e6 * std::sin(2 * M_PI * 220.0 * t)) + (noise >> 22);
      const std::int32_t r = static_cast<std::int32_t>(1.5e6 * std::sin(2 * M_PI * 331.0 * t + 1.0)) - (noise >> 23);
      for (int b = 0; b < 3; ++b) {
        piece[i + b] = static_cast<char>(l >> (8 * b));
        piece[i + 3 + b] = static_cast<char>(r >> (8 * b));
      }
    }
    out.write(piece.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), bytes - done)));
  }
}

std::uint64_t le_field(const std::string& b, std::size_t at, int size) {
  std::uint64_t v = 0;
  for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// More audio than standard input keeps for going back, of a length known
// only at its end: it streams through a bounded temporary file (the decoder
// may not write any file larger than that bound), comes out as the same
// decode of the file, and file outputs get their true sizes at the end.
TEST_F(Pipes, LongInputOfOpenLengthStreamsThroughABoundedSpool) {
  if (!test::have_program("prlimit")) GTEST_SKIP() << "prlimit missing";
  // Past the kept 65 MiB (the first MiB where a data chunk may start, and
  // the 64 MiB scan window), on a whole frame.
  constexpr std::uint64_t kData = (std::uint64_t{72} << 20) / 6 * 6;
  const std::string input = file("long_open.wav");
  write_open_length_wav(input, kData);
  const std::vector<std::string> upmix = {"--dsp-output-channels", "6", "--output-bits", "16"};
  auto args = [&](const std::string& in, const std::string& out) {
    std::vector<std::string> a = {"-i", in, "-o", out};
    a.insert(a.end(), upmix.begin(), upmix.end());
    return a;
  };

#if defined(__SANITIZE_ADDRESS__)
  // Each of the runs below pushes 72 MiB through the upmixer, about 40 s each
  // under the address sanitizer: there only the run through the bounded
  // spool is made, for the memory checks of the path that learns the length
  // at the end; the release suite compares every byte.
  constexpr bool kCompareBytes = false;
#else
  constexpr bool kCompareBytes = true;
#endif
  if (!kCompareBytes) {
    Stage capped = decoder(args("-", "-"));
    capped.argv.insert(capped.argv.begin(), {"prlimit", "--fsize=" + std::to_string((std::uint64_t{66} << 20))});
    PipelineResult r = run_pipeline({{{"cat", input}}, capped, {{"cat"}}}, "", file("pipe.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0, 0})) << r.errors[1];
    const std::string out = test::read_file(file("pipe.out"));
    const std::size_t data = out.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(out.size() - data - 8, kData / 6 * 12);  // every frame, six 16-bit channels
    fs::remove(file("pipe.out"));
    expect_nothing_left();
    return;
  }

  // Standard output from the file: the reference stream.
  PipelineResult r = run_pipeline({decoder(args(input, "-"))}, "", file("ref.out"), tmp_.path());
  ASSERT_EQ(r.exit_codes[0], 0) << r.errors[0];
  const std::string ref = test::read_file(file("ref.out"));
  const std::size_t ref_data = ref.find("data") + 8;
  ASSERT_EQ(ref.size() - ref_data, kData / 6 * 12);  // every frame, six 16-bit channels

  // Standard input to standard output under a 66 MiB cap on any file the
  // decoder writes.
  Stage capped = decoder(args("-", "-"));
  capped.argv.insert(capped.argv.begin(), {"prlimit", "--fsize=" + std::to_string((std::uint64_t{66} << 20))});
  r = run_pipeline({{{"cat", input}}, capped, {{"cat"}}}, "", file("pipe.out"), tmp_.path());
  ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0, 0})) << r.errors[1];
  EXPECT_TRUE(test::read_file(file("pipe.out")) == ref) << "the piped decode differs from the file's";
  fs::remove(file("pipe.out"));
  expect_nothing_left();

  // Standard input to files: the headers carry the true sizes.
  struct Case {
    const char* name;
    const char* output;
  };
  for (const Case& c : {Case{"wav", "long.wav"}, Case{"wave64", "long.w64"}}) {
    SCOPED_TRACE(c.name);
    r = run_pipeline({{{"cat", input}}, decoder(args("-", file(c.output)))}, "", file("x.out"), tmp_.path());
    ASSERT_EQ(r.exit_codes, (std::vector<int>{0, 0})) << r.errors[1];
    const std::string out = test::read_file(file(c.output));
    const std::uint64_t pcm = ref.size() - ref_data;
    if (std::string(c.name) == "wav") {
      ASSERT_EQ(out.substr(0, 4), "RIFF");
      EXPECT_EQ(le_field(out, 4, 4), out.size() - 8);
      const std::size_t data = out.find("data");
      ASSERT_NE(data, std::string::npos);
      EXPECT_EQ(le_field(out, data + 4, 4), pcm);
      EXPECT_TRUE(out.compare(data + 8, pcm, ref, ref_data, pcm) == 0) << "the samples differ";
    } else {
      ASSERT_EQ(out.substr(0, 4), "riff");
      EXPECT_EQ(le_field(out, 16, 8), out.size());
      const std::size_t data = out.find("data");
      ASSERT_NE(data, std::string::npos);
      EXPECT_EQ(le_field(out, data + 16, 8), pcm + 24);
      EXPECT_TRUE(out.compare(data + 24, pcm, ref, ref_data, pcm) == 0) << "the samples differ";
    }
    fs::remove(file(c.output));
    fs::remove(file(std::string(c.output).substr(0, std::string(c.output).size() - 4) + ".xml"));
    expect_nothing_left();
  }
}

}  // namespace
}  // namespace arok
