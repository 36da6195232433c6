/*
 * Turns the system's wall clock and monotonic clock into plain integers and broken-down times,
 * keeping no state between calls.
 */
#include "platform/clock.h"

#include <time.h>

#include <thread>

namespace platform {

std::int64_t WallTime() { return static_cast<std::int64_t>(::time(nullptr)); }

std::tm LocalTime(std::int64_t seconds) {
  const auto value = static_cast<time_t>(seconds);
  std::tm result{};
  ::localtime_r(&value, &result);
  return result;
}

std::tm UtcTime(std::int64_t seconds) {
  const auto value = static_cast<time_t>(seconds);
  std::tm result{};
  ::gmtime_r(&value, &result);
  return result;
}

std::uint64_t TickCountMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // With 12 s and 345678901 ns this gives 12000 + 345 = 12345; the part below a millisecond is
  // dropped.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

void Sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace platform
