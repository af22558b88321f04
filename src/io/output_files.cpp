#include "io/output_files.h"

namespace arok {

// Placeholder until staging lands: files are written at their final path.
bool stage_output(const std::string& final_path, std::string& write_path, std::string&) {
  write_path = final_path;
  return true;
}

bool commit_outputs(std::string&) { return true; }

void abort_outputs() {}

}  // namespace arok
