/*
 * Writes blocks through a producer/consumer ring of kDepth items guarded by one mutex. submit()
 * waits for room, swaps the caller's buffer into the tail slot and hands back a recycled spare.
 * work() runs on the worker thread: it pops the head, writes outside the lock, keeps only the
 * first error and recycles the buffer. drain() waits until the ring is empty and the worker idle.
 * If no thread can be started, submit() writes in place on the caller's thread.
 */
#include "io/background_writer.h"

#include <system_error>
#include <utility>

namespace arok {

BackgroundAppender::BackgroundAppender(PcmFileWriter& writer)
    : write_([&writer](const std::uint8_t* data, std::size_t size, std::string& error) {
        return writer.append(data, size, error);
      }) {
  start();
}

BackgroundAppender::BackgroundAppender(BlockWriter write) : write_(std::move(write)) { start(); }

void BackgroundAppender::start() {
  // Its capacity, at least kDepth + 2, caps how many spare buffers recycle() keeps.
  spare_.reserve(kDepth + 2);
  try {
    thread_ = std::thread([this] { work(); });
    threaded_ = true;
  } catch (const std::system_error&) {
    threaded_ = false;  // no thread to be had: submit() writes in place
  }
}

BackgroundAppender::~BackgroundAppender() {
  if (!threaded_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock so the worker's wait predicate sees it; the worker still empties the ring
    // before it returns.
    stop_ = true;
  }
  wake_worker_.notify_one();
  thread_.join();
}

void BackgroundAppender::recycle(std::vector<std::uint8_t>&& data) {
  // Kept at its size: the producer refills it without zeroing it again.
  if (spare_.size() < spare_.capacity()) spare_.push_back(std::move(data));
}

bool BackgroundAppender::submit(std::vector<std::uint8_t>& buffer, std::size_t offset, std::size_t size,
                                std::string& error) {
  // Written as a subtraction so that offset + size cannot overflow.
  if (offset > buffer.size() || size > buffer.size() - offset) {
    error = "internal error: block range outside its buffer";
    return false;
  }
  if (!threaded_) {
    if (failed_) {
      error = error_;
      return false;
    }
    if (size > 0 && !write_(buffer.data() + offset, size, error_)) {
      failed_ = true;
      error = error_;
      return false;
    }
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  // Blocks while all kDepth slots are full; a failure also releases the wait, so a blocked
  // producer gets the error instead of hanging.
  wake_producer_.wait(lock, [this] { return count_ < kDepth || failed_; });
  if (failed_) {
    error = error_;
    return false;
  }
  // Tail index: with head_ 3 and count_ 2 the new item goes to slot (3 + 2) % 4 = 1.
  Item& slot = ring_[(head_ + count_) % kDepth];
  slot.data.swap(buffer);
  slot.offset = offset;
  slot.size = size;
  ++count_;
  buffer.clear();
  if (!spare_.empty()) {
    buffer.swap(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  wake_worker_.notify_one();
  return true;
}

bool BackgroundAppender::drain(std::string& error) {
  if (threaded_) {
    std::unique_lock<std::mutex> lock(mutex_);
    // busy_ covers an item the worker has popped but is still writing; count_ == 0 alone would
    // return too early.
    wake_producer_.wait(lock, [this] { return (count_ == 0 && !busy_) || failed_; });
  }
  if (failed_) {
    error = error_;
    return false;
  }
  return true;
}

void BackgroundAppender::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_worker_.wait(lock, [this] { return count_ > 0 || stop_; });
    if (count_ == 0) return;  // stopped with nothing left
    Item item = std::move(ring_[head_]);
    ring_[head_] = Item{};
    head_ = (head_ + 1) % kDepth;
    --count_;
    // Items are still dequeued after a failure, so that producers and drain() are not left
    // waiting.
    const bool write = !failed_;  // after a failure the rest is dropped
    busy_ = true;
    lock.unlock();
    bool ok = true;
    std::string error;
    if (write && item.size > 0) ok = write_(item.data.data() + item.offset, item.size, error);
    lock.lock();
    if (!ok && !failed_) {
      failed_ = true;
      error_ = std::move(error);
    }
    busy_ = false;
    recycle(std::move(item.data));
    // Both submit() and drain() may be waiting on this condition, so every waiter is woken.
    wake_producer_.notify_all();
  }
}

}  // namespace arok
