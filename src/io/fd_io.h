// Whole reads and writes at an offset of a descriptor. A regular file may
// still answer pread/pwrite with fewer bytes than asked (a signal, a full
// disk), so every caller that needs all of them loops; this is that loop.
#pragma once

#include <cstddef>
#include <cstdint>

namespace arok {

// False when the bytes could not all be read: errno says why, 0 for an end
// of file before `size` bytes.
[[nodiscard]] bool read_fully_at(int fd, void* data, std::size_t size, std::uint64_t offset);
// False when the bytes could not all be written: errno says why, 0 when the
// system took no byte without naming a cause.
[[nodiscard]] bool write_fully_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

}  // namespace arok
