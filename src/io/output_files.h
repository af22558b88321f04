// Files a run writes (audio, sidecar, mono tracks) appear whole or not at
// all. Each one is staged: written under a temporary name in its
// destination folder and renamed into place only when the whole run has
// succeeded. A failed or interrupted run leaves any previous file untouched.
//
// Every writer that creates an output file gets the path to write from
// stage_output(); the run driver calls commit_outputs() once everything is
// written and abort_outputs() on every failure path.
#pragma once

#include <string>

namespace arok {

// Reserves the file to write for `final_path` and returns it in
// `write_path`. Staging the same final path twice in one run is an error.
[[nodiscard]] bool stage_output(const std::string& final_path, std::string& write_path,
                                std::string& error);

// Moves every staged file into place, in staging order.
[[nodiscard]] bool commit_outputs(std::string& error);

// Removes every staged file not yet committed.
void abort_outputs();

}  // namespace arok
