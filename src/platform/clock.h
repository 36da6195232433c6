#pragma once

// Wall time, local time and a monotonic tick count.

#include <chrono>
#include <cstdint>
#include <ctime>

namespace platform {

// Seconds since 1970-01-01 UTC.
[[nodiscard]] std::int64_t WallTime();

// The broken-down local time of `seconds` (thread-safe, localtime_r).
[[nodiscard]] std::tm LocalTime(std::int64_t seconds);
[[nodiscard]] inline std::tm LocalTimeNow() { return LocalTime(WallTime()); }
// The same in UTC (gmtime_r).
[[nodiscard]] std::tm UtcTime(std::int64_t seconds);

// Milliseconds on a clock that never jumps, from an arbitrary start. For time-outs and
// durations; unlike a 32-bit tick count it does not wrap.
[[nodiscard]] std::uint64_t TickCountMs();

// Blocks the calling thread for at least `duration`.
void Sleep(std::chrono::milliseconds duration);

}  // namespace platform
