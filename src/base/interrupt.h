// Clean interrupts. SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1,
// SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ and SIGVTALRM stop the run: every
// child process is killed with its process group, every file the run was
// still writing (staged outputs, temporary files) is removed, one status line
// is printed and the process exits with 128 + the signal number. Of the
// signals after SIGPIPE, one that was ignored when the process started stays
// ignored (a SIGXFSZ ignored turns a write past the size limit into a write
// error).
//
// The handler may run on any thread at any moment, so everything it reads
// lives in fixed-size tables of atomics filled in ordinary code; it never
// allocates, locks or touches a C++ object.
#pragma once

#include <string_view>

namespace arok {

// Remembers a file to remove on interrupt. Returns a slot for
// untrack_file(), or -1 when the table is full or the path too long (the
// file is then simply not removed on interrupt).
int track_file(const char* path);
// Forgets a slot returned by track_file(); -1 is ignored.
void untrack_file(int slot);

// Remembers a child process that leads its own process group; on interrupt
// the whole group is killed and reaped. Returns a slot, or -1 when full.
int track_child(int pid);
void untrack_child(int slot);

// Installs the handler for the signals above; `line` is the
// text written to standard error on interrupt (copied; cut at 255 bytes).
void install_interrupt_handlers(std::string_view line);

// Between hold and release an interrupt only is noted; release then finishes
// it (cleanup, line, exit) when one arrived. Used around the few renames that
// move finished outputs into place, so that they happen all or not at all.
void hold_interrupts();
void release_interrupts();

// The cleanup the handler does, for callers that end the process on their
// own: kills and reaps tracked children and removes tracked files.
// Async-signal-safe.
void interrupt_cleanup();

}  // namespace arok
