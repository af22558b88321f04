// End-to-end runs of the built decoder as a child process: exit codes and
// what goes to standard output versus standard error.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "encode/container/mp4_writer.h"
#include "support/test_support.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Read by run_with_stderr to copy the test's own environment into each child it starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Holds one finished run; exit_code stays -1 when the child could not be started, and out and err
// hold the bytes it wrote to the capture files.
struct Result {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file in binary mode so that the UTF-8 symbols and the carriage return in the
// banner compare byte for byte.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixture for running the decoder; each test gets its own fresh temporary directory that holds the
// capture files and any inputs or outputs the test makes.
class CliProcess : public testing::Test {
 protected:
  void SetUp() override {
    // AROK_TEST_BIN_DIR comes from the build; when the decoder binary is absent, every test in
    // this fixture is skipped instead of failing.
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    std::string tmpl = (fs::temp_directory_path() / "arok-app-test-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so it needs the string's writable buffer and leaves
    // the unique name in tmpl.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps a failed cleanup from throwing out of TearDown.
      fs::remove_all(dir_, ec);
    }
  }

  // Runs the decoder with `args`; `env` entries (NAME=value) replace or add
  // to the inherited environment, and "NAME" alone removes NAME.
  Result run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_with_stderr(args, env, "");
  }

  // As run, with standard error opened on `stderr_path` when not empty.
  Result run_with_stderr(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         const std::string& stderr_path) {
    // Builds the child's environment: each inherited entry is kept unless its name is NO_COLOR,
    // FORCE_COLOR or a name listed in env. The colour variables are always dropped so the host's
    // settings cannot change what the tests see.
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      bool overridden = name == "NO_COLOR" || name == "FORCE_COLOR";
      for (const std::string& o : env) {
        // The name is the text before '='; an entry with no '=' gives the whole string, so a bare
        // "PATH" in env matches and removes the inherited PATH.
        if (o.substr(0, o.find('=')) == name) overridden = true;
      }
      if (!overridden) environment.push_back(entry);
    }
    for (const std::string& o : env) {
      // Only NAME=value entries are added, so a bare name removes a variable without setting it.
      // For example, {"PATH=/x"} replaces the inherited PATH with /x.
      if (o.find('=') != std::string::npos) environment.push_back(o);
    }
    std::vector<char*> envp;
    // envp and argv point into the strings of environment and argv_s, which stay alive until
    // posix_spawn has returned.
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    // argv[0] is the binary path, followed by the test's arguments.
    std::vector<std::string> argv_s = {binary_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    const fs::path out = dir_ / "stdout";
    const fs::path err = dir_ / "stderr";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null so the decoder can never wait on the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // O_TRUNC clears the previous run's capture, since every run in a test reuses the same two
    // files.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stderr_path.empty()) {
      posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else {
      // Here stderr_path is a terminal (a pty slave) that already exists: it is opened without
      // create or truncate, and O_NOCTTY keeps it from becoming the child's controlling terminal.
      posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_RDWR | O_NOCTTY, 0);
    }
    pid_t pid = 0;
    Result r;
    const int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn is reported and returns exit_code -1 with empty output.
    if (rc != 0) {
      ADD_FAILURE() << "posix_spawn failed: " << rc;
      return r;
    }
    int status = 0;
    // Repeats waitpid until it succeeds, so an interrupted wait does not lose the child's status.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal reports 128 plus the signal number, as shells do; SIGSEGV (11)
    // gives 139.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    // When stderr went to a terminal, err stays empty and the caller reads the terminal itself.
    if (stderr_path.empty()) r.err = slurp(err);
    return r;
  }

  // compare with position 0 and the prefix's length is 0 only when s begins with the whole prefix;
  // a shorter s never matches.
  static bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
  }

  std::string binary_;
  fs::path dir_;
};

// The banner exactly as printed without colour; its version line agrees with what --version
// prints.
const std::string kPlainBanner = "\n\n\r))) AROK:3D (((     \n\n0.5.9\n\n";

