/*
 * Provides three ByteSource kinds behind factory functions. FileSource reads a regular file at any
 * offset with pread. CallbackSource drives caller-supplied read, seek and size functions and,
 * without a seek, moves forward by reading and dropping bytes. StreamSource reads a one-pass
 * stream and copies its first keep_ bytes to an anonymous file, so that those bytes can be read
 * again. open_spooled_copy copies a whole source into an anonymous file and reads it as a
 * FileSource; read_exact_at and read_source_prefix wrap read_at.
 */
#include "io/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "io/fd_io.h"
#include "io/temp_file.h"

namespace arok {

namespace {

// Owns the descriptor and closes it on destruction; the size is fixed at construction.
class FileSource final : public ByteSource {
 public:
  // `is_path`: the name is the file's path (else it names where the bytes
  // came from, and the file has no name of its own).
  FileSource(int fd, std::string path, std::uint64_t size, bool is_path = true)
      : fd_(fd), path_(std::move(path)), size_(size), is_path_(is_path) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string& error) override {
    got = 0;
    auto* out = static_cast<std::uint8_t*>(dst);
    while (got < size) {
      // Stops with a short count before an offset beyond off_t's range, so that pread never gets a
      // negative offset.
      if (offset + got > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) break;
      const ssize_t n = ::pread(fd_, out + got, size - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "read error at byte " + std::to_string(offset + got) + ": " + std::strerror(errno);
        return false;
      }
      if (n == 0) break;  // the end of the file (or it shrank)
      got += static_cast<std::size_t>(n);
    }
    // A short count at the end of the file is a success; callers that need every byte use
    // read_exact_at.
    return true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  const std::string& name() const override { return path_; }
  // Null for spooled copies, whose name only says where the bytes came from.
  const std::string* file_path() const override { return is_path_ ? &path_ : nullptr; }

 private:
  int fd_;
  std::string path_;
  std::uint64_t size_;
  bool is_path_;
};

class CallbackSource final : public ByteSource {
 public:
  CallbackSource(const ByteSourceCallbacks& callbacks, std::string name, bool* failed)
      : cb_(callbacks), name_(std::move(name)), failed_(failed) {
    if (cb_.size != nullptr) {
      const std::int64_t s = cb_.size(cb_.user);
      // A negative size from the callback means unknown, and size_ stays empty.
      if (s >= 0) size_ = static_cast<std::uint64_t>(s);
    }
  }

  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string& error) override {
    got = 0;
    if (cb_.read == nullptr) {
      error = "no read function";
      return false;
    }
    // Seeks only when the offset differs from the tracked position or after a failure left it
    // unknown; back-to-back sequential reads skip the seek callback.
    if (offset != position_ || !position_known_) {
      if (cb_.seek != nullptr) {
        if (cb_.seek(cb_.user, offset) != 0) {
          position_known_ = false;
          // A seek past the end the caller declared is the reader's doing.
          if (!size_ || offset <= *size_) note_failure();
          error = "cannot seek to byte " + std::to_string(offset);
          return false;
        }
        position_ = offset;
        position_known_ = true;
      } else if (!position_known_) {
        error = "the read position is lost after a failed read (the input cannot seek)";
        return false;
      } else if (offset < position_) {
        error = "cannot go back to byte " + std::to_string(offset) + " (the input cannot seek)";
        return false;
      } else if (!skip_to(offset, error)) {
        return false;
      } else if (position_ != offset) {
        return true;  // the input ended before `offset`
      }
    }
    auto* out = static_cast<std::uint8_t*>(dst);
    while (got < size) {
      const std::int64_t n = cb_.read(cb_.user, out + got, size - got);
      // A count above the request is treated like an error, and the position is marked unknown.
      if (n < 0 || static_cast<std::uint64_t>(n) > size - got) {
        position_known_ = false;
        note_failure();
        error = "read error at byte " + std::to_string(position_);
        return false;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
      position_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  std::optional<std::uint64_t> size() const override { return size_; }
  const std::string& name() const override { return name_; }

 private:
  // Forward-only input: reads and drops the bytes up to `offset`.
  bool skip_to(std::uint64_t offset, std::string& error) {
    // Drops at most 4096 bytes per read: skipping 10000 bytes takes reads of 4096, 4096 and 1808.
    std::uint8_t scratch[4096];
    while (position_ < offset) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, offset - position_));
      const std::int64_t n = cb_.read(cb_.user, scratch, want);
      if (n <= 0 || static_cast<std::uint64_t>(n) > want) {
        // A zero count is the end of the input, not an error.
        if (n < 0 || static_cast<std::uint64_t>(n) > want) {
          position_known_ = false;
          note_failure();
          error = "read error at byte " + std::to_string(position_);
          return false;
        }
        return true;  // the input ended before `offset`
      }
      position_ += static_cast<std::uint64_t>(n);
    }
    return true;
  }

