/*
 * Builds the common options of the converters' background queues and packs text into, and reads it
 * from, the fixed-width fields of their entries, where writer and reader must use the same offset
 * and width.
 */
#include "convert/queue_setup.h"

#include <algorithm>
#include <cstring>

#include "database/database.h"
#include "runtime/settings.h"

namespace tarvo::convert {

QueueOptions QueueOptionsFor(std::size_t entry_size, std::string_view prefix,
                             std::string_view suffix) {
  const auto settings = CurrentSettings();
  QueueOptions options;
  options.capacity = settings->QueueSize;
  options.entry_size = entry_size;
  options.idle_ms = 100;
  options.fail_hold_off = settings->FailHoldOff;
  options.retry_delay = settings->RetryDelay;
  options.failure_file = std::string(prefix) + settings->TCPPort + std::string(suffix);
  options.may_retry = [] { return NumIndexing.load() == 0; };
  return options;
}

void PutField(std::span<std::byte> entry, std::size_t offset, std::size_t width,
              std::string_view text) {
  std::byte* at = entry.data() + offset;
  std::memset(at, 0, width);
  // A width of 1024 takes at most 1023 characters, so the last byte stays zero.
  std::memcpy(at, text.data(), std::min(text.size(), width - 1));
}

std::string_view GetField(std::span<const std::byte> entry, std::size_t offset, std::size_t width) {
  const char* at = reinterpret_cast<const char*>(entry.data() + offset);
  // Stops at `width` even without a zero byte. The view points into the entry and is valid only as
  // long as it is.
  return {at, ::strnlen(at, width)};
}

}  // namespace tarvo::convert