TEST_F(CliProcess, VersionGoesToStdoutOnlyWithoutBanner) {
  const Result r = run({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "0.5.9\n");
  EXPECT_EQ(r.err, "");
  // Version stops parsing: what follows is never looked at.
  const Result r2 = run({"--version", "--bogus"});
  EXPECT_EQ(r2.exit_code, 0);
  EXPECT_EQ(r2.out, "0.5.9\n");
}

TEST_F(CliProcess, NoArgumentsGiveMessageBannerUsageAndExit1) {
  // With no arguments, the message comes first, then the banner, a blank line and usage starting
  // with the program name, all on stderr.
  const Result r = run({}, {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, "--input is required\n" + kPlainBanner + "\narok3d-decode ")) << r.err;
  EXPECT_NE(r.err.find("\nRequires ffmpeg and ffprobe in PATH.\n"), std::string::npos);
  EXPECT_EQ(r.err.find('\033'), std::string::npos);
}

TEST_F(CliProcess, BadOptionsExit1WithTheirMessageFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each bad option puts its own message on the first line, ahead of the banner and usage, and
  // exits 1.
  const std::vector<Case> cases = {
      {{"--bogus", "--help"}, "Unknown argument: --bogus"},
      {{"-i", "a.wav", "--output-bits", "20"}, "--output-bits: expected 16 or 24"},
      {{"-i", "a.wav", "-o"}, "Expected a value after -o"},
      {{"-i", "a.wav", "--rate", "48000", "--raw"}, "--raw requires --rate and --channels"},
      {{"-i", "a.wav", "--dsp-headroom-db", "6dB"},
       "Invalid number for --dsp-headroom-db: \"6dB\" has trailing text \"dB\" (give the number alone)"},
      {{"-i", "a.wav", "-o", (dir_ / "x.mp3").string()},
       "-o " + (dir_ / "x.mp3").string() +
           ": .mp3 is not a format this decoder writes; name the output .wav, .w64 or .flac, or say what to "
           "write with --output-format wav|w64|flac"},
      {{"-i", "a.wav", "--dsp-output-channels", "AUTO"},
       "--dsp-output-channels: unrecognized output layout \"AUTO\" (use layout name, 0x mask, or "
       "legacy channel count 1..14)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Result r = run(c.args, {"NO_COLOR=1"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(starts_with(r.err, c.message + "\n" + kPlainBanner)) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos);
  }
  // The rejected .mp3 output must not have been created.
  EXPECT_FALSE(fs::exists(dir_ / "x.mp3"));
}

// -q leaves only what needs a person's attention: a successful run prints
// nothing at all, a failing one its error line without the banner.
TEST_F(CliProcess, QuietRunShowsOnlyErrorsAndWarnings) {
  const std::string wav = (dir_ / "st.wav").string();
  // 4800 stereo frames at 48000 Hz, a tenth of a second; i * 97 % 20000 keeps the samples from
  // being constant.
  std::vector<std::int32_t> samples(2 * 4800);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i * 97 % 20000);
  ASSERT_TRUE(arok::test::write_wav24(wav, samples, 2, 48000));
  const fs::path out = dir_ / "q.wav";
  for (const char* q : {"-q", "--quiet"}) {
    SCOPED_TRACE(q);
    fs::remove(out);
    // FORCE_COLOR=1 shows that -q silences even a banner whose colour is forced.
    const Result r = run({q, "-i", wav, "-o", out.string(), "--dsp-output-channels", "10"}, {"FORCE_COLOR=1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(out));
  }
  const Result loud = run({"-i", wav, "-o", out.string(), "--dsp-output-channels", "10"}, {"NO_COLOR=1"});
  EXPECT_TRUE(starts_with(loud.err, kPlainBanner)) << loud.err;
  EXPECT_NE(loud.err.find("✔ Done: " + out.string()), std::string::npos) << loud.err;
  const Result failed = run({"-q", "-i", (dir_ / "missing.wav").string(), "-o", out.string()}, {"NO_COLOR=1"});
  EXPECT_EQ(failed.exit_code, 2);
  EXPECT_TRUE(starts_with(failed.err, "✖ ")) << failed.err;
  // Exactly one newline means the failure printed its error line and nothing else.
  EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
}

// The banner animation costs over a second; it runs only for a person at a
// terminal who has not asked for plain output.
TEST_F(CliProcess, BannerAnimatesOnlyOnATerminalWithoutNoColor) {
  struct Case {
    std::vector<std::string> env;
    bool animated;
  };
  // FORCE_COLOR=0 still animates on a terminal; only NO_COLOR turns the animation off.
  const std::vector<Case> cases = {{{"NO_COLOR=1"}, false}, {{"FORCE_COLOR=0"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    // A pseudo-terminal makes the decoder's stderr a terminal; grantpt and unlockpt must succeed
    // before the slave named by ptsname can be opened.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string slave = ::ptsname(master);
    const auto start = std::chrono::steady_clock::now();
    const Result r = run_with_stderr({"--help"}, c.env, slave);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string seen;
    ::fcntl(master, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(n));
    ::close(master);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(seen.find("Usage"), std::string::npos) << seen;
    // The cursor-up sequence "\033[1A" appears only when frames are redrawn, so its presence marks
    // an animated banner.
    EXPECT_EQ(seen.find("\033[1A") != std::string::npos, c.animated) << seen;
    if (c.animated) {
      EXPECT_GE(seconds, 1.1);
    } else {
      EXPECT_LT(seconds, 1.0);
    }
  }
}

TEST_F(CliProcess, HelpShowsBannerAndUsageOnStderrAndExits0) {
  // -h ends parsing before --bogus is seen, so the run exits 0 with banner and usage.
  const Result r = run({"-h", "--bogus"}, {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(starts_with(r.err, kPlainBanner + "\narok3d-decode ")) << r.err;
}

TEST_F(CliProcess, ColourFollowsNoColorAndForceColor) {
  const Result forced = run({"--help"}, {"FORCE_COLOR=1"});
  EXPECT_NE(forced.err.find("\033[96mUsage\033[0m:"), std::string::npos);
  EXPECT_NE(forced.err.find("\033[91m)"), std::string::npos);  // banner rainbow
  const Result zero = run({"--help"}, {"FORCE_COLOR=0"});
  EXPECT_EQ(zero.err.find('\033'), std::string::npos);
  // NO_COLOR set even to "0" still disables colour, so its presence alone is enough.
  const Result both = run({"--help"}, {"FORCE_COLOR=1", "NO_COLOR=0"});
  // NO_COLOR wins over FORCE_COLOR; the clear-to-end-of-line control stays
  // away from a redirected stream as well.
  EXPECT_EQ(both.err.find('\033'), std::string::npos);
}

// Whatever the input (missing, a valid WAV the decoder could open on its
// own, a container), missing tools end the run right after the banner and
// nothing is written.
TEST_F(CliProcess, MissingToolsExit1AfterBanner) {
  // An empty directory as the whole PATH guarantees that neither ffmpeg nor ffprobe can be found.
  const fs::path empty = dir_ / "empty-bin";
  fs::create_directories(empty);
  const std::string wav = (dir_ / "stereo.wav").string();
  ASSERT_TRUE(arok::test::write_wav24(wav, std::vector<std::int32_t>(2 * 4800, 1000), 2, 48000));
  const std::string mkv = (dir_ / "in.mkv").string();
  // A file with an .mkv name holding a few bytes and text; it is not a usable container.
  std::ofstream(mkv) << "\x1a\x45\xdf\xa3 not really a container";
  for (const std::string& input : {std::string("a.wav"), wav, mkv}) {
    SCOPED_TRACE(input);
    const std::string out = (dir_ / "out.wav").string();
    const Result r =
        run({"-i", input, "-o", out, "--dsp-output-channels", "10"}, {"NO_COLOR=1", "PATH=" + empty.string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Both missing tools are reported, in that order, followed by one install hint, and nothing
    // else.
    EXPECT_EQ(r.err, kPlainBanner +
                         "✖ ffmpeg not found in PATH (or failed to run)\n"
                         "✖ ffprobe not found in PATH (or failed to run)\n"
                         "✖ Install FFmpeg and ensure ffmpeg/ffprobe are available in PATH.\n");
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(CliProcess, UnopenableInputEndsWithOneErrorLineAndExit2) {
  // An input that cannot be opened exits 2 with a single error line after the banner and no output
  // file.
  const Result r = run({"-i", (dir_ / "missing.wav").string(), "-o", (dir_ / "o.wav").string()}, {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(starts_with(r.err, kPlainBanner)) << r.err;
  const std::string tail = r.err.substr(kPlainBanner.size());
  EXPECT_TRUE(starts_with(tail, "✖ ")) << tail;
  EXPECT_EQ(std::count(tail.begin(), tail.end(), '\n'), 1) << tail;
  EXPECT_FALSE(fs::exists(dir_ / "o.wav"));
}

// A codec MP4 declaring 5.1_4H; the access units carry arbitrary bytes, which
// is enough for the track test and the layout checks that precede decoding.
std::string make_codec_mp4(const fs::path& dir) {
  arok::CodecMp4Settings s;
  // The channel count of 10 agrees with the layout declared by the decoder config.
  s.channel_count = 10;
  s.decoder_config = arok::make_decoder_config(0x663F);
  const std::vector<std::vector<std::uint8_t>> blobs = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const std::string path = (dir / "codec.mp4").string();
  std::string error;
  // EXPECT rather than ASSERT, since ASSERT macros cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(arok::write_codec_mp4(path, s, arok::frame_access_units(blobs), error)) << error;
  return path;
}

TEST_F(CliProcess, CodecProbeReportGoesToStdout) {
  const std::string mp4 = make_codec_mp4(dir_);
  // --probe prints its report on stdout and never writes the output file.
  const Result r = run({"--probe", "-i", mp4, "-o", (dir_ / "o.wav").string()}, {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(starts_with(r.out, "koro_cx_detected=1\n")) << r.out;
  EXPECT_EQ(r.err, kPlainBanner);
  EXPECT_FALSE(fs::exists(dir_ / "o.wav"));
}

TEST_F(CliProcess, CodecRoadRefusesUnsupportedAndRemappedLayouts) {
  const std::string mp4 = make_codec_mp4(dir_);
  struct Case {
    std::string layout;
    std::string line;
  };
  // The first case is a valid layout other than the stream's, which is refused as a remap; the
  // second is a layout outside the supported set, for which the nearest supported one is named.
  const std::vector<Case> cases = {
      {"7.1.4",
       "✖ KoroCX: remapping stream layout 5.1_4H (0x663f, 10 ch) to 7.1_4H (0x67bf, 12 ch) is "
       "not supported; omit --dsp-output-channels/--dsp-output-layout or request the stream "
       "layout exactly\n"},
      {"5.1",
       "✖ KoroCX: invalid output layout 5.1 (0x3f, 6 ch); not in ObjectRenderer API-supported "
       "CICP set (see speaker_layout::get_api_supported_layout_cicp); closest supported is 5.0 "
       "(0x37, 5 ch)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    const Result r =
        run({"-i", mp4, "-o", (dir_ / "o.wav").string(), "--dsp-output-channels", c.layout}, {"NO_COLOR=1"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kPlainBanner + c.line);
    EXPECT_FALSE(fs::exists(dir_ / "o.wav"));
  }
}

TEST_F(CliProcess, CodecDecodeFailureIsOneLineWithPrefixAndExit2) {
  const std::string mp4 = make_codec_mp4(dir_);
  const fs::path out = dir_ / "o.wav";
  // The matching layout passes the checks, so the (undecodable) stream reaches
  // the decoder; verbose adds the probe report on stdout and the settings on stderr.
  const Result r =
      run({"-i", mp4, "-o", out.string(), "--dsp-output-channels", "5.1_4H", "-v", "--dsp-headroom-db", "2.5"},
          {"NO_COLOR=1"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(starts_with(r.out, "koro_cx_detected=1\n")) << r.out;
  // With -v the settings follow the banner in this order, echoing the headroom value 2.5 and the
  // mask of the requested layout.
  const std::string settings =
      "dsp_headroom_db=2.5\ndsp_output_layout_request=5.1_4H mask=0x663f\n"
      "binaural=0 room_preset=0 hrtf_preset=0\n";
  ASSERT_TRUE(starts_with(r.err, kPlainBanner + settings)) << r.err;
  const std::string tail = r.err.substr(kPlainBanner.size() + settings.size());
  // Whatever progress was drawn is closed before the one error line.
  const std::size_t line = tail.find("✖ ArokCX decode: ");
  ASSERT_NE(line, std::string::npos) << tail;
  // The error line's newline is the last byte of stderr, so the error is a single line and nothing
  // follows it.
  EXPECT_EQ(tail.find('\n', line), tail.size() - 1) << tail;
}

TEST_F(CliProcess, FlacOutputOverEightChannelsFailsBeforeDecoding) {
  // Legacy stereo upmixed to 5.1_4H: 10 output channels.
  const std::string wav = (dir_ / "st.wav").string();
  std::vector<std::int32_t> samples(2 * 4800);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int32_t>(i * 97 % 20000);
  ASSERT_TRUE(arok::test::write_wav24(wav, samples, 2, 48000));
  const fs::path out = dir_ / "st.flac";
  const Result r = run({"-i", wav, "-o", out.string(), "--dsp-output-channels", "10"}, {"NO_COLOR=1"});
  // Exit code 4 marks the FLAC channel limit: a 10-channel output exceeds FLAC's 8, and the check
  // runs before any file is written.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kPlainBanner +
                       "✖ FLAC: format supports at most 8 channels; use .wav or .w64 output for 10 "
                       "channels\n");
  EXPECT_FALSE(fs::exists(out));
  // Diagnostic runs never write, so the limit does not apply to them.
  const Result probe = run({"-i", wav, "-o", out.string(), "--dsp-output-channels", "10", "--probe"}, {"NO_COLOR=1"});
  EXPECT_NE(probe.exit_code, 4);
  EXPECT_EQ(probe.err.find("FLAC:"), std::string::npos);
}

}  // namespace
