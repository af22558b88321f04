#include "io/disk_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "io/pcm_writer.h"
#include "support/test_support.h"

namespace arok {
namespace {

// The flushes the flusher made, by inode (its descriptors are its own), and
// the inode whose flush fails.
std::mutex g_mutex;
std::vector<ino_t> g_flushed;
std::atomic<ino_t> g_failing{0};

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

int recording_flush(int fd) {
  const ino_t ino = inode_of(fd);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_flushed.push_back(ino);
  }
  return ino == g_failing.load() ? EIO : 0;
}

std::vector<ino_t> flushed() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_flushed;
}

// Waits (up to 10 s) until `count` flushes were made.
bool wait_for_flushes(std::size_t count) {
  for (int i = 0; i < 10000; ++i) {
    if (flushed().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class DiskFlusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_flushed.clear();
    g_failing = 0;
  }
  int open_file(const std::string& name) {
    const int fd = ::open(dir.file(name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    fds.push_back(fd);
    return fd;
  }
  void TearDown() override {
    for (int fd : fds) ::close(fd);
  }
  test::TempDir dir;
  std::vector<int> fds;
};

TEST_F(DiskFlusherTest, ARoundFlushesEveryFileWithNewBytesOnce) {
  DiskFlusher f;
  f.round_bytes = 100;
  f.flush_function = recording_flush;
  const int a = open_file("a"), b = open_file("b"), c = open_file("c");
  const int ia = f.follow(a), ib = f.follow(b), ic = f.follow(c);
  ASSERT_GE(ia, 0);
  ASSERT_GE(ib, 0);
  ASSERT_GE(ic, 0);
  f.handed(ia, 60);
  f.handed(ib, 39);  // 99 in all: no round yet
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(flushed().empty());
  f.handed(ib, 1);  // c has nothing to flush
  ASSERT_TRUE(wait_for_flushes(2));
  std::vector<ino_t> got = flushed();
  std::sort(got.begin(), got.end());
  std::vector<ino_t> want = {inode_of(a), inode_of(b)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(f.release(ia), 0);
  EXPECT_EQ(f.release(ib), 0);
  EXPECT_EQ(f.release(ic), 0);
  // A released file is no longer flushed, and its bytes start no round.
  f.handed(ia, 1000);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(flushed().size(), 2u);
}

TEST_F(DiskFlusherTest, AFailedFlushIsKeptForItsFileOnly) {
  DiskFlusher f;
  f.round_bytes = 10;
  f.flush_function = recording_flush;
  const int a = open_file("a"), b = open_file("b");
  g_failing = inode_of(b);
  const int ia = f.follow(a), ib = f.follow(b);
  f.handed(ia, 5);
  f.handed(ib, 5);
  ASSERT_TRUE(wait_for_flushes(2));
  // Later rounds skip the failed file; its first cause stays.
  f.handed(ia, 10);
  f.handed(ib, 10);
  ASSERT_TRUE(wait_for_flushes(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(flushed().size(), 3u);
  EXPECT_EQ(f.release(ia), 0);
  EXPECT_EQ(f.release(ib), EIO);
}

TEST_F(DiskFlusherTest, WhatCannotBeFollowedIsLeftToTheFinalFlush) {
  DiskFlusher f;
  f.flush_function = recording_flush;
  EXPECT_EQ(f.follow(-1), -1);
  f.handed(-1, DiskFlusher::kRoundBytes);
  EXPECT_EQ(f.release(-1), 0);
  // With the real flush, a pipe is nothing to flush rather than a failure.
  DiskFlusher real;
  real.round_bytes = 1;
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int id = real.follow(p[1]);
  ASSERT_GE(id, 0);
  real.handed(id, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(real.release(id), 0);
  ::close(p[0]);
  ::close(p[1]);
}

// The writer hands its early writeback to the flusher, and a flush that
// failed during the run fails finish with the file's name and the cause.
TEST_F(DiskFlusherTest, AWriterFailsAtFinishWhenAFlushFailed) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "failing" : "clean");
    SetUp();
    DiskFlusher f;
    f.round_bytes = 1;
    f.flush_function = recording_flush;
    PcmFileWriter w;
    w.flusher = &f;
    const std::string path = dir.file(failing ? "bad.wav" : "good.wav");
    // Enough for one early writeback of the file.
    const std::size_t frames = (PcmFileWriter::kWritebackBytes + (std::size_t{1} << 20)) / 6;
    std::string err;
    ASSERT_TRUE(w.open(path, 48000, 2, frames, err)) << err;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    if (failing) g_failing = st.st_ino;
    const std::vector<std::uint8_t> pcm(frames * 6, 0x11);
    ASSERT_TRUE(w.append(pcm.data(), pcm.size(), err)) << err;
    ASSERT_TRUE(wait_for_flushes(1));
    EXPECT_EQ(w.finish(err), !failing) << err;
    if (failing) {
      EXPECT_EQ(err, "write failed: " + path + ": " + std::strerror(EIO));
    }
  }
}

}  // namespace
}  // namespace arok
