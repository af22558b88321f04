// Exclusively created temporary files that are always removed, also when the
// run is interrupted (each live TempFile is known to the interrupt handler).
#pragma once

#include <string>
#include <string_view>

namespace arok {

// The temporary directory: TEMP, TMP, TMPDIR (first set and non-empty), else /tmp.
std::string temp_directory();
// The variable temp_directory() took its folder from ("TEMP", "TMP" or
// "TMPDIR"), for hints; "TMPDIR" when none is set.
std::string temp_directory_variable();

// Creates a new empty file dir/<prefix><unique><suffix> with O_CREAT|O_EXCL
// (mode 0600), retrying with another name on collision. Returns false with
// an error text when no file could be created.
[[nodiscard]] bool create_temp_file(std::string_view dir, std::string_view prefix, std::string_view suffix,
                                    std::string& path, std::string& error);

// An anonymous file (read and write, close-on-exec) in the temporary
// directory: O_TMPFILE, so that it has no name at any time, or where the
// file system lacks that a new file whose name is removed as soon as it is
// open. Either way nothing is left when the process dies, however it dies.
// -1 with `error` set (naming the folder) when none can be made.
[[nodiscard]] int open_anonymous_file(std::string& error);

// <prefix><unique><suffix>: a name no other file in a folder is likely to
// have (the clock, a random number and a counter of this process).
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

// The same, in the folder open as `dir_fd` (`dir` names it in messages):
// returns the new file's name within that folder and the descriptor it was
// created with (read-write, close-on-exec), which the caller owns.
[[nodiscard]] bool create_temp_file_at(int dir_fd, std::string_view dir, std::string_view prefix,
                                       std::string_view suffix, std::string& name, int& fd, std::string& error);

// Owns a temporary file path and deletes the file when reset or destroyed.
class TempFile {
 public:
  TempFile() = default;
  explicit TempFile(std::string path);
  ~TempFile() { reset(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), slot_(o.slot_) {
    o.path_.clear();
    o.slot_ = -1;
  }
  TempFile& operator=(TempFile&& o) noexcept {
    if (this != &o) {
      reset();
      path_ = std::move(o.path_);
      slot_ = o.slot_;
      o.path_.clear();
      o.slot_ = -1;
    }
    return *this;
  }

  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Deletes the file (if any) and forgets it.
  void reset();
  // Forgets the file without deleting it; returns its path.
  std::string release();

 private:
  std::string path_;
  int slot_ = -1;  // interrupt-handler slot
};

}  // namespace arok