  void note_failure() {
    // The flag is shared with the caller and may be null; it is only ever set here.
    if (failed_ != nullptr) *failed_ = true;
  }

  ByteSourceCallbacks cb_;
  std::string name_;
  bool* failed_;
  std::optional<std::uint64_t> size_;
  std::uint64_t position_ = 0;
  // Starts known at 0, so a first read at offset 0 needs neither seek nor skip.
  bool position_known_ = true;
};

// A stream read once, front to back. The bytes before keep_ are also
// written to an anonymous file (gone with the descriptor, also when the
// process is killed), so readers may go back anywhere inside them; past
// keep_ only forward reads are served.
class StreamSource final : public ByteSource {
 public:
  // spool is -1 when nothing is kept.
  StreamSource(StreamRead read, int spool, std::string name, std::uint64_t keep)
      : read_(std::move(read)), spool_(spool), name_(std::move(name)), keep_(keep) {}
  ~StreamSource() override {
    if (spool_ >= 0) ::close(spool_);
  }
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got, std::string& error) override {
    got = 0;
    auto* out = static_cast<std::uint8_t*>(dst);
    // Kept bytes first.
    while (got < size && offset + got < position_ && offset + got < keep_) {
      const std::uint64_t at = offset + got;
      const std::uint64_t kept_end = std::min(position_, keep_);
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, kept_end - at));
      const ssize_t n = ::pread(spool_, out + got, want, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      // A zero count means the spool holds less than was recorded, so it is treated as an error.
      if (n <= 0) {
        error = "cannot read back byte " + std::to_string(at) + " of " + name_ + " from its temporary copy" +
                (n < 0 ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    if (got == size) return true;
    const std::uint64_t at = offset + got;
    // Bytes already taken from the stream past keep_ were not spooled and cannot be read again.
    if (at < position_) {
      error = "cannot go back to byte " + std::to_string(at) + " of " + name_ +
              ": it has been read and only the first " + std::to_string(keep_) + " bytes are kept";
      return false;
    }
    // Forward to `at`, then straight into the caller's buffer.
    while (position_ < at && !ended_) {
      std::uint8_t scratch[4096];
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof scratch, at - position_));
      std::size_t n = 0;
      if (!pull(scratch, want, n, error)) return false;
    }
    // The stream ended before the offset: success with whatever was gathered.
    if (position_ < at) return true;  // the input ended before `offset`
    while (got < size && !ended_) {
      std::size_t n = 0;
      if (!pull(out + got, size - got, n, error)) return false;
      got += n;
    }
    return true;
  }
  std::optional<std::uint64_t> size() const override {
    // The size is known only once the end of the stream has been reached.
    if (ended_) return position_;
    return std::nullopt;
  }
  const std::string& name() const override { return name_; }
  // Can only lower keep_: after keep_at_most(4096), reads before position_ at offset 4096 or later
  // fail even if those bytes had been spooled.
  void keep_at_most(std::uint64_t offset) override { keep_ = std::min(keep_, offset); }

 private:
  // One read from the stream at position_, kept as far as keep_ reaches.
  bool pull(std::uint8_t* dst, std::size_t size, std::size_t& n, std::string& error) {
    n = 0;
    long r;
    do {
      // Cleared so that a failing read that sets no errno yields a message without strerror text.
      errno = 0;
      r = read_(dst, size);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      error = "read error at byte " + std::to_string(position_) + " of " + name_ +
              (errno != 0 ? std::string(": ") + std::strerror(errno) : std::string());
      return false;
    }
    if (r == 0) {
      // Sticky: later reads return short counts instead of calling read_ again.
      ended_ = true;
      return true;
    }
    n = static_cast<std::size_t>(r);
    if (position_ < keep_) {
      // Only the part below keep_ is spooled, at its own stream offset: with keep_ 1000, position_
      // 900 and n 300, 100 bytes are written.
      const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(n, keep_ - position_));
      if (!write_fully_at(spool_, dst, keep, position_)) {
        error = "cannot keep the start of " + name_ + " in a temporary file in " + temp_directory() + ": " +
                (errno != 0 ? std::strerror(errno) : "no room");
        return false;
      }
    }
    // Advances by the full count, spooled or not.
    position_ += n;
    return true;
  }

  StreamRead read_;
  int spool_;
  std::string name_;
  std::uint64_t keep_;
  std::uint64_t position_ = 0;  // bytes taken from the stream so far
  bool ended_ = false;
};

}  // namespace

