#include "io/tool_pipe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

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
}

bool ToolPipe::start(const std::string& program, const std::vector<std::string>& args, bool pipe_stdin,
                     bool pipe_stdout, std::string& error) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  auto fail = [&](const char* text) {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1]}) close_fd(*fd);
    error = text;
    return false;
  };
  if (pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return fail("cannot create a pipe to ffmpeg");
  if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return fail("cannot create a pipe from ffmpeg");

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return fail("cannot start ffmpeg");
  if (pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  std::vector<std::string> argv_s;
  argv_s.reserve(args.size() + 1);
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("cannot start ffmpeg (is ffmpeg available in PATH?)");
  pid_ = pid;
  close_fd(in[0]);
  close_fd(out[1]);
  stdin_fd_ = in[1];
  stdout_fd_ = out[0];
  return true;
}

bool ToolPipe::write(const std::uint8_t* data, std::size_t size) {
  if (stdin_fd_ < 0) return false;
  while (size > 0) {
    const ssize_t n = ::write(stdin_fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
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

void ToolPipe::terminate() {
  const int pid = pid_.load();
  if (pid > 0) ::kill(pid, SIGTERM);
}

int ToolPipe::wait() {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t pid = pid_.load();
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace arok
