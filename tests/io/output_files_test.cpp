// Staged outputs: nothing reaches a final name before the commit, a failed
// run leaves the old file as it was, links are written where they point; and
// the same-file test behind the run's refusals.
#include "io/output_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What a writer does with a staged file: writes through the descriptor the
// staging created, never by name.
bool write_staged(const std::string& write_path, const std::string& text) {
  const int fd = output_descriptor(write_path, true);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return ::close(fd) == 0 && ok;
}

class Staging : public ::testing::Test {
 protected:
  void TearDown() override { abort_outputs(); }
  test::TempDir dir_{"arok_stage_"};
};

TEST_F(Staging, CommitReplacesOldFilesAndAbortKeepsThem) {
  const std::string audio = dir_.file("out.wav");
  const std::string xml = dir_.file("out.xml");
  ASSERT_TRUE(test::write_file(audio, "old audio"));
  ::chmod(audio.c_str(), 0640);

  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "abort");
    std::string w_audio, w_xml, error;
    ASSERT_TRUE(stage_output(audio, w_audio, error)) << error;
    ASSERT_TRUE(stage_output(xml, w_xml, error)) << error;
    // Written beside the final file, under another name.
    EXPECT_EQ(fs::path(w_audio).parent_path(), dir_.path());
    EXPECT_NE(w_audio, audio);
    ASSERT_TRUE(write_staged(w_audio, "new audio"));
    ASSERT_TRUE(write_staged(w_xml, "<x/>"));
    EXPECT_EQ(test::read_file(audio), "old audio");
    // Nothing has a name in the folder until the commit.
    EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"out.wav"}));
    if (commit) {
      ASSERT_TRUE(commit_outputs(error)) << error;
      EXPECT_EQ(test::read_file(audio), "new audio");
      EXPECT_EQ(test::read_file(xml), "<x/>");
      struct stat st {};
      ASSERT_EQ(::stat(audio.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's permissions
      EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"out.wav", "out.xml"}));
    } else {
      abort_outputs();
      EXPECT_EQ(test::read_file(audio), "old audio");
      EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"out.wav"}));
    }
  }
}

TEST_F(Staging, RefusesTwiceTheSameFileAndMissingFolders) {
  std::string w, error;
  ASSERT_TRUE(stage_output(dir_.file("a.wav"), w, error));
  EXPECT_FALSE(stage_output(dir_.path().string() + "/./a.wav", w, error));
  EXPECT_NE(error.find("written twice"), std::string::npos) << error;
  EXPECT_FALSE(stage_output(dir_.file("no/such/dir/a.wav"), w, error));
  EXPECT_NE(error.find("does not exist"), std::string::npos) << error;
  fs::create_directory(dir_.path() / "folder.wav");
  EXPECT_FALSE(stage_output(dir_.file("folder.wav"), w, error));
  abort_outputs();
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"folder.wav"}));
}

