#include "base/interrupt.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace arok {

namespace {

// Slot states. Only a FREE slot is taken by ordinary code, and only a LIVE
// slot is taken by the handler (LIVE -> BUSY), so the handler never reads a
// path that ordinary code is rewriting, and ordinary code never reuses a
// slot the handler is working on.
constexpr int kFree = 0;
constexpr int kBusy = 1;
constexpr int kLive = 2;

// A run holds a handful of files at once (audio, sidecar, one mono track per
// channel, a few intermediates); the tables are generous for that.
constexpr int kFileSlots = 128;
constexpr int kPathBytes = 4096;
constexpr int kChildSlots = 16;

struct FileSlot {
  std::atomic<int> state{kFree};
  char path[kPathBytes];
};

struct ChildSlot {
  std::atomic<int> state{kFree};
  std::atomic<int> pid{0};
};

FileSlot g_files[kFileSlots];
ChildSlot g_children[kChildSlots];

char g_line[256];
std::atomic<int> g_line_length{0};

std::atomic<bool> g_holding{false};
std::atomic<int> g_pending{0};
std::atomic<bool> g_exiting{false};

static_assert(std::atomic<int>::is_always_lock_free, "signal handler needs lock-free atomics");
static_assert(std::atomic<bool>::is_always_lock_free, "signal handler needs lock-free atomics");

// Every signal whose default action ends the process and that a user, a
// shell or a resource limit sends to stop a run; each one leaves nothing
// behind. (SIGKILL cannot be caught: what it would leave is kept nameless
// where it can be.)
constexpr int kSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGPIPE, SIGQUIT,  SIGUSR1,
                            SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM};
// Of these, one that whoever started us set to be ignored stays ignored: a
// SIGXFSZ ignored makes a write past the file-size limit fail (and be
// reported as such) instead of stopping the run.
constexpr int kSignalsKeptIgnored[] = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGVTALRM};

[[noreturn]] void finish_interrupt(int sig) {
  // A second signal (on this or another thread) while the first is being
  // handled waits here for the exit.
  if (g_exiting.exchange(true)) {
    for (;;) ::pause();
  }
  interrupt_cleanup();
  const int n = g_line_length.load();
  if (n > 0) {
    const ssize_t ignored = ::write(2, g_line, static_cast<std::size_t>(n));
    (void)ignored;
  }
  ::_exit(128 + sig);
}

void on_signal(int sig) {
  if (g_holding.load()) {
    int expected = 0;
    g_pending.compare_exchange_strong(expected, sig);
    return;
  }
  finish_interrupt(sig);
}

}  // namespace

int track_file(const char* path) {
  const std::size_t n = std::strlen(path);
  if (n == 0 || n >= static_cast<std::size_t>(kPathBytes)) return -1;
  for (int i = 0; i < kFileSlots; ++i) {
    int expected = kFree;
    if (g_files[i].state.compare_exchange_strong(expected, kBusy)) {
      std::memcpy(g_files[i].path, path, n + 1);
      g_files[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void untrack_file(int slot) {
  if (slot < 0 || slot >= kFileSlots) return;
  int expected = kLive;
  // Fails only when the handler has claimed the slot; it keeps it then.
  g_files[slot].state.compare_exchange_strong(expected, kFree);
}

int track_child(int pid) {
  if (pid <= 0) return -1;
  for (int i = 0; i < kChildSlots; ++i) {
    int expected = kFree;
    if (g_children[i].state.compare_exchange_strong(expected, kBusy)) {
      g_children[i].pid.store(pid);
      g_children[i].state.store(kLive);
      return i;
    }
  }
  return -1;
}

void untrack_child(int slot) {
  if (slot < 0 || slot >= kChildSlots) return;
  int expected = kLive;
  g_children[slot].state.compare_exchange_strong(expected, kFree);
}

void interrupt_cleanup() {
  int pids[kChildSlots];
  int count = 0;
  for (ChildSlot& c : g_children) {
    int expected = kLive;
    if (!c.state.compare_exchange_strong(expected, kBusy)) continue;
    const int pid = c.pid.load();
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    pids[count++] = pid;
  }
  // Reaping before removing files: a child that was about to create its
  // output by name must be gone before the name is removed, or the file
  // would come back after us.
  for (int i = 0; i < count; ++i) {
    while (::waitpid(pids[i], nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  for (FileSlot& f : g_files) {
    int expected = kLive;
    if (!f.state.compare_exchange_strong(expected, kBusy)) continue;
    ::unlink(f.path);
  }
}

void install_interrupt_handlers(std::string_view line) {
  const std::size_t n = std::min(line.size(), sizeof g_line);
  std::memcpy(g_line, line.data(), n);
  g_line_length.store(static_cast<int>(n));
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  // While one of our signals is being handled on a thread, the others wait.
  for (int s : kSignals) sigaddset(&sa.sa_mask, s);
  sa.sa_flags = SA_RESTART;
  for (int s : kSignals) {
    struct sigaction old {};
    const bool keep_ignored = std::find(std::begin(kSignalsKeptIgnored), std::end(kSignalsKeptIgnored), s) !=
                              std::end(kSignalsKeptIgnored);
    if (keep_ignored && ::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &sa, nullptr);
  }
}

void hold_interrupts() { g_holding.store(true); }

void release_interrupts() {
  g_holding.store(false);
  const int sig = g_pending.exchange(0);
  if (sig != 0) finish_interrupt(sig);
}

}  // namespace arok
