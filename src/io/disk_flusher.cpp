#include "io/disk_flusher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace arok {

namespace {

int flush_data(int fd) {
  if (::fdatasync(fd) == 0) return 0;
  // Files that cannot be flushed (pipes, some special files) have nothing
  // to make durable.
  return errno == EINVAL || errno == EROFS ? 0 : errno;
}

}  // namespace

DiskFlusher::~DiskFlusher() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_worker_.notify_one();
  if (thread_.joinable()) thread_.join();
  for (File& f : files_)
    if (f.fd >= 0) ::close(f.fd);
}

int DiskFlusher::follow(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return -1;
  if (!started_) {
    try {
      thread_ = std::thread([this] { work(); });
    } catch (const std::system_error&) {
      stop_ = true;  // no thread: every file waits for the final flush
      return -1;
    }
    started_ = true;
  }
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return -1;
  try {
    files_.push_back(File{own, 0, 0});
  } catch (const std::bad_alloc&) {
    ::close(own);
    return -1;
  }
  return static_cast<int>(files_.size() - 1);
}

void DiskFlusher::handed(int id, std::uint64_t bytes) {
  if (id < 0) return;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    File& f = files_[static_cast<std::size_t>(id)];
    if (f.fd < 0 || f.failure != 0) return;
    f.unflushed += bytes;
    unflushed_ += bytes;
    wake = unflushed_ >= round_bytes;
  }
  if (wake) wake_worker_.notify_one();
}

int DiskFlusher::release(int id) {
  if (id < 0) return 0;
  std::unique_lock<std::mutex> lock(mutex_);
  flushed_.wait(lock, [this, id] { return busy_ != id; });
  File& f = files_[static_cast<std::size_t>(id)];
  if (f.fd >= 0) ::close(f.fd);
  f.fd = -1;
  unflushed_ -= f.unflushed;
  f.unflushed = 0;
  return f.failure;
}

void DiskFlusher::work() {
  const FlushFunction flush = flush_function != nullptr ? flush_function : flush_data;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_worker_.wait(lock, [this] { return stop_ || unflushed_ >= round_bytes; });
    if (stop_) return;
    // One round: every file with bytes not yet flushed. Bytes handed on
    // meanwhile count towards the next round.
    for (std::size_t i = 0; i < files_.size() && !stop_; ++i) {
      File& f = files_[i];
      if (f.fd < 0) continue;
      const std::uint64_t bytes = f.unflushed;
      unflushed_ -= bytes;
      f.unflushed = 0;
      if (bytes == 0 || f.failure != 0) continue;  // a failed file keeps its first cause
      const int fd = f.fd;
      busy_ = static_cast<int>(i);
      lock.unlock();
      const int failure = flush(fd);
      lock.lock();
      if (failure != 0) files_[i].failure = failure;
      busy_ = -1;
      flushed_.notify_all();
    }
  }
}

}  // namespace arok
