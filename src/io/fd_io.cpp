#include "io/fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace arok {

namespace {

// Repeats `call` (pread or pwrite) until all `size` bytes at `offset` have
// moved, through short counts and interrupted calls. False with errno set,
// or 0 when the call moved nothing without a cause (end of file, no room).
template <typename Byte, typename Call>
bool move_fully_at(Call call, int fd, Byte* p, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = call(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool read_fully_at(int fd, void* data, std::size_t size, std::uint64_t offset) {
  return move_fully_at(::pread, fd, static_cast<std::uint8_t*>(data), size, offset);
}

bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
  return move_fully_at(::pwrite, fd, static_cast<const std::uint8_t*>(data), size, offset);
}

}  // namespace arok
