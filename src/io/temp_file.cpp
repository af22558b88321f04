/*
 * Finds the temporary folder from the environment, makes names unlikely to collide, and creates
 * files exclusively so that an existing name is never opened. create_temp_file opens the folder,
 * lets create_temp_file_at make the file there, then closes both descriptors and returns only the
 * path. TempFile registers its path with the interrupt tracking while it owns it and unlinks the
 * file on reset. open_anonymous_file prefers an unnamed O_TMPFILE file and otherwise creates a
 * named file and unlinks it right after reopening it.
 */
#include "io/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/interrupt.h"

namespace arok {

std::string temp_directory() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // A set but empty variable is skipped: TEMP="" with TMP="/x" gives "/x".
    if (v != nullptr && *v != '\0') return v;
  }
  return "/tmp";
}

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 rng = [] {
    std::random_device rd;
    return std::mt19937_64((static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ static_cast<std::uint64_t>(getpid()));
  }();
  const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
  std::string name(prefix);
  name += std::to_string(ticks);
  name += '_';
  name += std::to_string((rng() >> 1) ^ counter.fetch_add(1));
  name.append(suffix);
  return name;
}

std::string temp_directory_variable() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR"}) {
    const char* v = std::getenv(var);
    // Must check the same variables in the same order as temp_directory, so that the name it
    // returns matches the folder that was used.
    if (v != nullptr && *v != '\0') return var;
  }
  return "TMPDIR";
}

bool create_temp_file_at(int dir_fd, std::string_view dir, std::string_view prefix, std::string_view suffix,
                         std::string& name, int& fd, std::string& error) {
  fd = -1;
  // Only a name collision (EEXIST) retries. Any other error fails at once, and after 100
  // collisions the error text has no errno part.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = unique_temp_name(prefix, suffix);
    // O_EXCL with O_NOFOLLOW makes an existing file or symlink fail instead of being opened.
    const int created = ::openat(dir_fd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (created >= 0) {
      fd = created;
      name = std::move(candidate);
      return true;
    }
    if (errno != EEXIST) {
      error = "cannot create temporary file in " + std::string(dir) + ": " + std::strerror(errno);
      return false;
    }
  }
  error = "cannot create temporary file in " + std::string(dir);
  return false;
}

bool create_temp_file(std::string_view dir, std::string_view prefix, std::string_view suffix, std::string& path,
                      std::string& error) {
  std::string base(dir);
  // An empty dir means the current folder, but messages still quote dir as given.
  if (base.empty()) base = ".";
  const int dir_fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    error = "cannot create temporary file in " + std::string(dir) + ": " + std::strerror(errno);
    return false;
  }
  std::string name;
  int fd = -1;
  const bool ok = create_temp_file_at(dir_fd, dir, prefix, suffix, name, fd, error);
  ::close(dir_fd);
  if (!ok) return false;
  ::close(fd);
  // "/tmp" with "a.tmp" gives "/tmp/a.tmp"; an empty dir gives "./a.tmp".
  if (base.back() != '/') base.push_back('/');
  path = base + name;
  return true;
}

TempFile::TempFile(std::string path) : path_(std::move(path)) {
  if (!path_.empty()) slot_ = track_file(path_.c_str());
}

void TempFile::reset() {
  if (!path_.empty()) {
    // Removed before it is forgotten, so an interrupt in between still finds it.
    ::unlink(path_.c_str());
    path_.clear();
  }
  // Runs even when nothing is tracked, with slot_ at -1.
  untrack_file(slot_);
  slot_ = -1;
}

std::string TempFile::release() {
  std::string p = std::move(path_);
  path_.clear();
  untrack_file(slot_);
  slot_ = -1;
  return p;
}

int open_anonymous_file(std::string& error) {
  const std::string dir = temp_directory();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Only these codes fall back to a named file; any other error fails.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = "cannot create temporary file in " + dir + ": " + std::strerror(errno);
    return -1;
  }
  std::string path;
  if (!create_temp_file(dir, "koro3d_decode_input_", ".tmp", path, error)) return -1;
  fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Saved before unlink, which may overwrite errno.
  const int err = errno;
  ::unlink(path.c_str());
  if (fd < 0) error = "cannot create temporary file in " + dir + ": " + std::strerror(err);
  return fd;
}

}  // namespace arok
