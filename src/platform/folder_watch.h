#pragma once

// Waiting for a folder to change, so that a poll loop can run its next pass as soon as
// something arrives instead of at the end of its fixed pause.

#include <chrono>
#include <filesystem>

#include "platform/unique_fd.h"

namespace platform {

// Watches one folder (not its subfolders) for entries that are created, finished writing or
// moved into it. Move-only; a watch that could not be set up waits out its whole pause.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);

  // Returns once the folder changed since the last call, or `pause` has passed: true for a
  // change, false for the pause. The changes seen are consumed.
  bool Wait(std::chrono::milliseconds pause);

  // Whether changes can be seen here (the kernel gave a watch).
  [[nodiscard]] bool Watching() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

}  // namespace platform