std::unique_ptr<ByteSource> open_file_source(const std::string& path, std::string& error) {
  // Examined before the open: opening a FIFO for reading would block.
  struct stat st {};
  // A failing stat falls through to open(), which reports the error.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return nullptr;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open file";
    return nullptr;
  }
  // Checked again on the open descriptor, since the path may name another file by now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
    ::close(fd);
    error = "not a regular file";
    return nullptr;
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  try {
    // On allocation failure the descriptor is closed here, since no FileSource owns it yet.
    return std::make_unique<FileSource>(fd, path, static_cast<std::uint64_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = "out of memory";
    return nullptr;
  }
}

std::unique_ptr<ByteSource> make_callback_source(const ByteSourceCallbacks& callbacks, std::string name, bool* failed) {
  try {
    return std::make_unique<CallbackSource>(callbacks, std::move(name), failed);
  } catch (const std::bad_alloc&) {
    // Returns null without error text.
    return nullptr;
  }
}

bool read_exact_at(ByteSource& source, std::uint64_t offset, void* dst, std::size_t size, std::string& error) {
  std::size_t got = 0;
  if (!source.read_at(offset, dst, size, got, error)) return false;
  if (got != size) {
    error = "the input ends early";
    return false;
  }
  return true;
}

bool read_source_prefix(ByteSource& source, std::size_t n, std::vector<std::uint8_t>& bytes, std::string& error) {
  bytes.clear();
  // Caps n at a known size, so that a prefix of 65536 bytes from a 100-byte source allocates only
  // 100.
  if (const auto total = source.size()) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *total));
  try {
    bytes.resize(n);
  } catch (const std::bad_alloc&) {
    error = "out of memory";
    return false;
  }
  std::size_t got = 0;
  if (!source.read_at(0, bytes.data(), n, got, error)) {
    bytes.clear();
    return false;
  }
  // A short read shrinks the result and is not an error.
  bytes.resize(got);
  return true;
}

std::unique_ptr<ByteSource> open_stream_source(int fd, std::string name, std::uint64_t keep_bytes, std::string& error) {
  // EINTR from this read is retried by StreamSource::pull.
  StreamRead read = [fd](std::uint8_t* dst, std::size_t size) { return static_cast<long>(::read(fd, dst, size)); };
  return open_stream_source(std::move(read), std::move(name), keep_bytes, error);
}

std::unique_ptr<ByteSource> open_stream_source(StreamRead read, std::string name, std::uint64_t keep_bytes,
                                               std::string& error) {
  int spool = -1;
  // With keep_bytes 0 no anonymous file is opened.
  if (keep_bytes > 0) {
    spool = open_anonymous_file(error);
    if (spool < 0) return nullptr;
  }
  try {
    return std::make_unique<StreamSource>(std::move(read), spool, std::move(name), keep_bytes);
  } catch (const std::bad_alloc&) {
    if (spool >= 0) ::close(spool);
    error = "out of memory";
    return nullptr;
  }
}

std::unique_ptr<ByteSource> open_spooled_copy(ByteSource& source, std::string& error) {
  const int fd = open_anonymous_file(error);
  if (fd < 0) return nullptr;
  std::vector<std::uint8_t> buffer;
  try {
    buffer.resize(std::size_t{1} << 20);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = "out of memory";
    return nullptr;
  }
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    // Copies in 1 MiB chunks; a short non-zero read just continues at the next offset.
    if (!source.read_at(offset, buffer.data(), buffer.size(), got, error)) {
      ::close(fd);
      return nullptr;
    }
    // A zero count ends the copy, and offset is then the total size given to the FileSource.
    if (got == 0) break;
    if (!write_fully_at(fd, buffer.data(), got, offset)) {
      error = "cannot copy " + source.name() + " to a temporary file in " + temp_directory() + ": " +
              (errno != 0 ? std::strerror(errno) : "no room");
      ::close(fd);
      return nullptr;
    }
    offset += got;
  }
  try {
    // The copy keeps the source's name, but file_path() returns null for it.
    return std::make_unique<FileSource>(fd, source.name(), offset, false);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    error = "out of memory";
    return nullptr;
  }
}

}  // namespace arok
