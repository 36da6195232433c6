#pragma once

// The writing end of a named pipe (FIFO), for log lines read by another program.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {

class FifoWriter {
 public:
  // Opens `path` for writing without blocking: nullopt when it is missing, is no FIFO, or
  // no reader has it open.
  [[nodiscard]] static std::optional<FifoWriter> Open(const std::filesystem::path& path);

  // Writes `text` whole, or nothing when the reader has gone or the pipe is full (a slow
  // reader never stalls the writer). Lines up to 4096 bytes arrive unbroken.
  [[nodiscard]] bool Write(std::string_view text);

 private:
  explicit FifoWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Makes a FIFO at `path` (for tests and local readers).
[[nodiscard]] bool MakeFifo(const std::filesystem::path& path);

}  // namespace platform
