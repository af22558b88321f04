// Appends PCM blocks to a PcmFileWriter (or hands them to any writing
// function) on a thread of its own, so that the kernel's copying of one block
// into the page cache overlaps the decoding of the next. Buffers circulate:
// submit() takes a filled buffer and hands back an earlier one that keeps its
// size, so a steady stream neither allocates nor zeroes anything.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "io/pcm_writer.h"

namespace arok {

class BackgroundAppender {
 public:
  // Nothing else may use the writer between the first submit() and a
  // drain() that has returned.
  explicit BackgroundAppender(PcmFileWriter& writer);
  // Writes each block with `write`, which sets the error text on failure.
  using BlockWriter = std::function<bool(const std::uint8_t* data, std::size_t size, std::string& error)>;
  explicit BackgroundAppender(BlockWriter write);
  // Writes what is still queued (unless a write failed) and stops the thread.
  ~BackgroundAppender();
  BackgroundAppender(const BackgroundAppender&) = delete;
  BackgroundAppender& operator=(const BackgroundAppender&) = delete;

  // Queues bytes [offset, offset + size) of `buffer` and leaves in its place
  // a buffer of unspecified contents (empty, or a written one at its size).
  // False, with the writer's error text, once any earlier write has failed.
  bool submit(std::vector<std::uint8_t>& buffer, std::size_t offset, std::size_t size, std::string& error);
  // Waits until everything queued is written; false if any write failed.
  bool drain(std::string& error);

 private:
  struct Item {
    std::vector<std::uint8_t> data;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  static constexpr std::size_t kDepth = 4;

  void work();
  void recycle(std::vector<std::uint8_t>&& data);

  void start();

  BlockWriter write_;
  std::mutex mutex_;
  std::condition_variable wake_worker_;
  std::condition_variable wake_producer_;
  std::array<Item, kDepth> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  bool failed_ = false;
  std::string error_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool threaded_ = false;
  std::thread thread_;
};

}  // namespace arok
