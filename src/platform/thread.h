#pragma once

// Threads that are started and never joined, with a chosen stack size. Use <mutex>,
// <condition_variable> and <atomic> for everything else.

#include <cstddef>
#include <functional>

namespace platform {

inline constexpr std::size_t kDefaultStackSize = std::size_t{2} << 20;

// Runs `body` on a new detached thread whose stack holds at least `stack_size` bytes.
// False (and `body` not run) when the thread cannot be started. An exception that
// escapes `body` ends that thread with a "***" line on standard error, not the process.
[[nodiscard]] bool StartDetachedThread(std::function<void()> body,
                                       std::size_t stack_size = kDefaultStackSize);

}  // namespace platform
