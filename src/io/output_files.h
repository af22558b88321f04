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

// Marks a path the user named on the command line (-o, --xml). Only such a
// path may be written through a symbolic link (to a regular file) or onto a
// device or pipe; a name the run makes itself (a default output, a sidecar,
// a mono track) that already exists as anything but a regular file is
// refused, so that nobody who can write into the folder redirects it.
void name_output(const std::string& path);

// Reserves the file to write for `final_path` and returns it in
// `write_path`. Staging the same final path twice in one run is an error.
// A named final path that is a symbolic link to a regular file is written
// where the link points; the link itself stays. A named device or pipe is
// written directly (its write path is itself).
//
// The staged file is created in the destination folder and kept open: it is
// only ever used through that descriptor (output_descriptor()), and moved
// into place relative to the folder held open since, so that nobody who can
// swap names in the folder gets the run to write, change or move anything
// else.
[[nodiscard]] bool stage_output(const std::string& final_path, std::string& write_path, std::string& error);

// A descriptor for writing `write_path`, which the caller owns and closes:
// for a staged file one on the file stage_output() created (emptied first
// when `fresh`), for a direct output the device or pipe opened for writing,
// and for any other path the file created or emptied as usual. -1 with
// errno on failure.
int output_descriptor(const std::string& write_path, bool fresh);

// Whether `path` exists and is not a regular file once links are followed
// (a device or pipe): such an output gets nothing written beside it.
bool is_device_output(const std::string& path);

// Marks a file the run reads: stage_output() refuses any output that is
// the same file (also through links).
void protect_input(const std::string& path);

// The checks stage_output() makes before it creates anything: the folder
// exists, the path is not a folder, and a path the user did not name is not
// a link, device, pipe or socket. For refusing a run before its work.
[[nodiscard]] bool check_output_place(const std::string& final_path, std::string& error);

// Moves every staged file into place, in staging order. Each destination
// folder is locked (flock) meanwhile: runs into the same files commit one
// after the other, so the files in place always come from one run. A run
// waits up to a minute for another's commit, then gives up with a message.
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
