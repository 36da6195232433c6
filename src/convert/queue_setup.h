// What the background queues of the converters share: their ring settings, their failure
// file names and making a process-wide queue exactly once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "runtime/processing_queue.h"

namespace tarvo::convert {

// A options with the ring size (QueueSize), FailHoldOff and RetryDelay of the settings, an idle
// delay of 100 ms, no retry pass while the database builds indexes, and the failure file
// `prefix` followed by the TCPPort text and `suffix`.
QueueOptions QueueOptionsFor(std::size_t entry_size, std::string_view prefix,
                             std::string_view suffix = {});

// Copies `text` into a zero-filled field of `width` bytes at `offset`, keeping at most
// width - 1 characters.
void PutField(std::span<std::byte> entry, std::size_t offset, std::size_t width,
              std::string_view text);
// The zero-terminated text of a field.
std::string_view GetField(std::span<const std::byte> entry, std::size_t offset, std::size_t width);

// A process-wide queue made on first use, once, however many threads ask at the same time.
// The queue is never destroyed: its workers run until the process ends.
class QueueHolder {
 public:
  template <class Make>
  ProcessingQueue& Get(Make make) {
    std::call_once(once_, [&] { queue_.store(make().release()); });
    return *queue_.load();
  }
  // The queue when it has been made, else null.
  ProcessingQueue* Peek() const { return queue_.load(); }

 private:
  std::once_flag once_;
  std::atomic<ProcessingQueue*> queue_{nullptr};
};

}  // namespace tarvo::convert
