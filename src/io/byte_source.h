// Where input bytes come from: a file, the caller's callbacks, or standard
// input. Every reader of user input (the PCM readers, the carrier decoder,
// the MP4 reader and its probe) reads through one of these, so that a file,
// a library caller's stream and a pipe take the same decode path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arok {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `size` bytes at `offset` into `dst`; `got` < size only at the end
  // of the input. False on a read error (or an offset the source can no
  // longer reach), with `error` set.
  [[nodiscard]] virtual bool read_at(std::uint64_t offset, void* dst, std::size_t size, std::size_t& got,
                                     std::string& error) = 0;
  // Length in bytes when known.
  virtual std::optional<std::uint64_t> size() const = 0;
  // For messages: the path, "standard input", or the caller's name.
  virtual const std::string& name() const = 0;
  // The path of a local regular file behind the source, for the tools that
  // can read the file themselves; null for streams.
  virtual const std::string* file_path() const { return nullptr; }
  // The reader will not go back to bytes at or after `offset`: a stream
  // that keeps what it has read for going back keeps no more than that.
  virtual void keep_at_most(std::uint64_t /*offset*/) {}
  // After a failed read: true when the failure is a defect of the input
  // (a converter refused its bytes), not of the system reading it.
  virtual bool failed_on_input_defect() const { return false; }
};

// Opens a regular file (a pipe or device would block or yield its bytes only
// once: those are refused with "not a regular file"). Null with `error` set
// when it cannot be opened.
[[nodiscard]] std::unique_ptr<ByteSource> open_file_source(const std::string& path, std::string& error);

struct ByteSourceCallbacks {
  std::int64_t (*read)(void* user, void* buffer, std::size_t size);  // bytes read, 0 at end, -1 error
  int (*seek)(void* user, std::uint64_t offset);                     // 0 ok, -1 error
  std::int64_t (*size)(void* user);                                  // -1 unknown
  void* user;
};

// A source over the caller's read/seek/size functions. `seek` and `size` may
// be null: the source then reads forward only and its length is unknown.
// `failed`, when given, is set once the caller's read or seek fails (and
// never cleared), so that a caller can tell a failing input from a bad one
// whatever the readers above made of the failure; it must outlive the source.
std::unique_ptr<ByteSource> make_callback_source(const ByteSourceCallbacks& callbacks, std::string name,
                                                 bool* failed = nullptr);

// Reads a stream (a pipe, a terminal, a socket) from `fd`, keeping what it
// has read in an anonymous temporary file only as far as readers may still
// go back: bytes before `keep_bytes` stay readable any number of times,
// bytes after it are read once, forward only. A read behind what is kept
// fails with a message rather than returning wrong data. The disk used is
// bounded by `keep_bytes`, not by the input. `fd` is not closed.
[[nodiscard]] std::unique_ptr<ByteSource> open_stream_source(int fd, std::string name, std::uint64_t keep_bytes,
                                                             std::string& error);

// Where a stream's bytes come from: as read(2) on a descriptor, the count,
// 0 at the end, -1 with errno set on an error.
using StreamRead = std::function<long(std::uint8_t* dst, std::size_t size)>;

// As above, over `read` (a child's output, say) instead of a descriptor.
[[nodiscard]] std::unique_ptr<ByteSource> open_stream_source(StreamRead read, std::string name,
                                                             std::uint64_t keep_bytes, std::string& error);

// Copies everything `source` holds from byte 0 to its end into an anonymous
// temporary file and returns a source over that copy, of known length and
// with the original's name. For inputs read out of order (an MP4's boxes) or
// whose length must be known before they are read. Null with `error` set.
[[nodiscard]] std::unique_ptr<ByteSource> open_spooled_copy(ByteSource& source, std::string& error);

// The name standard input goes by in messages.
inline constexpr const char* kStandardInputName = "standard input";

// Reads exactly `size` bytes at `offset`; false with `error` set on a read
// error or when the input ends first ("the input ends early").
[[nodiscard]] bool read_exact_at(ByteSource& source, std::uint64_t offset, void* dst, std::size_t size,
                                 std::string& error);

// Reads up to n bytes from the start of the source (fewer when it is shorter).
[[nodiscard]] bool read_source_prefix(ByteSource& source, std::size_t n, std::vector<std::uint8_t>& bytes,
                                      std::string& error);

}  // namespace arok
