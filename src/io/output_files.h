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
#include <vector>

namespace arok {

// Reserves the file to write for `final_path` and returns it in
// `write_path`. Staging the same final path twice in one run is an error.
// A final path that is a symbolic link is written where the link points;
// the link itself stays.
[[nodiscard]] bool stage_output(const std::string& final_path, std::string& write_path, std::string& error);

// Marks a file the run reads: stage_output() refuses any output that is
// the same file (also through links).
void protect_input(const std::string& path);

// The checks stage_output() makes before it creates anything: the folder
// exists and the path is not a folder. For refusing a run before its work.
[[nodiscard]] bool check_output_place(const std::string& final_path, std::string& error);

// Moves every staged file into place, in staging order.
[[nodiscard]] bool commit_outputs(std::string& error);

// Removes every staged file not yet committed.
void abort_outputs();

// Where writing `path` lands: symbolic links of the last component are
// followed (relative targets are taken from the link's folder).
std::string resolve_write_target(const std::string& path);

// One file a run reads or writes, with its role for messages ("input",
// "output", "channel map XML", "mono track").
struct RunFile {
  std::string role;
  std::string path;
};

// Refuses a set of run files of which two are one file: the same device and
// inode (hard links, symbolic links), or the same place once links are
// followed for files that do not exist yet. Empty paths are skipped.
// Message: "<role> <path> is the same file as <role> <path>".
[[nodiscard]] bool check_distinct_files(const std::vector<RunFile>& files, std::string& error);

}  // namespace arok
