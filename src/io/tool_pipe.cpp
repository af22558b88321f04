#include "io/tool_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <algorithm>

#include "io/child_process.h"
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

void set_nonblocking(int fd) {
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Waits until `fd` is ready for `events` or `cancel` is readable: false for
// the latter (or a failed poll).
bool wait_ready(int fd, short events, int cancel) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {cancel, POLLIN, 0}};
    const int n = ::poll(p, cancel >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (cancel >= 0 && p[1].revents != 0) return false;
    if (p[0].revents != 0) return true;
  }
}

}  // namespace

ToolPipe::~ToolPipe() {
  if (pid_ > 0) terminate();
  wait();
  close_fd(stderr_fd_);
  close_fd(cancel_fd_);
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
  close_fd(cancel_fd_);
  terminated_ = false;
  cancel_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel_fd_ < 0) return fail("cannot start " + program + ": " + std::strerror(errno));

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
  // Our ends wait in poll(), beside the descriptor terminate() wakes.
  set_nonblocking(stdin_fd_);
  set_nonblocking(stdout_fd_);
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
    if (terminated_.load()) {
      ok = false;
      break;
    }
    const ssize_t n = ::write(stdin_fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && wait_ready(stdin_fd_, POLLOUT, cancel_fd_)) continue;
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
    if (terminated_.load()) return -1;
    const ssize_t n = ::read(stdout_fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!wait_ready(stdout_fd_, POLLIN, cancel_fd_)) return -1;
      continue;
    }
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
  terminated_ = true;
  if (cancel_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(cancel_fd_, &one, sizeof one);
  }
  const int pid = pid_.load();
  // The whole group: whatever the tool started goes with it. The child is
  // not reaped before wait(), so its pid cannot be taken by another
  // process meanwhile.
  if (pid > 0) ::kill(-pid, SIGKILL);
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

SourceFeeder::SourceFeeder(ByteSource& source, ToolPipe& pipe, std::uint64_t limit)
    : source_(source), pipe_(pipe), limit_(limit), thread_([this] { run(); }) {}

void SourceFeeder::run() {
  try {
    std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
    for (std::uint64_t offset = 0; offset < limit_;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit_ - offset));
      std::size_t got = 0;
      std::string error;
      if (!source_.read_at(offset, buffer.data(), want, got, error)) {
        read_error_ = error.empty() ? "read error" : error;
        break;
      }
      // A child that stops reading (it has seen enough, or failed) ends
      // the feed; its exit code tells which.
      if (got == 0 || !pipe_.write(buffer.data(), got)) break;
      offset += got;
    }
  } catch (const std::bad_alloc&) {
    read_error_ = "out of memory";
  }
  pipe_.close_stdin();
}

}  // namespace arok
