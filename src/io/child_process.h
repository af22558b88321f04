// Starting and reaping the external programs we run (ffmpeg, ffprobe).
//
// Every child is started by one long-lived thread of ours, whatever thread
// asks for it: the kernel's parent-death signal follows the thread that
// forked, so a child started by a short-lived thread (a library caller's
// loader thread) would be killed when that thread ends, long before we are
// done with it. The starter thread lives as long as the process, so the
// signal fires exactly when the process dies.
//
// A child holds only its three standard descriptors: everything else is
// closed in the child before it runs the program, so that it can neither
// keep one of our pipes open (and so stall the thread reading it) nor reach
// a file the host process opened.
#pragma once

#include <string>
#include <vector>

namespace arok {

// Starts `program` (found in PATH) with stdin from `in_fd` (/dev/null when
// < 0) and stdout/stderr on `out_fd` and `err_fd` (inherited when < 0). The
// child leads its own process group, is killed by the kernel when this
// process dies (even by SIGKILL), and is known to the interrupt handler
// until finish_child(). Returns the pid, or -1 with errno set.
int start_child(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd, int& slot,
                int in_fd = -1);
// Waits for a child from start_child(); its exit code, or -1 when it ended
// by a signal.
int finish_child(int pid, int slot);

}  // namespace arok
