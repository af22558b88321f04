// Staged outputs: nothing reaches a final name before the commit, a failed
// run leaves the old file as it was, links are written where they point; and
// the same-file test behind the run's refusals.
#include "io/output_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    ASSERT_TRUE(test::write_file(w_audio, "new audio"));
    ASSERT_TRUE(test::write_file(w_xml, "<x/>"));
    EXPECT_EQ(test::read_file(audio), "old audio");
    EXPECT_FALSE(fs::exists(xml));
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
  std::string w, error;
  ASSERT_TRUE(stage_output(link, w, error)) << error;
  EXPECT_EQ(fs::path(w).parent_path(), dir_.path() / "real");
  ASSERT_TRUE(test::write_file(w, "new"));
  ASSERT_TRUE(commit_outputs(error)) << error;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(target), "new");
}

TEST_F(Staging, DevicesAreWrittenInPlace) {
  std::string w, error;
  ASSERT_TRUE(stage_output("/dev/null", w, error)) << error;
  EXPECT_EQ(w, "/dev/null");
  ASSERT_TRUE(commit_outputs(error)) << error;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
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
