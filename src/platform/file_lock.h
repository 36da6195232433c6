#pragma once

// An advisory lock on one stored file, shared between processes: a reader that enters the file
// into the database holds it shared, a deletion holds it exclusive from the row's removal to
// the file's, so that neither sees the other half done. Only cooperating code takes it.

#include <filesystem>
#include <optional>

#include "platform/unique_fd.h"

namespace platform {

class FileLock {
 public:
  // Waits for the lock on the file `path` names now. nullopt (errno set) when it cannot be
  // opened, ENOENT when there is no such file.
  [[nodiscard]] static std::optional<FileLock> Shared(const std::filesystem::path& path);
  [[nodiscard]] static std::optional<FileLock> Exclusive(const std::filesystem::path& path);
  // Without waiting: nullopt (EWOULDBLOCK) while another holds a lock on it.
  [[nodiscard]] static std::optional<FileLock> TryExclusive(const std::filesystem::path& path);

  // Whether `path` still names the locked file: false once it was removed or replaced.
  [[nodiscard]] bool StillNamedBy(const std::filesystem::path& path) const;

 private:
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  static std::optional<FileLock> Take(const std::filesystem::path& path, int operation);
  UniqueFd fd_;  // closing it lets the lock go
};

}  // namespace platform
