/*
 * Stages an output file under a temporary name in its target folder, then renames it onto the
 * final path in commit, and draws a one-line percentage bar when standard error is a terminal.
 * create must succeed before temp_path or commit are used, since both read the TempFile and path
 * it stores. Interrupts are held around the rename so a signal cannot arrive between the rename
 * and giving up ownership of the temporary file.
 */
#include "encode/cli/staged_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "base/interrupt.h"

namespace arok::encode_cli {

bool StagedOutput::create(const std::string& path, const std::string& input, std::string& error) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // An empty input skips this check; errors from the filesystem calls go to ec, and exists and
  // equivalent then count as false.
  if (!input.empty() && fs::exists(path, ec) && fs::equivalent(path, input, ec)) {
    error = path + " is the input; choose another output";
    return false;
  }
  if (fs::is_directory(path, ec)) {
    error = path + " is a folder";
    return false;
  }
  const fs::path parent = fs::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  std::string temp;
  if (!create_temp_file(dir, ".arok3d-encode-", ".part", temp, error)) {
    error = path + ": " + error;
    return false;
  }
  temp_ = TempFile(temp);
  path_ = path;
  return true;
}

bool StagedOutput::commit(std::string& error) {
  // The temporary file was made private; the output gets the usual mode.
  const mode_t mask = umask(0);
  umask(mask);
  if (chmod(temp_.path().c_str(), 0666 & ~mask) != 0) {
    error = path_ + ": cannot set the file's permissions";
    return false;
  }
  hold_interrupts();
  const bool ok = std::rename(temp_.path().c_str(), path_.c_str()) == 0;
  // Ownership is released only after a successful rename, so on failure the TempFile still holds
  // the temporary file.
  if (ok) temp_.release();
  release_interrupts();
  if (!ok) error = path_ + ": cannot move the finished file into place";
  return ok;
}

ProgressLine::ProgressLine(const char* stage) : stage_(stage), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressLine::~ProgressLine() {
  // A bar stopped between 0 and 99 percent still has the cursor on its line, so a newline ends it;
  // at 100, update has already written one.
  if (shown_ >= 0 && shown_ < 100) std::fputc('\n', stderr);
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
  if (!terminal_ || total == 0) return;
  // Clamped in case done passes total; done 3 of 8 gives 37, which draws seven '#' (37 / 5).
  const int percent = static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
  if (percent == shown_) return;
  shown_ = percent;
  char bar[21];
  for (int i = 0; i < 20; ++i) bar[i] = i < percent / 5 ? '#' : '.';
  bar[20] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", stage_, bar, percent);
  if (percent == 100) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void ProgressLine::finish() {
  // Only a bar already drawn is completed to 100%; when nothing was shown, nothing is printed.
  if (shown_ >= 0) update(1, 1);
}

}  // namespace arok::encode_cli
