#include "io/tool_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "io/temp_file.h"
#include "io/tool_bridge.h"

namespace arok {

namespace {

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace

ToolPipe::~ToolPipe() {
  if (pid_ > 0) terminate();
  wait();
  close_fd(stderr_fd_);
}

bool ToolPipe::start(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin,
                     bool pipe_stdout, std::string& error) {
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  auto fail = [&](const std::string& text) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    error = text;
    return false;
  };
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return fail("cannot create a pipe to " + program);
  if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return fail("cannot create a pipe from " + program);

  // The tool's messages go to a file without a name, so that nothing is
  // left behind whatever happens to us.
  close_fd(stderr_fd_);
  stderr_fd_ = ::open(temp_directory().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);

  // The child is started like every other tool of ours: its own process
  // group, killed with us, known to the interrupt handler.
  int slot = -1;
  const int pid =
      start_child(program, args, pipe_stdout ? out[1] : output_fd_, stderr_fd_, slot, pipe_stdin ? in[0] : -1);
  if (pid < 0) {
    const int e = errno;
    return fail(e == ENOENT ? "cannot start " + program + " (is " + program + " available in PATH?)"
                            : "cannot start " + program + ": " + std::strerror(e));
  }
  pid_ = pid;
  slot_ = slot;
  close_fd(in[0]);
  close_fd(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  return true;
}

bool ToolPipe::write(const std::uint8_t* data, std::size_t size) {
  if (stdin_fd_ < 0) return false;
  // A tool that stopped reading must fail this write, not end the run: the
  // SIGPIPE such a write raises is blocked on this thread and taken back
  // before the mask is restored. A SIGPIPE from anywhere else still stops
  // the run through the interrupt handler.
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  bool ok = true;
  bool broken = false;
  while (size > 0) {
    const ssize_t n = ::write(stdin_fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (broken && !sigismember(&old, SIGPIPE)) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return ok;
}

long ToolPipe::read(std::uint8_t* data, std::size_t size) {
  if (stdout_fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(stdout_fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

void ToolPipe::close_stdin() { close_fd(stdin_fd_); }

std::string ToolPipe::last_error_line() const {
  if (stderr_fd_ < 0) return {};
  const off_t end = ::lseek(stderr_fd_, 0, SEEK_END);
  if (end <= 0) return {};
  constexpr off_t kTail = 4096;
  const off_t from = end > kTail ? end - kTail : 0;
  std::string text(static_cast<std::size_t>(end - from), '\0');
  const ssize_t n = ::pread(stderr_fd_, text.data(), text.size(), from);
  if (n <= 0) return {};
  text.resize(static_cast<std::size_t>(n));
  return arok::last_error_line(text);
}

void ToolPipe::terminate() {
  const int pid = pid_.load();
  // The whole group: whatever the tool started goes with it.
  if (pid > 0) ::kill(-pid, SIGTERM);
}

int ToolPipe::wait() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ <= 0) return -1;
  const int code = finish_child(pid_.load(), slot_);
  pid_ = -1;
  slot_ = -1;
  return code;
}

}  // namespace arok
