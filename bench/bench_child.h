// Running a program as a child of a benchmark: wall time, CPU time and the
// child's own peak resident memory, shared by the benchmarks that compare
// whole runs with a peer.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace arok::bench {

struct ChildResult {
  bool ok = false;
  double seconds = 0;
  double cpu_seconds = 0;  // user + system time of the child
  long peak_rss_kb = 0;
};

// Runs argv with stdin from /dev/null and stdout/stderr discarded; waits with
// wait4 for the child's own resource usage. A plain fork (not vfork or
// posix_spawn): the kernel carries the peak RSS of the address space a
// process leaves at exec into its maxrss, and a vfork child would leave the
// parent's, peak included.
inline ChildResult run_child(const std::vector<std::string>& argv) {
  ChildResult r;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) return r;
  if (pid == 0) {
    const int null_in = open("/dev/null", O_RDONLY);
    const int null_out = open("/dev/null", O_WRONLY);
    if (null_in < 0 || null_out < 0) _exit(127);
    dup2(null_in, 0);
    dup2(null_out, 1);
    dup2(null_out, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_rss_kb = usage.ru_maxrss;
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

}  // namespace arok::bench