TEST_F(Staging, LinkIsWrittenWhereItPointsAndStaysALink) {
  fs::create_directory(dir_.path() / "real");
  const std::string target = dir_.file("real/take.wav");
  ASSERT_TRUE(test::write_file(target, "old"));
  const std::string link = dir_.file("link.wav");
  fs::create_symlink("real/take.wav", link);
  name_output(link);  // as -o names it
  std::string w, error;
  ASSERT_TRUE(stage_output(link, w, error)) << error;
  EXPECT_EQ(fs::path(w).parent_path(), dir_.path() / "real");
  ASSERT_TRUE(write_staged(w, "new"));
  ASSERT_TRUE(commit_outputs(error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(target), "new");
}

TEST_F(Staging, DevicesAreWrittenInPlace) {
  name_output("/dev/null");
  std::string w, error;
  ASSERT_TRUE(stage_output("/dev/null", w, error)) << error;
  EXPECT_EQ(w, "/dev/null");
  ASSERT_TRUE(commit_outputs(error)) << error;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Names the run makes itself (a default output, a sidecar, a mono track)
// that someone else planted as a link, device, pipe or socket are refused,
// and nothing is written where they lead; a path the user named may be a
// link to a regular file, or a device itself, but not a link to a device.
TEST_F(Staging, PlantedNamesAreRefusedUnlessTheUserNamedThem) {
  const std::string victim = dir_.file("victim");
  ASSERT_TRUE(test::write_file(victim, "secret"));
  ::chmod(victim.c_str(), 0600);
  // A device node of our own (the null device's numbers): nothing a test
  // writes can reach a real disk. Needs root, as planting attacks do.
  const std::string device = dir_.file("device");
  const bool have_device = ::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
  ASSERT_EQ(::mkfifo(dir_.file("fifo.wav").c_str(), 0666), 0);
  fs::create_symlink(victim, dir_.file("to_file.wav"));
  fs::create_symlink("nowhere", dir_.file("dangling.wav"));
  if (have_device) fs::create_symlink(device, dir_.file("to_device.xml"));
  struct Case {
    std::string path;
    std::string kind;
  };
  std::vector<Case> unnamed = {{dir_.file("to_file.wav"), "a symbolic link"},
                               {dir_.file("dangling.wav"), "a symbolic link"},
                               {dir_.file("fifo.wav"), "a pipe"}};
  if (have_device) {
    unnamed.push_back({dir_.file("to_device.xml"), "a symbolic link"});
    unnamed.push_back({device, "a device"});
  }
  const std::vector<std::string> before = names_in(dir_.path());
  for (const Case& c : unnamed) {
    SCOPED_TRACE(c.path);
    std::string w, error;
    EXPECT_FALSE(check_output_place(c.path, error));
    EXPECT_FALSE(stage_output(c.path, w, error));
    EXPECT_EQ(error, "refusing to write " + c.path + ": it exists as " + c.kind +
                         ", and a file the run names itself is never written through one (name it with -o or "
                         "--xml to write there)");
  }
  abort_outputs();
  EXPECT_EQ(names_in(dir_.path()), before);
  EXPECT_EQ(test::read_file(victim), "secret");

  std::string w, error;
  name_output(dir_.file("to_file.wav"));
  EXPECT_TRUE(stage_output(dir_.file("to_file.wav"), w, error)) << error;
  if (have_device) {
    name_output(dir_.file("to_device.xml"));
    EXPECT_FALSE(stage_output(dir_.file("to_device.xml"), w, error));
    EXPECT_EQ(error, "refusing to write " + dir_.file("to_device.xml") + ": it is a symbolic link to a device (" +
                         device + "); name that itself to write onto it");
    name_output(device);
    EXPECT_TRUE(stage_output(device, w, error)) << error;
    EXPECT_EQ(w, device);
  }
  abort_outputs();
  EXPECT_EQ(names_in(dir_.path()), before);
  EXPECT_EQ(test::read_file(victim), "secret");
}

// A staged file has no name anyone could swap: a link planted under the
// name it is reported by changes nothing, the writes reach the file the
// staging created, and that file is what the commit puts in place.
TEST_F(Staging, StagedFileIsOnlyReachedThroughItsDescriptor) {
  const std::string victim = dir_.file("victim");
  ASSERT_TRUE(test::write_file(victim, "secret"));
  ::chmod(victim.c_str(), 0600);
  const std::string out = dir_.file("out.wav");
  std::string w, error;
  ASSERT_TRUE(stage_output(out, w, error)) << error;
  fs::create_symlink(victim, w);
  ASSERT_TRUE(write_staged(w, "ours"));
  // Read back through a second descriptor on the same file, as the LFE
  // rewrite does; not emptied.
  const int again = output_descriptor(w, false);
  ASSERT_GE(again, 0);
  char buf[8] = {};
  EXPECT_EQ(::pread(again, buf, sizeof buf, 0), 4);
  ::close(again);
  EXPECT_EQ(std::string(buf), "ours");
  ASSERT_TRUE(commit_outputs(error)) << error;
  EXPECT_FALSE(fs::is_symlink(out));
  EXPECT_EQ(test::read_file(out), "ours");
  EXPECT_EQ(test::read_file(victim), "secret");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Runs into one folder commit one at a time: a commit waits while another
// process holds the folder's lock, and goes on once it is let go.
TEST_F(Staging, CommitWaitsForAnotherRunsCommit) {
  const std::string out = dir_.file("out.wav");
  std::string w, error;
  ASSERT_TRUE(stage_output(out, w, error)) << error;
  ASSERT_TRUE(write_staged(w, "ours"));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int d = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    const bool locked = d >= 0 && ::flock(d, LOCK_EX) == 0;
    (void)!::write(ready[1], locked ? "y" : "n", 1);
    ::usleep(400000);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(commit_outputs(error)) << error;
  const auto waited = std::chrono::steady_clock::now() - start;
  int status = 0;
  ::waitpid(holder, &status, 0);
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_EQ(test::read_file(out), "ours");
}

TEST(DistinctFiles, SameFileByInodeOrPlace) {
  test::TempDir dir("arok_distinct_");
  const std::string in = dir.file("in.wav");
  ASSERT_TRUE(test::write_file(in, "x"));
  fs::create_hard_link(in, dir.file("hard.wav"));
  fs::create_symlink("in.wav", dir.file("sym.wav"));
  fs::create_symlink("nowhere.wav", dir.file("dangling.wav"));
  fs::create_directory(dir.path() / "sub");
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {in, in, true},
      {in, dir.file("hard.wav"), true},
      {in, dir.file("sym.wav"), true},
      {in, dir.path().string() + "/sub/../in.wav", true},
      {dir.file("new.wav"), dir.path().string() + "/./new.wav", true},
      {dir.file("dangling.wav"), dir.file("nowhere.wav"), true},  // both land on nowhere.wav
      {in, dir.file("new.wav"), false},
      {dir.file("a.wav"), dir.file("a.xml"), false},
      {in, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    std::string error;
    EXPECT_EQ(!check_distinct_files({{"input", c.a}, {"output", c.b}}, error), c.same);
    if (c.same) {
      EXPECT_EQ(error, "output " + c.b + " is the same file as input " + c.a);
    }
  }
}

}  // namespace
}  // namespace arok
