// An external program (ffmpeg) run as a child with pipes to its standard
// input and/or output, so that PCM can stream through it instead of going
// through whole temporary files. Started with an argument vector, never a
// shell; its standard error is kept so that a failure can be reported with
// the tool's own reason. Every pipe end is close-on-exec, so one child never holds another
// child's input open.
//
// The object is the child's one owner. Reading and writing may happen on
// other threads; terminate() may be called from any thread and wakes every
// read() and write() blocked on the child at once (they fail), whatever the
// child is doing, and kills it. So the order on every way out is:
// terminate() (or close_stdin() and reading to the end when the child is
// to finish), then join the threads that read or write, then wait(), which
// closes our ends and reaps the child. No join can then wait on a child
// that waits on us.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "io/byte_source.h"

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
  // end, -1 on an error or after terminate().
  long read(std::uint8_t* data, std::size_t size);
  // Signals the end of the input.
  void close_stdin();
  // Closes the pipes, waits for the child and returns its exit code (-1 when
  // it was never started or ended by a signal). No other thread may be in
  // read() or write() any more.
  int wait();
  // Kills the child with its process group (SIGKILL: a tool blocked reading
  // its input would sit out a SIGTERM) and makes every read() and write(),
  // those blocked now and those to come, fail at once; wait() reaps it.
  // Safe to call from any thread, any number of times.
  void terminate();
  bool terminated() const { return terminated_.load(); }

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
  int cancel_fd_ = -1;  // eventfd, readable once terminate() was called
  std::atomic<bool> terminated_{false};
  int output_fd_ = -1;  // output_to()
};

// Feeds `source` from byte 0 (up to `limit` bytes) into the child's
// standard input on a thread of its own, so that the caller can read the
// child's output meanwhile, then closes that input. A read error is kept:
// the child then saw a truncated input, and whatever it made of it must not
// be taken. The feed ends early when the child stops reading or the pipe is
// terminated; join() waits for the thread (never for the child).
class SourceFeeder {
 public:
  SourceFeeder(ByteSource& source, ToolPipe& pipe, std::uint64_t limit);
  ~SourceFeeder() { join(); }
  SourceFeeder(const SourceFeeder&) = delete;
  SourceFeeder& operator=(const SourceFeeder&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // Empty when every byte up to the end (or the limit) was read.
  const std::string& read_error() const { return read_error_; }

 private:
  void run();

  ByteSource& source_;
  ToolPipe& pipe_;
  std::uint64_t limit_;
  std::string read_error_;
  std::thread thread_;
};

}  // namespace arok
