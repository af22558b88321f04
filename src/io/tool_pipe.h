// An external program (ffmpeg) run as a child with pipes to its standard
// input and/or output, so that PCM can stream through it instead of going
// through whole temporary files. Started with an argument vector, never a
// shell; its standard error is kept so that a failure can be reported with
// the tool's own reason. Every pipe end is close-on-exec, so one child never holds another
// child's input open.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace arok {

class ToolPipe {
 public:
  ToolPipe() = default;
  // A child still running is stopped (SIGTERM) and reaped.
  ~ToolPipe();
  ToolPipe(const ToolPipe&) = delete;
  ToolPipe& operator=(const ToolPipe&) = delete;

  // Starts `program` (searched in PATH). Without a pipe, stdin is /dev/null
  // and stdout is inherited. Writing into a pipe whose reader has gone fails
  // instead of ending the process.
  [[nodiscard]] bool start(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin,
                           bool pipe_stdout, std::string& error);

  // Before start, without an output pipe: the child's standard output is
  // this descriptor (still owned by the caller) instead of ours.
  void output_to(int fd) { output_fd_ = fd; }

  // Writes all bytes to the child's stdin; false when the child stopped
  // reading (it exited or failed).
  [[nodiscard]] bool write(const std::uint8_t* data, std::size_t size);
  // Reads up to `size` bytes from the child's stdout: the count, 0 at its
  // end, -1 on an error.
  long read(std::uint8_t* data, std::size_t size);
  // Signals the end of the input.
  void close_stdin();
  // Closes the pipes, waits for the child and returns its exit code (-1 when
  // it was never started or ended by a signal).
  int wait();
  // Stops the child (SIGTERM) without waiting for it; wait() reaps it. Safe
  // to call from another thread while this one is blocked in write().
  void terminate();

  bool running() const { return pid_ > 0; }

  // The last non-empty line the tool wrote to its standard error (kept in
  // an anonymous file while it runs); empty when it wrote none.
  std::string last_error_line() const;

 private:
  std::atomic<int> pid_{-1};
  int slot_ = -1;  // in the interrupt handler's table of children
  int stdin_fd_ = -1;
  int stderr_fd_ = -1;  // anonymous file collecting the tool's messages
  int stdout_fd_ = -1;
  int output_fd_ = -1;  // output_to()
};

}  // namespace arok
