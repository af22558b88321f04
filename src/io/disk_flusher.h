// Makes output durable while it is being written, on a thread of its own.
//
// A run ends by flushing its files to stable storage before renaming them
// into place. On storage with a large write cache of its own (a virtual
// disk, a RAID controller, a drive's cache) that flush has to push out
// everything the run wrote, and it costs time in proportion: a run writing
// twice the bytes (mono tracks beside the main file) waited twice as long at
// its end, with the processor idle. Flushing every few tens of megabytes as
// the writing goes on spreads that wait over the decode, which keeps the
// processor busy meanwhile; the final flush then finds little left.
//
// Writers report the bytes they have handed to the kernel's writeback; once
// the files together have kRoundBytes not yet flushed, the thread flushes
// every file that has some. A failed flush is kept for its file: the kernel
// reports a write-back error once per open file, so the writer must learn it
// from here, not from a later flush.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace arok {

class DiskFlusher {
 public:
  static constexpr std::uint64_t kRoundBytes = std::uint64_t{32} << 20;

  DiskFlusher() = default;
  // Waits for a flush in progress, then closes every descriptor it holds.
  ~DiskFlusher();
  DiskFlusher(const DiskFlusher&) = delete;
  DiskFlusher& operator=(const DiskFlusher&) = delete;

  // Starts following the file open on `fd` (the flusher keeps a descriptor
  // of its own). The file's number, or -1 when it cannot be followed (no
  // descriptor or no thread to be had): that file is then flushed only at
  // the end, as without a flusher.
  [[nodiscard]] int follow(int fd);
  // `bytes` more of file `id` were handed to the kernel.
  void handed(int id, std::uint64_t bytes);
  // Stops following file `id`, after a flush of it in progress: 0, or the
  // errno of a flush of it that failed.
  [[nodiscard]] int release(int id);

  // Set before the first follow. The bytes that start a round (a test sets
  // fewer), and the flush itself: fdatasync unless a test replaces it;
  // returns 0 or an errno.
  std::uint64_t round_bytes = kRoundBytes;
  using FlushFunction = int (*)(int fd);
  FlushFunction flush_function = nullptr;

 private:
  struct File {
    int fd = -1;
    std::uint64_t unflushed = 0;
    int failure = 0;
  };

  void work();

  std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable flushed_;
  std::vector<File> files_;
  std::uint64_t unflushed_ = 0;  // over all files
  int busy_ = -1;                // the file being flushed
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace arok
