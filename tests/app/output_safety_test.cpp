// The decoder never loses a user's file: runs of the real binary, with real
// ffmpeg and real signals, checking what is left on disk and in the process
// table afterwards. Every run gets a private temporary folder, which must be
// empty when the run is over.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "encode/container/mp4_writer.h"
#include "support/test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Result {
  int exit_code = -1;
  std::string err;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Empty when the process is gone. A process can exit between the open and
// the read, which then fails with ESRCH; a stream would throw on that.
std::string proc_text(pid_t pid, const char* what) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + what;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Children of `parent` whose command line holds `needle` (arguments are
// NUL-separated in /proc).
std::vector<pid_t> children_running(pid_t parent, const std::string& needle) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string stat = proc_text(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    if (proc_text(pid, "cmdline").find(needle) != std::string::npos) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

bool process_gone(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // A zombie is dead, only not reaped yet by whoever adopted it.
    const std::string stat = proc_text(pid, "stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Runs `act` in a child as the unprivileged user "nobody" (another user of
// a shared folder); true when it ran and returned true.
bool as_other_user(const std::function<bool()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(act() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A loop device over a 1 MiB file of known bytes, detached when done;
// empty when the sandbox has none to give.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& backing) : backing_(backing.string()) {
    arok::test::write_file(backing_, std::string(1 << 20, 'L'));
    const auto r = arok::test::run_process({"losetup", "-f", "--show", backing_});
    if (r.exit_code == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
  }
  ~LoopDevice() {
    if (!device_.empty()) arok::test::run_process({"losetup", "-d", device_});
  }
  const std::string& device() const { return device_; }
  // The device's bytes as they are now (read through the device itself).
  std::string bytes() const { return arok::test::read_file(device_); }

 private:
  std::string backing_;
  std::string device_;
};

class OutputSafety : public testing::Test {
 protected:
  void SetUp() override {
    binary_ = std::string(AROK_TEST_BIN_DIR) + "/src/arok3d-decode";
    if (!fs::exists(binary_)) GTEST_SKIP() << "decoder not built: " << binary_;
    if (!arok::test::have_program("ffmpeg") || !arok::test::have_program("ffprobe")) GTEST_SKIP();
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(dir_.path() / "work");
    tmp_ = dir_.path() / "tmp";
    work_ = dir_.path() / "work";
  }

  std::string work(const std::string& name) const { return (work_ / name).string(); }

  // Starts the decoder with a private TMPDIR (and TEMP/TMP, which win over
  // it) and `path_prefix` in front of PATH; stderr goes to a file.
  pid_t start(const std::vector<std::string>& args, const std::string& path_prefix = "") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string name = entry.substr(0, entry.find('='));
      if (name == "TMPDIR" || name == "TEMP" || name == "TMP" || name == "NO_COLOR" || name == "FORCE_COLOR") continue;
      if (name == "PATH" && !path_prefix.empty()) {
        env.push_back("PATH=" + path_prefix + ":" + entry.substr(5));
        continue;
      }
      env.push_back(entry);
    }
    for (const char* v : {"TMPDIR=", "TEMP=", "TMP="}) env.push_back(v + tmp_.string());
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s = {binary_};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = (dir_.path() / ("stderr" + std::to_string(++runs_))).string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) ADD_FAILURE() << "posix_spawn failed: " << rc;
    err_paths_[pid] = err;
    return pid;
  }

  // Waits at most 60 s; a run that hangs is killed and fails the test.
  Result wait(pid_t pid) {
    Result r;
    int status = 0;
    const auto until = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) break;
      if (Clock::now() > until) {
        ADD_FAILURE() << "run did not end";
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.err = arok::test::read_file(err_paths_[pid]);
    return r;
  }

  Result run(const std::vector<std::string>& args) { return wait(start(args)); }

  // Stereo 24-bit noise-like test signal; upmixed to 5.1_4H with "-c 10".
  std::string make_wav(const std::string& name, std::size_t frames = 48000) {
    std::vector<std::int32_t> s(2 * frames);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::int32_t>((i * 7919) % 400000) - 200000;
    const std::string path = work(name);
    EXPECT_TRUE(arok::test::write_wav24(path, s, 2, 48000));
    return path;
  }

  // A folder in front of PATH whose ffmpeg runs the real one at the input's
  // own pace (-re), so that a signal reliably lands while it works.
  std::string slow_ffmpeg() {
    const fs::path bin = dir_.path() / "slowbin";
    fs::create_directories(bin);
    std::string real;
    for (const char* d : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/bin/ffmpeg"})
      if (fs::exists(d)) real = d;
    const std::string script = (bin / "ffmpeg").string();
    arok::test::write_file(script, "#!/bin/sh\nexec " + real + " -re \"$@\"\n");
    ::chmod(script.c_str(), 0755);
    return bin.string();
  }

  std::string binary_;
  arok::test::TempDir dir_{"arok_safety_"};
  fs::path tmp_, work_;
  int runs_ = 0;
  std::map<pid_t, std::string> err_paths_;
};

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string codec_mp4(const std::string& path) {
  arok::CodecMp4Settings s;
  s.channel_count = 10;
  s.decoder_config = arok::make_decoder_config(0x663F);
  // Undecodable access units: the run reaches the decoder and fails there.
  const std::vector<std::vector<std::uint8_t>> blobs = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  std::string error;
  EXPECT_TRUE(arok::write_codec_mp4(path, s, arok::frame_access_units(blobs), error)) << error;
  return path;
}

// Every way of naming the input (or one output) twice is refused before
// anything is written: one line naming both paths, exit 4, files untouched.
TEST_F(OutputSafety, RefusesToWriteOverTheInputOrOneFileTwice) {
  const std::string in = make_wav("in.wav");
  const std::string mp4 = codec_mp4(work("codec.mp4"));
  const std::string tracked = make_wav("out (FL).wav");
  fs::create_symlink("in.wav", work("link.wav"));
  fs::create_hard_link(in, work("hard.wav"));
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"-i", in, "-o", in, "--dsp-output-channels", "10"}, "output " + in + " is the same file as input " + in},
      {{"-i", in, "-o", in, "--dsp-output-channels", "10", "--output-bits", "16"},
       "output " + in + " is the same file as input " + in},
      {{"-i", in, "-o", work("link.wav"), "--dsp-output-channels", "10"},
       "output " + work("link.wav") + " is the same file as input " + in},
      {{"-i", work("hard.wav"), "-o", work("./in.wav"), "--dsp-output-channels", "10"},
       "output " + work("./in.wav") + " is the same file as input " + work("hard.wav")},
      {{"-i", mp4, "-o", mp4, "--output-format", "wav"}, "output " + mp4 + " is the same file as input " + mp4},
      // (An output named .xml is refused for its extension unless a format is given.)
      {{"-i", in, "-o", work("audio.xml"), "--output-format", "wav", "--dsp-output-channels", "10"},
       "channel map XML " + work("audio.xml") + " is the same file as output " + work("audio.xml")},
      {{"-i", work("take.xml"), "-o", work("take.wav"), "--dsp-output-channels", "10"},
       "channel map XML " + work("take.xml") + " is the same file as input " + work("take.xml")},
      {{"-i", tracked, "-o", work("out.wav"), "--dsp-output-channels", "10", "--mono-tracks"},
       "mono track " + work("out (FL).wav") + " is the same file as input " + tracked},
      // Places no file can be written to are refused before the work, too.
      {{"-i", in, "-o", work("nowhere/out.wav"), "--dsp-output-channels", "10"},
       "cannot create output file " + work("nowhere/out.wav") + ": folder " + work("nowhere") + " does not exist"},
      {{"-i", in, "-o", work(""), "--dsp-output-channels", "10"},
       "cannot write output file " + work("") + ": it is a folder"},
  };
  fs::copy_file(in, work("take.xml"));  // a WAV named like the sidecar of take.wav
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<std::string>& args = c.args;
    const std::vector<std::string> before_names = names_in(work_);
    const std::string before = arok::test::read_file(args[1]);
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_TRUE(ends_with(r.err, "✖ " + c.line + "\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\xE2'), 1) << r.err;  // one status line
    EXPECT_EQ(arok::test::read_file(args[1]), before);
    EXPECT_EQ(names_in(work_), before_names);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// A run that fails after it started writing leaves the previous output and
// sidecar exactly as they were, and no partial file beside them.
TEST_F(OutputSafety, FailedRunLeavesPreviousOutputUntouched) {
  const std::string in = make_wav("in.wav");
  const std::string mp4 = codec_mp4(work("codec.mp4"));
  arok::test::write_file(work("out.wav"), "previous audio");
  arok::test::write_file(work("out.xml"), "previous sidecar");
  // A folder where a mono track should go fails the run after the main file
  // and the sidecar were written.
  fs::create_directory(work("out (HL).wav"));
  const std::vector<std::vector<std::string>> runs = {
      {"-i", in, "-o", work("out.wav"), "--dsp-output-channels", "10", "--mono-tracks", "--output-bits", "16"},
      {"-i", mp4, "-o", work("out.wav"), "--dsp-output-channels", "5.1_4H"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args[1]);
    const std::vector<std::string> before = names_in(work_);
    const Result r = run(args);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_EQ(arok::test::read_file(work("out.wav")), "previous audio");
    EXPECT_EQ(arok::test::read_file(work("out.xml")), "previous sidecar");
    EXPECT_EQ(names_in(work_), before);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// FLAC output is FLAC whatever the name says; a successful run replaces the
// previous files whole.
TEST_F(OutputSafety, FlacOutputIsFlacWhateverItsName) {
  const std::string in = make_wav("in.wav", 4800);
  for (const std::string name : {"x.wav", "noext", "x.mp4"}) {
    SCOPED_TRACE(name);
    arok::test::write_file(work(name), "previous");
    const Result r = run({"-i", in, "-o", work(name), "--dsp-output-channels", "5.1", "--output-format", "flac"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(arok::test::read_file(work(name)).substr(0, 4), "fLaC");
    std::vector<std::int32_t> decoded;
    std::string err;
    ASSERT_TRUE(arok::test::ffmpeg_decode_s24(work(name), decoded, &err)) << err;
    EXPECT_EQ(decoded.size(), 6u * 4800);
    EXPECT_TRUE(names_in(tmp_).empty());
  }
}

// Two runs into one output at once: both succeed, and what is left is one
// complete file from one of them, never a mix.
TEST_F(OutputSafety, ConcurrentRunsLeaveOneCompleteFile) {
  const std::string in = make_wav("in.wav", 96000);
  const std::vector<std::string> gain_a = {"--dsp-headroom-db", "0"};
  const std::vector<std::string> gain_b = {"--dsp-headroom-db", "6"};
  auto args = [&](const std::string& out, const std::vector<std::string>& gain) {
    std::vector<std::string> a = {"-i", in, "-o", out, "--dsp-output-channels", "10"};
    a.insert(a.end(), gain.begin(), gain.end());
    return a;
  };
  ASSERT_EQ(run(args(work("ref_a.wav"), gain_a)).exit_code, 0);
  ASSERT_EQ(run(args(work("ref_b.wav"), gain_b)).exit_code, 0);
  const std::string ref_a = arok::test::read_file(work("ref_a.wav"));
  const std::string ref_b = arok::test::read_file(work("ref_b.wav"));
  ASSERT_NE(ref_a, ref_b);
  for (int round = 0; round < 3; ++round) {
    const pid_t a = start(args(work("out.wav"), gain_a));
    const pid_t b = start(args(work("out.wav"), gain_b));
    const Result ra = wait(a), rb = wait(b);
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    const std::string out = arok::test::read_file(work("out.wav"));
    EXPECT_TRUE(out == ref_a || out == ref_b) << "round " << round;
    EXPECT_EQ(names_in(work_), (std::vector<std::string>{"in.wav", "out.wav", "out.xml", "ref_a.wav", "ref_a.xml",
                                                         "ref_b.wav", "ref_b.xml"}));
  }
}

// Another user who can write into a shared (sticky) folder plants links
// under the names a run would make itself: the default output, the sidecar
// of a named output, a mono track. Each run is refused before anything is
// written (exit 4, the planted name and what it is), and neither the
// root-only file nor the device the links lead to changes.
TEST_F(OutputSafety, OtherUsersCannotRedirectTheNamesARunMakes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path shared = dir_.path() / "shared";
  const fs::path vault = dir_.path() / "vault";
  fs::create_directories(shared);
  fs::create_directories(vault);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  ::chmod(vault.c_str(), 0700);
  const std::string victim = (vault / "root-only").string();
  arok::test::write_file(victim, "root's secret");
  ::chmod(victim.c_str(), 0600);
  LoopDevice loop(dir_.path() / "loop.img");
  // Without a loop device, a device node made here (the null device's
  // numbers) still shows the refusal, though not the bytes left alone.
  std::string device = loop.device();
  if (device.empty()) {
    device = (dir_.path() / "device").string();
    ASSERT_EQ(::mknod(device.c_str(), S_IFBLK | 0660, makedev(7, 200)), 0);
  }
  const std::string device_before = loop.device().empty() ? std::string() : loop.bytes();
  const std::string in = (shared / "take.wav").string();
  fs::copy_file(make_wav("take.wav", 4800), in);
  struct Case {
    std::string planted;  // in the shared folder
    std::string target;
    std::vector<std::string> extra;
  };
  const std::string named_out = (shared / "named.wav").string();
  const std::vector<Case> cases = {
      {(shared / "take_decoded.wav").string(), victim, {}},
      {(shared / "take_decoded.wav").string(), device, {}},
      {(shared / "named.xml").string(), device, {"-o", named_out}},
      {(shared / "named.xml").string(), victim, {"-o", named_out}},
      {(shared / "named (FL).wav").string(), device, {"-o", named_out, "--mono-tracks"}},
      {(shared / "take_decoded (HL).wav").string(), victim, {"--mono-tracks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planted + " -> " + c.target);
    ASSERT_TRUE(as_other_user([&c] { return ::symlink(c.target.c_str(), c.planted.c_str()) == 0; }));
    const std::vector<std::string> before = names_in(shared);
    std::vector<std::string> args = {"-i", in, "--dsp-output-channels", "10"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 4) << r.err;
    EXPECT_NE(r.err.find("refusing to write " + c.planted + ": it exists as a symbolic link"), std::string::npos)
        << r.err;
    EXPECT_EQ(names_in(shared), before);
    EXPECT_EQ(arok::test::read_file(victim), "root's secret");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (!loop.device().empty()) {
      EXPECT_EQ(loop.bytes(), device_before);
    }
    EXPECT_TRUE(names_in(tmp_).empty());
    fs::remove(c.planted);
  }
  // A link of the other user's is not followed even under a name the user
  // gave: they may have swapped the user's file for it.
  const std::string swapped = (shared / "swapped.wav").string();
  ASSERT_TRUE(as_other_user([&] { return ::symlink(victim.c_str(), swapped.c_str()) == 0; }));
  const Result theirs = run({"-i", in, "--dsp-output-channels", "10", "-o", swapped});
  EXPECT_EQ(theirs.exit_code, 4) << theirs.err;
  EXPECT_NE(theirs.err.find("refusing to write " + swapped + ": it is a symbolic link of another user (uid 65534)"),
            std::string::npos)
      << theirs.err;
  EXPECT_EQ(arok::test::read_file(victim), "root's secret");
  // Named by the user, a link of their own to a regular file is still
  // written through.
  const std::string mine = (shared / "mine.wav").string();
  fs::create_symlink("real.wav", (shared / "link.wav"));
  arok::test::write_file(mine, "");
  const Result r = run({"-i", in, "--dsp-output-channels", "10", "-o", (shared / "link.wav").string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(shared / "link.wav"));
  EXPECT_EQ(arok::test::read_file((shared / "real.wav").string()).substr(0, 4), "RIFF");
}

// A racer of another user swaps every name that appears in a world-writable
// folder (no sticky bit) for a link to a root-only file, the moment inotify
// reports it. A run either finishes with its own audio in place or says it
// failed; the root-only file is never touched.
TEST_F(OutputSafety, RacerSwappingStagedNamesFindsNoWindow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  const fs::path open_dir = dir_.path() / "open";
  const fs::path vault = dir_.path() / "vault";
  fs::create_directories(open_dir);
  fs::create_directories(vault);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(vault.c_str(), 0700);
  const std::string victim = (vault / "root-only").string();
  arok::test::write_file(victim, "root's secret");
  ::chmod(victim.c_str(), 0600);
  const std::string in = make_wav("in.wav", 9600);
  const std::string ref = work("ref.wav");
  ASSERT_EQ(run({"-i", in, "-o", ref, "--dsp-output-channels", "10", "--restore-lfe"}).exit_code, 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t racer = ::fork();
  ASSERT_GE(racer, 0);
  if (racer == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int in_fd = ::inotify_init1(IN_CLOEXEC);
    if (in_fd < 0 || ::inotify_add_watch(in_fd, open_dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) ::_exit(3);
    (void)!::write(ready[1], "y", 1);
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(in_fd, buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        if (e->len == 0) continue;
        const std::string name = e->name;
        if (name.find(".part") == std::string::npos) continue;
        const std::string p = (open_dir / name).string();
        if (::rename(p.c_str(), (p + ".taken").c_str()) == 0) (void)!::symlink(victim.c_str(), p.c_str());
      }
    }
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  const std::string out = (open_dir / "out.wav").string();
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const Result r = run({"-i", in, "-o", out, "--dsp-output-channels", "10", "--restore-lfe"});
    EXPECT_EQ(arok::test::read_file(victim), "root's secret");
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (r.exit_code == 0) {
      EXPECT_FALSE(fs::is_symlink(out));
      EXPECT_EQ(arok::test::read_file(out), arok::test::read_file(ref));
    } else {
      EXPECT_EQ(r.exit_code, 4) << r.err;
    }
  }
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
}

// A device or pipe the user names is written directly as a stream: exit 0,
// nothing made beside it (and the run says so), and what went through a
// pipe is the audio a file output holds.
TEST_F(OutputSafety, DevicesAndPipesNamedAsOutputAreWrittenDirectly) {
  const std::string in = make_wav("in.wav", 9600);
  ASSERT_EQ(run({"-i", in, "-o", work("ref.wav"), "--dsp-output-channels", "10"}).exit_code, 0);
  std::vector<std::int32_t> ref;
  ASSERT_TRUE(arok::test::ffmpeg_decode_s24(work("ref.wav"), ref));
  const std::vector<std::string> before = names_in(work_);
  for (const std::string format : {"wav", "w64", "flac"}) {
    SCOPED_TRACE(format);
    const std::vector<std::string> args = {"-i", in,          "--dsp-output-channels", format == "flac" ? "5.1" : "10",
                                           "-o", "/dev/null", "--output-format",       format};
    const Result r = run(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("/dev/null is a device or pipe: it is written directly, and no channel map XML is written "
                         "beside it (--xml names one)"),
              std::string::npos)
        << r.err;
  }
  const Result tracks = run({"-i", in, "--dsp-output-channels", "10", "-o", "/dev/null", "--mono-tracks"});
  EXPECT_EQ(tracks.exit_code, 4);
  EXPECT_NE(tracks.err.find("--mono-tracks writes files beside the output, and /dev/null is a device or pipe"),
            std::string::npos)
      << tracks.err;
  EXPECT_EQ(names_in(work_), before);

  const std::string fifo = work("fifo.wav");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string caught = work("caught.wav");
  std::thread reader([&] { arok::test::write_file(caught, arok::test::read_file(fifo)); });
  const Result r = run({"-i", in, "--dsp-output-channels", "10", "-o", fifo});
  reader.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::int32_t> got;
  ASSERT_TRUE(arok::test::ffmpeg_decode_s24(caught, got));
  EXPECT_EQ(got, ref);
  EXPECT_FALSE(fs::exists(work("fifo.xml")));
  EXPECT_TRUE(names_in(tmp_).empty());
}

// Runs with different inputs into one output with mono tracks, at once:
// the audio, the sidecar and every track in place come from one run.
TEST_F(OutputSafety, ConcurrentRunsCommitTheirFilesTogether) {
  const std::string in_a = make_wav("a.wav", 9600);
  std::vector<std::int32_t> other(2 * 9600);
  for (std::size_t i = 0; i < other.size(); ++i) other[i] = static_cast<std::int32_t>((i * 104729) % 300000) - 150000;
  const std::string in_b = work("b.wav");
  ASSERT_TRUE(arok::test::write_wav24(in_b, other, 2, 48000));
  const fs::path out_dir = dir_.path() / "out";
  fs::create_directories(out_dir);
  const std::string out = (out_dir / "o.wav").string();
  auto args = [&](const std::string& in) {
    return std::vector<std::string>{"-i", in, "-o", out, "--dsp-output-channels", "10", "--mono-tracks"};
  };
  // Each run's set of files, as one text to compare.
  auto snapshot = [&] {
    std::string all;
    for (const std::string& n : names_in(out_dir)) all += n + "\n" + arok::test::read_file((out_dir / n).string());
    return all;
  };
  ASSERT_EQ(run(args(in_a)).exit_code, 0);
  const std::string from_a = snapshot();
  ASSERT_EQ(run(args(in_b)).exit_code, 0);
  const std::string from_b = snapshot();
  ASSERT_NE(from_a, from_b);
  for (int round = 0; round < 8; ++round) {
    const pid_t a = start(args(in_a));
    const pid_t b = start(args(in_b));
    const Result ra = wait(a), rb = wait(b);
    EXPECT_EQ(ra.exit_code, 0) << ra.err;
    EXPECT_EQ(rb.exit_code, 0) << rb.err;
    const std::string now = snapshot();
    EXPECT_TRUE(now == from_a || now == from_b) << "round " << round;
  }
}

// A signal in the middle of the run: the children are killed, the temporary
// and unfinished files removed, one "interrupted" line, exit 128 + signal;
// the previous output stays as it was. Covered both while ffmpeg converts a
// container input (the temporary WAV) and while it encodes the FLAC output
// (the intermediate and the staged output).
TEST_F(OutputSafety, SignalsStopChildrenAndRemoveUnfinishedFiles) {
  const std::string slow = slow_ffmpeg();
  // 30 s of 24-bit FLAC in Matroska: at the input's pace the conversion
  // takes 30 s, the signal lands within the first second.
  const std::string mkv = work("in.mkv");
  std::string err;
  ASSERT_EQ(arok::test::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=300:d=30:r=48000",
                                     "-ac", "2", "-c:a", "flac", "-sample_fmt", "s32", mkv})
                .exit_code,
            0);
  const std::string wav = make_wav("in.wav", 48000 * 30);
  struct Case {
    int sig;
    std::vector<std::string> args;
    std::string output;
  };
  std::vector<Case> cases = {
      {SIGINT, {"-i", mkv, "-o", work("conv.wav"), "--dsp-output-channels", "10"}, work("conv.wav")},
      {SIGTERM, {"-i", mkv, "-o", work("conv.wav"), "--dsp-output-channels", "10"}, work("conv.wav")},
      {SIGHUP, {"-i", wav, "-o", work("enc.flac"), "--dsp-output-channels", "5.1"}, work("enc.flac")},
      {SIGPIPE, {"-i", wav, "-o", work("enc.flac"), "--dsp-output-channels", "5.1"}, work("enc.flac")},
  };
  // Every other signal that ends a process by default and that a user, a
  // shell or a resource limit sends does the same.
  for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM})
    cases.push_back({sig, {"-i", wav, "-o", work("enc.flac"), "--dsp-output-channels", "5.1"}, work("enc.flac")});
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    arok::test::write_file(c.output, "previous");
    const std::vector<std::string> before = names_in(work_);
    const pid_t pid = start(c.args, slow);
    std::vector<pid_t> children;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (children.empty() && Clock::now() < until) {
      children = children_running(pid, "-c:a");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(children.size(), 1u) << "ffmpeg never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it write
    ASSERT_EQ(::kill(pid, c.sig), 0);
    const Result r = wait(pid);
    EXPECT_EQ(r.exit_code, 128 + c.sig);
    EXPECT_TRUE(ends_with(r.err, "\r✖ interrupted\n")) << r.err;
    EXPECT_TRUE(process_gone(children[0]));
    EXPECT_TRUE(names_in(tmp_).empty());
    EXPECT_EQ(names_in(work_), before);
    EXPECT_EQ(arok::test::read_file(c.output), "previous");
  }
}

// Killed outright, the decoder cannot clean up, but its children still die
// with it (the kernel's parent-death signal) instead of running on, and the
// output it was writing leaves no file.
TEST_F(OutputSafety, ChildrenDieWithTheDecoderEvenOnSigkill) {
  const std::string slow = slow_ffmpeg();
  const std::string wav = make_wav("in.wav", 48000 * 30);
  const pid_t pid = start({"-i", wav, "-o", work("enc.flac"), "--dsp-output-channels", "5.1"}, slow);
  std::vector<pid_t> children;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (children.empty() && Clock::now() < until) {
    children = children_running(pid, "-c:a");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(children.size(), 1u);
  const std::vector<std::string> before = names_in(work_);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_EQ(wait(pid).exit_code, 128 + SIGKILL);
  EXPECT_TRUE(process_gone(children[0]));
  // The staged output has no name until its commit: nothing is left.
  EXPECT_EQ(names_in(work_), before);
  EXPECT_TRUE(names_in(tmp_).empty());
}

// The tools read only what the user named: a ".dts" file that is really a
// playlist naming another file is refused, not followed.
TEST_F(OutputSafety, ContainerInputCannotRedirectTheTools) {
  const std::string flac = work("other.flac");
  ASSERT_EQ(arok::test::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.5:r=48000", "-ac",
                                     "2", "-c:a", "flac", "-sample_fmt", "s32", flac})
                .exit_code,
            0);
  arok::test::write_file(work("trick.dts"), "ffconcat version 1.0\nfile other.flac\n");
  const Result r = run({"-i", work("trick.dts"), "-o", work("out.wav"), "--dsp-output-channels", "10"});
  EXPECT_EQ(r.exit_code, 2);
  // Followed, the playlist would have decoded other.flac and succeeded; the
  // line ends with what ffprobe itself said.
  EXPECT_NE(r.err.find("✖ open: invalid or unsupported input: " + work("trick.dts") +
                       ": ffprobe failed to inspect input audio streams: "),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(ends_with(r.err, "trick.dts: Invalid argument\n")) << r.err;
  EXPECT_FALSE(fs::exists(work("out.wav")));
  EXPECT_TRUE(names_in(tmp_).empty());
}

// A pipe or a device as input is refused at once, never waited on.
TEST_F(OutputSafety, SpecialInputsAreRefusedWithoutHanging) {
  ASSERT_EQ(::mkfifo(work("fifo.wav").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {work("fifo.wav"), " (a pipe)"}, {"/dev/zero", " (a device)"}, {work(""), " (a folder)"}};
  for (const auto& [input, kind] : cases) {
    SCOPED_TRACE(input);
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, {"--raw", "--rate", "48000", "--channels", "2"}}) {
      std::vector<std::string> args = {"-i", input, "-o", work("out.wav"), "--dsp-output-channels", "10"};
      args.insert(args.end(), extra.begin(), extra.end());
      const Result r = run(args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_TRUE(ends_with(r.err, "✖ input " + input + " is not a regular file" + kind + "\n")) << r.err;
      EXPECT_FALSE(fs::exists(work("out.wav")));
    }
  }
}

// The command suggested for an input that needs converting, pasted into a
// shell, converts exactly that file and runs nothing else, whatever its
// name; a name with control characters reaches the terminal spelled out.
TEST_F(OutputSafety, SuggestedCommandsRunNothingButThemselves) {
  if (!arok::test::have_program("bash")) GTEST_SKIP() << "bash not installed";
  const std::string aac = work("plain.mkv");
  ASSERT_EQ(
      arok::test::run_process({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=d=0.2", "-c:a", "aac", aac})
          .exit_code,
      0);
  struct Case {
    std::string name;
    const char* shell;
  };
  const std::vector<Case> cases = {
      {"song$(touch pwned1)`touch pwned2`\".mkv", "sh"},
      {"it's; touch pwned3 #.mkv", "sh"},
      {"-rf $(touch pwned4).mkv", "sh"},
      {"esc\x1b]0;title\x07\x1b[31m'red.mkv", "bash"},
  };
  const std::string marker = "make 24-bit PCM first: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = work(c.name);
    fs::copy_file(aac, in, fs::copy_options::overwrite_existing);
    const Result r = run({"-i", in, "-o", work("out.wav")});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    for (const char ch : r.err) EXPECT_TRUE(static_cast<unsigned char>(ch) >= 0x20 || ch == '\n' || ch == '\r');
    const std::size_t at = r.err.find(marker);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string command = r.err.substr(at + marker.size(), r.err.find('\n', at) - at - marker.size());
    const auto pasted = arok::test::run_process({c.shell, "-c", "cd '" + work_.string() + "' && " + command});
    EXPECT_EQ(pasted.exit_code, 0) << command << "\n" << pasted.err;
    const std::string converted = work(c.name.substr(0, c.name.size() - 4) + "_s24.wav");
    EXPECT_TRUE(fs::exists(converted)) << command;
    for (const char* planted : {"pwned1", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(fs::exists(work(planted)));
    fs::remove(in);
    fs::remove(converted);
  }
}

// Whatever bytes a file name holds, the sidecar is well-formed XML.
TEST_F(OutputSafety, SidecarIsWellFormedForAnyFileName) {
  if (!arok::test::have_program("xmllint")) GTEST_SKIP() << "xmllint not installed";
  const std::string in = make_wav(std::string("in \x01\x1f\t&<\"'\xff\xc3(\xed\xa0\x80 end.wav"), 4800);
  const std::string out = work(std::string("out \x7f\x02\xfe\xef\xbf\xbe\xe2\x82\xac.wav"));
  const Result r = run({"-i", in, "-o", out, "--dsp-output-channels", "10"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string xml = out.substr(0, out.size() - 4) + ".xml";
  const auto lint = arok::test::run_process({"xmllint", "--noout", xml});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  const std::string text = arok::test::read_file(xml);
  EXPECT_NE(text.find("sourceFile=\"in \xEF\xBF\xBD\xEF\xBF\xBD&#9;&amp;&lt;&quot;&apos;\xEF\xBF\xBD"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\xE2\x82\xAC.wav\""), std::string::npos) << text;  // valid UTF-8 kept
}

}  // namespace
