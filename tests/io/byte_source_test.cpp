/*
 * Tests three kinds of ByteSource: one over a regular file, one over caller callbacks that may or
 * may not seek, and one over a pipe that keeps a window of the input's start. A background thread
 * feeds the pipe. Every case compares read_at results, or its error text, against slices of a
 * position-dependent byte pattern. Short reads at the end and reads past the end give fewer or no
 * bytes, not errors. Going back to data that was neither kept nor seekable is refused with a
 * message. The stream cases also check that the kept bytes never appear on disk under a name, and
 * that keep_at_most can shrink the window but never grow it.
 */
#include "io/byte_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "support/test_support.h"

namespace arok {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Deterministic bytes that change with position, so a read from the wrong offset shows up as a
// mismatch against slice.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131u + (i >> 8)) & 0xFF);
  return b;
}

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Reads `size` bytes at `offset`; the bytes got, or "ERR: <message>".
std::string read_some(ByteSource& s, std::uint64_t offset, std::size_t size) {
  Bytes out(size);
  std::size_t got = 0;
  std::string error;
  // A failure becomes "ERR: " plus the message, so one string comparison checks either the data or
  // the error. On success the buffer is cut to `got`, so a short read at the end gives fewer
  // bytes.
  if (!s.read_at(offset, out.data(), size, got, error)) return "ERR: " + error;
  out.resize(got);
  return as_text(out);
}

// The bytes a read should return, clipped to the end of `b`. With 5000 bytes, (4995, 10) gives 5
// bytes, and an offset of 5000 or more gives an empty string, like a read past the end.
std::string slice(const Bytes& b, std::size_t at, std::size_t n) {
  if (at >= b.size()) return {};
  return as_text(Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
                       b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + n))));
}

TEST(FileSource, ReadsAnywhereAndShortAtTheEnd) {
  test::TempDir dir;
  const Bytes data = pattern(5000);
  ASSERT_TRUE(test::write_file(dir.file("f.bin"), as_text(data)));
  std::string error;
  auto s = open_file_source(dir.file("f.bin"), error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->size(), 5000u);
  EXPECT_EQ(s->name(), dir.file("f.bin"));
  ASSERT_NE(s->file_path(), nullptr);
  struct Case {
    std::uint64_t offset;
    std::size_t size;
  };
  // Covers a read ending exactly at the end, one short by 5 bytes, reads at and far past the end
  // (empty, not an error) and a zero-size read.
  for (const Case c : {Case{0, 10}, Case{4990, 10}, Case{4995, 10}, Case{5000, 4}, Case{9000, 4}, Case{123, 0},
                       Case{100, 4900}, Case{0, 1}}) {
    EXPECT_EQ(read_some(*s, c.offset, c.size), slice(data, static_cast<std::size_t>(c.offset), c.size))
        << c.offset << "+" << c.size;
  }
  Bytes four(4);
  // Only bytes 4998 and 4999 exist, so read_exact_at fails where read_at would return 2 bytes.
  EXPECT_FALSE(read_exact_at(*s, 4998, four.data(), 4, error));
  EXPECT_EQ(error, "the input ends early");
}

