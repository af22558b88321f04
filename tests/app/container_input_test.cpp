// The built decoder on container inputs, as ffmpeg decodes them for it:
// the audio streams through a pipe, so the temporary disk used stays at the
// scan window however long the input is, the output is the one a WAV of
// the same samples gives, and a run killed outright leaves nothing in the
// temporary folder and no ffmpeg behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

extern char** environ;

namespace arok {
namespace {

namespace fs = std::filesystem;

// Bytes on disk of everything `pid` holds open under `dir` (the anonymous
// files that keep the start of a stream live there with no name) plus the
// files named in `dir`.
std::uint64_t temp_bytes(pid_t pid, const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  const std::string prefix = dir.string() + "/";
  for (const fs::directory_entry& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind(prefix, 0) != 0) continue;
    struct stat st {};
    if (::stat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// Processes whose command line mentions `needle` (our input's unique path).
std::vector<int> processes_naming(const std::string& needle) {
  std::vector<int> pids;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = test::read_file(e.path().string() + "/cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(needle) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

class ContainerInput : public ::testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!test::have_program("ffmpeg") || !test::have_program("ffprobe")) GTEST_SKIP() << "ffmpeg missing";
    tmp_ = dir_.path() / "tmp";
    fs::create_directories(tmp_);
  }

  // A 24-bit FLAC of `seconds` at 48 kHz with `channels` channels: a tone
  // of each channel's own and a little noise, so that it is neither silent
  // nor trivially compressed.
  std::string make_flac(int seconds, int channels) {
    const std::string path = dir_.file("in " + std::to_string(seconds) + "s.flac");
    std::string expr;
    for (int c = 0; c < channels; ++c)
      expr += (c ? "|" : "") + std::string("0.3*sin(2*PI*") + std::to_string(110 * (c + 2)) + "*t)+0.01*random(" +
              std::to_string(c) + ")";
    const std::string source = "aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds);
    const test::ProcessResult r =
        test::run_process({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-c:a", "flac",
                           "-sample_fmt", "s32", "-bits_per_raw_sample", "24", path});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return path;
  }

  // Runs the decoder to its end; its exit code.
  int run(const std::vector<std::string>& args, const std::string& out_path) {
    const pid_t pid = start(args, out_path);
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return exit_code(status);
  }

  // Starts the decoder with TMPDIR at tmp_, its standard output into
  // `out_path` and its standard error into err.txt.
  pid_t start(const std::vector<std::string>& args, const std::string& out_path) {
    std::vector<std::string> env_strings = {"TMPDIR=" + tmp_.string(), "PATH=" + std::string(std::getenv("PATH")),
                                            "NO_COLOR=1"};
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {binary_};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, dir_.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  static int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

  test::TempDir dir_;
  fs::path tmp_;
  std::string binary_;
};

// Ten minutes of FLAC take no more temporary disk than the scan window and
// a little: the whole-file extraction took the full 173 MB of PCM.
TEST_F(ContainerInput, LongFlacTakesNoMoreTempDiskThanTheScanWindow) {
#if defined(__SANITIZE_ADDRESS__)
  // 173 MB through the upmixer take minutes under the address sanitizer;
  // the bounded spool's memory is checked there by the stream cases, and
  // the release suite measures the disk.
  GTEST_SKIP() << "measured in the release suite";
#endif
  const std::string flac = make_flac(600, 2);
  const pid_t pid = start({"-i", flac, "--dsp-output-channels", "5.1_4H", "-o", "-"}, "/dev/null");
  ASSERT_GT(pid, 0);
  std::uint64_t peak = 0;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    peak = std::max(peak, temp_bytes(pid, tmp_));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(exit_code(status), 0) << test::read_file(dir_.file("err.txt"));
  std::printf("[ measured ] peak temporary disk for a 10-minute stereo FLAC: %.1f MiB\n",
              static_cast<double>(peak) / 1048576.0);
  EXPECT_GT(peak, 0u);  // the start is kept: the measurement sees it
  EXPECT_LE(peak, std::uint64_t{80} << 20);
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A FLAC longer than the scan window gives the file a WAV of the same
// samples gives, byte for byte, though its length is learnt only at its end.
TEST_F(ContainerInput, FlacGivesTheOutputOfTheSameSamplesInAWav) {
  const std::string flac = make_flac(80, 6);  // 69 MB of PCM, past the 64 MiB window
  const test::ProcessResult w = test::run_process(
      {"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", flac, "-c:a", "pcm_s24le", dir_.file("same.wav")});
  ASSERT_EQ(w.exit_code, 0) << w.err;
#if defined(__SANITIZE_ADDRESS__)
  const std::vector<const char*> formats = {"wav"};  // each run takes a minute under the sanitizer
#else
  const std::vector<const char*> formats = {"wav", "w64"};
#endif
  for (const char* format : formats) {
    SCOPED_TRACE(format);
    const std::string ext = std::string(".") + format;
    ASSERT_EQ(run({"-i", flac, "--dsp-output-channels", "5.1_4H", "--output-format", format, "-o",
                   dir_.file("from_flac" + ext)},
                  "/dev/null"),
              0)
        << test::read_file(dir_.file("err.txt"));
    ASSERT_EQ(run({"-i", dir_.file("same.wav"), "--dsp-output-channels", "5.1_4H", "--output-format", format, "-o",
                   dir_.file("from_wav" + ext)},
                  "/dev/null"),
              0)
        << test::read_file(dir_.file("err.txt"));
    EXPECT_TRUE(test::read_file(dir_.file("from_flac" + ext)) == test::read_file(dir_.file("from_wav" + ext)));
    fs::remove(dir_.file("from_flac" + ext));
    fs::remove(dir_.file("from_wav" + ext));
  }
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// SIGKILL, which no handler sees, in the middle of a container decode:
// nothing stays in the temporary folder (the kept start of the stream has
// no name), and ffmpeg dies with the decoder.
TEST_F(ContainerInput, KilledDecoderLeavesNothingBehind) {
  const std::string flac = make_flac(300, 2);  // past the scan window: ffmpeg is still at work
  const pid_t pid = start({"-i", flac, "--dsp-output-channels", "5.1_4H", "-o", dir_.file("out.wav")}, "/dev/null");
  ASSERT_GT(pid, 0);
  // Until the decode is under way: more than 1 MiB written into the staged
  // output, which has no name in the folder, only the decoder's descriptor.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool writing = false;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  while (!writing && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(fd_dir, ec)) {
      std::error_code link_ec, size_ec;
      const std::string target = fs::read_symlink(e.path(), link_ec).string();
      if (link_ec || target.rfind(dir_.path().string(), 0) != 0 || target.find("err.txt") != std::string::npos ||
          target.find(".flac") != std::string::npos)
        continue;
      if (fs::file_size(e.path(), size_ec) > (1u << 20) && !size_ec) writing = true;
    }
  }
  ASSERT_TRUE(writing) << test::read_file(dir_.file("err.txt"));
  ASSERT_GE(processes_naming(flac).size(), 2u);  // the decoder and its ffmpeg
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The kernel kills ffmpeg as its parent dies; give it a moment to go.
  for (int i = 0; i < 100 && !processes_naming(flac).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(processes_naming(flac).empty());
  EXPECT_TRUE(fs::is_empty(tmp_));
  // Nor in the output's folder: the input, the decoder's messages and the
  // temporary folder only.
  for (const fs::directory_entry& e : fs::directory_iterator(dir_.path()))
    EXPECT_TRUE(e.path().string() == flac || e.path().filename() == "err.txt" || e.path() == tmp_) << e.path();
}

}  // namespace
}  // namespace arok
