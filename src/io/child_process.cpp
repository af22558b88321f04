#include "io/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/interrupt.h"

extern char** environ;

namespace arok {

namespace {

constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The program's full path from PATH (or as given when it names a folder),
// found here rather than in the child, which may only make system calls.
bool find_program(const std::string& program, std::string& path) {
  if (program.find('/') != std::string::npos) {
    path = program;
    return true;
  }
  const char* env = std::getenv("PATH");
  const std::string search = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry is the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      path = candidate;
      return true;
    }
    if (colon == std::string::npos) return false;
    start = colon + 1;
  }
}

// Closes every descriptor from 3 up, in the child. close_range does it in
// one call; a kernel without it gets the loop up to the descriptor limit.
void close_from_3() {
  if (::close_range(3, ~0U, 0) == 0) return;
  rlimit lim{};
  int top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < 65536u)
    top = static_cast<int>(lim.rlim_cur);
  for (int fd = 3; fd < top; ++fd) ::close(fd);
}

// One request to the starter thread: plain values only, filled by the
// asking thread and answered by the starter.
struct StartRequest {
  const char* path = nullptr;
  char* const* argv = nullptr;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  sigset_t mask{};  // the asking thread's signal mask, the child's own
  pid_t pid = -1;
  int error = 0;  // errno of a failed vfork or exec
};

// The child side, kept apart so that nothing but plain values lives in the
// frame the child shares with us until it execs; it only makes system calls.
[[gnu::noinline]] void vfork_exec(StartRequest& r) {
  volatile int exec_errno = 0;
  const pid_t parent = ::getpid();
  const pid_t pid = ::vfork();
  if (pid == 0) {
    for (int s : kInterruptSignals) ::signal(s, SIG_DFL);
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // We died before the request took effect: nobody would kill the child.
    if (::getppid() != parent) ::_exit(127);
    // The standard descriptors are placed first; a source that is itself
    // one of 0..2 is taken as it is.
    if (r.in_fd != 0) ::dup2(r.in_fd, 0);
    if (r.out_fd >= 0 && r.out_fd != 1) ::dup2(r.out_fd, 1);
    if (r.err_fd >= 0 && r.err_fd != 2) ::dup2(r.err_fd, 2);
    close_from_3();
    ::sigprocmask(SIG_SETMASK, &r.mask, nullptr);
    ::execve(r.path, r.argv, environ);
    exec_errno = errno;
    ::_exit(127);
  }
  r.pid = pid;
  r.error = pid < 0 ? errno : exec_errno;
}

// The thread every child is started from. It blocks every signal (the
// handlers run on the other threads), is never joined and ends only with
// the process. After a fork() of the host process the new process has no
// such thread, and starts its own.
class Starter {
 public:
  static Starter& get() {
    // Never destroyed: a child may still be started while static objects
    // are torn down at exit.
    static Starter* starter = new Starter;
    std::lock_guard<std::mutex> lock(starter->mutex_);
    if (starter->owner_ != ::getpid()) starter->launch();
    return *starter;
  }

  // Runs `r` on the starter thread; false when the thread could not be
  // started (r.error then says why).
  bool run(StartRequest& r) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!running_) {
      r.error = EAGAIN;
      return false;
    }
    // One request at a time: each waits for the one before to be answered.
    idle_.wait(lock, [this] { return pending_ == nullptr; });
    pending_ = &r;
    done_ = false;
    work_.notify_one();
    answered_.wait(lock, [this] { return done_; });
    pending_ = nullptr;
    idle_.notify_one();
    return true;
  }

 private:
  void launch() {
    owner_ = ::getpid();
    pending_ = nullptr;
    done_ = false;
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return pending_ != nullptr && !done_; });
      vfork_exec(*pending_);
      done_ = true;
      answered_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_, answered_, idle_;
  StartRequest* pending_ = nullptr;
  bool done_ = false;
  bool running_ = false;
  pid_t owner_ = -1;
};

}  // namespace

pid_t start_child(const std::string& program, const std::vector<std::string>& args, int out_fd, int err_fd, int& slot,
                  int in_fd) {
  slot = -1;
  std::string path;
  if (!find_program(program, path)) {
    errno = ENOENT;
    return -1;
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const int null_fd = in_fd >= 0 ? -1 : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in_fd < 0 && null_fd < 0) return -1;

  StartRequest r;
  r.path = path.c_str();
  r.argv = argv.data();
  r.in_fd = in_fd >= 0 ? in_fd : null_fd;
  r.out_fd = out_fd;
  r.err_fd = err_fd;
  // No interrupt may come between the start and the child's entry in the
  // handler's table: it would leave the child unkilled.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &r.mask);
  Starter::get().run(r);
  pid_t started = r.pid;
  if (r.pid > 0 && r.error != 0) {
    // The child could not exec: reap it now, it never ran the program.
    while (::waitpid(r.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    started = -1;
  }
  if (started > 0) slot = track_child(started);
  ::pthread_sigmask(SIG_SETMASK, &r.mask, nullptr);
  if (null_fd >= 0) ::close(null_fd);
  errno = r.error;
  return started;
}

int finish_child(pid_t pid, int slot) {
  int status = 0;
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  untrack_child(slot);
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace arok