TEST(FileSource, RefusesWhatIsNotARegularFile) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "sub");
  struct Case {
    std::string path;
    std::string error;
  };
  // A fifo and a directory both give "not a regular file"; only a path that does not exist gives
  // "cannot open file".
  for (const Case& c : {Case{dir.file("fifo"), "not a regular file"}, Case{dir.file("sub"), "not a regular file"},
                        Case{dir.file("missing"), "cannot open file"}}) {
    std::string error;
    EXPECT_FALSE(open_file_source(c.path, error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

// A caller's stream in memory, with or without a seek function.
struct Memory {
  Bytes data;
  std::size_t pos = 0;
  // Each mem_read call returns at most this many bytes, so read_at must loop: a 40-byte read takes
  // 6 calls.
  std::size_t max_piece = 7;  // short reads, as pipes and sockets give
  int fail_after_reads = -1;  // a read error after this many reads
  int reads = 0;
};

std::int64_t mem_read(void* user, void* buffer, std::size_t size) {
  auto* m = static_cast<Memory*>(user);
  // Reads are only counted when failing is armed; with 2, the first two calls succeed and every
  // later one returns -1.
  if (m->fail_after_reads >= 0 && m->reads++ >= m->fail_after_reads) return -1;
  // At the end of data n is 0, which the source sees as end of input.
  const std::size_t n = std::min({size, m->max_piece, m->data.size() - m->pos});
  std::memcpy(buffer, m->data.data() + m->pos, n);
  m->pos += n;
  return static_cast<std::int64_t>(n);
}
int mem_seek(void* user, std::uint64_t offset) {
  auto* m = static_cast<Memory*>(user);
  // Seeking to exactly the size is allowed, so a read at offset 1000 of 1000 bytes gives nothing
  // rather than an error.
  if (offset > m->data.size()) return -1;
  m->pos = static_cast<std::size_t>(offset);
  return 0;
}
std::int64_t mem_size(void* user) { return static_cast<std::int64_t>(static_cast<Memory*>(user)->data.size()); }

TEST(CallbackSource, SeekableReadsAnywhere) {
  Memory m{pattern(1000)};
  // The fields are in the order read, seek, size, user pointer.
  auto s = make_callback_source({mem_read, mem_seek, mem_size, &m}, "caller");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 1000u);
  EXPECT_EQ(s->name(), "caller");
  EXPECT_EQ(s->file_path(), nullptr);
  // Returning to 0 after 990 shows the source seeks back rather than reading on.
  for (std::uint64_t offset : {0u, 500u, 10u, 990u, 0u, 1000u})
    EXPECT_EQ(read_some(*s, offset, 40), slice(m.data, static_cast<std::size_t>(offset), 40)) << offset;
  // Beyond the end: the caller's seek refuses it.
  EXPECT_EQ(read_some(*s, 2000, 4), "ERR: cannot seek to byte 2000");
}

TEST(CallbackSource, ForwardOnlySkipsAheadAndRefusesToGoBack) {
  Memory m{pattern(300)};
  // Without seek and size callbacks the source can only read forward, and its size stays unknown.
  auto s = make_callback_source({mem_read, nullptr, nullptr, &m}, "fwd");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->size().has_value());
  EXPECT_EQ(read_some(*s, 0, 20), slice(m.data, 0, 20));
  EXPECT_EQ(read_some(*s, 50, 20), slice(m.data, 50, 20));  // 20..50 skipped
  EXPECT_EQ(read_some(*s, 10, 5), "ERR: cannot go back to byte 10 (the input cannot seek)");
  EXPECT_EQ(read_some(*s, 290, 20), slice(m.data, 290, 20));
  // The input ends at 300, before offset 400, so the result is empty.
  EXPECT_EQ(read_some(*s, 400, 4), "");  // ends before the offset: nothing, not wrong bytes
}

TEST(CallbackSource, ReadErrorIsReportedAndPositionNotTrusted) {
  Memory m{pattern(100)};
  m.fail_after_reads = 2;
  auto s = make_callback_source({mem_read, nullptr, nullptr, &m}, "flaky");
  EXPECT_EQ(read_some(*s, 0, 14), slice(m.data, 0, 14));
  // The first read of 14 bytes took two calls of 7, so the third call is the one that fails.
  EXPECT_EQ(read_some(*s, 14, 10), "ERR: read error at byte 14");
  m.fail_after_reads = -1;
  // A forward-only input that failed mid-read cannot say where it is.
  EXPECT_EQ(read_some(*s, 14, 10).rfind("ERR: the read position is lost", 0), 0u);
}

// The failure flag tells a failing input from a bad one; reads past the
// end and refused seeks beyond the declared size are the reader's doing.
TEST(CallbackSource, FailureFlagMarksOnlyTheInputsOwnFailures) {
  // read_ok is what read_at should return and failed is what the flag should hold afterwards.
  struct Case {
    const char* name;
    bool seekable;
    int fail_after_reads;
    std::uint64_t offset;
    std::size_t size;
    bool read_ok;
    bool failed;
  };
  // "read past the end" succeeds with 10 bytes. Seeking to 500 fails without setting the flag. In
  // the last case, reaching offset 60 forward-only takes several 7-byte reads, and the second of
  // them fails.
  const Case cases[] = {
      {"clean read", true, -1, 10, 20, true, false},
      {"read past the end", true, -1, 90, 40, true, false},
      {"seek past the declared end", true, -1, 500, 4, false, false},
      {"read error", true, 0, 0, 10, false, true},
      {"read error while skipping ahead", false, 1, 60, 10, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memory m{pattern(100)};
    m.fail_after_reads = c.fail_after_reads;
    bool failed = false;
    auto s = make_callback_source({mem_read, c.seekable ? mem_seek : nullptr, c.seekable ? mem_size : nullptr, &m},
                                  "caller", &failed);
    ASSERT_TRUE(s);
    std::vector<std::uint8_t> buf(c.size);
    std::size_t got = 0;
    std::string error;
    EXPECT_EQ(s->read_at(c.offset, buf.data(), buf.size(), got, error), c.read_ok) << error;
    EXPECT_EQ(failed, c.failed);
  }
}

// The stream source over a real pipe fed by a thread.
class StreamSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old TMPDIR is saved so TearDown can restore it, or unset it if it was absent.
    old_tmpdir_ = std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "";
    had_tmpdir_ = std::getenv("TMPDIR") != nullptr;
    for (const char* v : {"TEMP", "TMP"}) {
      // TEMP and TMP must be unset, so TMPDIR alone decides where the stream source makes its
      // temporary file.
      ASSERT_EQ(std::getenv(v), nullptr) << "the test sets TMPDIR only";
    }
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_EQ(::pipe(fds_), 0);
  }
  void TearDown() override {
    // The feeder thread is joined before the read end is closed.
    if (feeder_.joinable()) feeder_.join();
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (had_tmpdir_) ::setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  void feed(const Bytes& data) {
    feeder_ = std::thread([this, data] {
      for (std::size_t done = 0; done < data.size();) {
        // Writes of at most 3000 bytes arrive in pieces. Closing the write end afterwards is what
        // gives the reader end of input.
        const ssize_t n = ::write(fds_[1], data.data() + done, std::min<std::size_t>(data.size() - done, 3000));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(fds_[1]);
    });
  }

  test::TempDir tmp_;
  int fds_[2] = {-1, -1};
  std::thread feeder_;
  std::string old_tmpdir_;
  bool had_tmpdir_ = false;
};

TEST_F(StreamSourceTest, KeepsTheWindowAndReadsOnceBeyondIt) {
  const Bytes data = pattern(100000);
  feed(data);
  std::string error;
  // The first 10000 bytes are kept and can be read again.
  auto s = open_stream_source(fds_[0], kStandardInputName, 10000, error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->name(), "standard input");
  EXPECT_FALSE(s->size().has_value());
  // The window can be read any number of times, in any order.
  EXPECT_EQ(read_some(*s, 0, 6000), slice(data, 0, 6000));
  EXPECT_EQ(read_some(*s, 100, 50), slice(data, 100, 50));
  EXPECT_EQ(read_some(*s, 5000, 5000), slice(data, 5000, 5000));  // runs up to the window's end
  // Reading 12000 bytes from 0 succeeds although it runs past the window, since nothing beyond it
  // has been consumed yet.
  EXPECT_EQ(read_some(*s, 0, 12000), slice(data, 0, 12000));      // crosses it
  // Nothing of the input is on disk under a name.
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
  // Back to the data start, as the decode does after the scan.
  EXPECT_EQ(read_some(*s, 44, 100), slice(data, 44, 100));
  // This reads past byte 20000, so bytes from 10000 up to the new position are gone.
  EXPECT_EQ(read_some(*s, 20000, 30000), slice(data, 20000, 30000));  // skips forward
  // Behind what is kept: a clear refusal, never wrong bytes.
  EXPECT_EQ(read_some(*s, 15000, 10),
            "ERR: cannot go back to byte 15000 of standard input: it has been read and only the first 10000 "
            "bytes are kept");
  // Bytes 9990..9999 are kept, but 10000 onward were consumed, so the error names byte 10000.
  EXPECT_EQ(read_some(*s, 9990, 20).rfind("ERR: cannot go back to byte 10000 of standard input", 0), 0u);
  EXPECT_EQ(read_some(*s, 9990, 10), slice(data, 9990, 10));     // still inside the window
  // Only 10 bytes remain after 99990; once the end is reached, the size becomes known.
  EXPECT_EQ(read_some(*s, 99990, 100), slice(data, 99990, 10));  // short at the end
  EXPECT_EQ(s->size(), 100000u);
  EXPECT_EQ(read_some(*s, 200000, 10), "");
}

// Once the reader knows how far back it will go, the stream keeps less;
// what was kept before stays readable up to that point.
TEST_F(StreamSourceTest, KeepsNoMoreThanTheReaderWillGoBackTo) {
  const Bytes data = pattern(50000);
  feed(data);
  std::string error;
  auto s = open_stream_source(fds_[0], kStandardInputName, 20000, error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(read_some(*s, 0, 3000), slice(data, 0, 3000));
  s->keep_at_most(6000);
  // A larger limit after a smaller one leaves 6000 in force.
  s->keep_at_most(30000);  // never more again
  // Only 3000 bytes were read so far, so bytes beyond the new 6000 limit are still read fresh from
  // the pipe.
  EXPECT_EQ(read_some(*s, 0, 12000), slice(data, 0, 12000));
  EXPECT_EQ(read_some(*s, 1000, 5000), slice(data, 1000, 5000));
  // The previous reads consumed byte 7000 and it lies past the 6000 kept, so going back to it is
  // refused.
  EXPECT_EQ(read_some(*s, 7000, 10),
            "ERR: cannot go back to byte 7000 of standard input: it has been read and only the first 6000 bytes "
            "are kept");
  EXPECT_EQ(read_some(*s, 12000, 100), slice(data, 12000, 100));
}

TEST_F(StreamSourceTest, WithoutWindowReadsForwardOnly) {
  const Bytes data = pattern(5000);
  feed(data);
  std::string error;
  // A window of 0 keeps nothing: any offset behind the current position is refused.
  auto s = open_stream_source(fds_[0], "pipe", 0, error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(read_some(*s, 0, 100), slice(data, 0, 100));
  EXPECT_EQ(read_some(*s, 0, 1).rfind("ERR: cannot go back to byte 0 of pipe", 0), 0u);
  EXPECT_EQ(read_some(*s, 100, 10000), slice(data, 100, 10000));
}

TEST_F(StreamSourceTest, MissingTemporaryFolderIsAClearError) {
  ::setenv("TMPDIR", (tmp_.path() / "gone").c_str(), 1);
  std::string error;
  EXPECT_FALSE(open_stream_source(fds_[0], kStandardInputName, 100, error));
  EXPECT_NE(error.find("cannot create temporary file in " + (tmp_.path() / "gone").string()), std::string::npos)
      << error;
  ::close(fds_[1]);
}

TEST(SourcePrefix, ShorterInputGivesWhatThereIs) {
  Memory m{pattern(100)};
  auto s = make_callback_source({mem_read, mem_seek, mem_size, &m}, "m");
  Bytes b;
  std::string error;
  // Asking for 512 bytes of a 100-byte input succeeds with the 100 bytes there are.
  ASSERT_TRUE(read_source_prefix(*s, 512, b, error));
  EXPECT_EQ(b, m.data);
  // The second call replaces b's contents, so b holds exactly 10 bytes.
  ASSERT_TRUE(read_source_prefix(*s, 10, b, error));
  EXPECT_EQ(as_text(b), slice(m.data, 0, 10));
}

}  // namespace
}  // namespace arok
