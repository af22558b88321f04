// Outputs of arok3d-encode: written under a temporary name beside the final
// one and moved into place only when whole, so that a failed or
// interrupted run leaves neither a partial file nor a temporary one; and a
// plain progress line for long inputs.
#pragma once

#include <cstdint>
#include <string>

#include "io/temp_file.h"

namespace arok::encode_cli {

class StagedOutput {
 public:
  // Refuses an output that names the input (the input is never written over)
  // and creates the temporary file in the output's folder.
  [[nodiscard]] bool create(const std::string& path, const std::string& input, std::string& error);
  const std::string& temp_path() const { return temp_.path(); }
  // Renames the temporary file to the output path.
  [[nodiscard]] bool commit(std::string& error);

 private:
  TempFile temp_;
  std::string path_;
};

// "<stage> [#####.....]  42%" on standard error, redrawn in place when the
// percentage changes; only when standard error is a terminal.
class ProgressLine {
 public:
  explicit ProgressLine(const char* stage);
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void update(std::uint64_t done, std::uint64_t total);
  void finish();

 private:
  const char* stage_;
  bool terminal_;
  int shown_ = -1;
};

}  // namespace arok::encode_cli
