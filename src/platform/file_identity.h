#pragma once

// What tells one version of a file from the next, finer than FileInfo: the modification time
// in nanoseconds, the size and the file's device and serial number. Two saves within one
// second differ, and so does a file replaced by a rename or deleted and made again.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since 1970-01-01 UTC
  bool operator==(const FileIdentity&) const = default;
  // Same file, whatever its contents.
  [[nodiscard]] bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// Follows symbolic links; nullopt (errno set) when the path cannot be examined.
[[nodiscard]] std::optional<FileIdentity> GetFileIdentity(const std::filesystem::path& path);

}  // namespace platform
