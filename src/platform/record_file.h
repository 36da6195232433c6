#pragma once

// Files of fixed-size records that a queue appends to and marks in place, and the file
// operations the background copy and the folder import need beyond files.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/unique_fd.h"

namespace platform {

// A file of records, opened for reading and writing. Created with owner-only permissions
// (0600), since records may carry credentials. Move-only; closes itself.
class RecordFile {
 public:
  // Opens `path`, creating it when `create` is set. nullopt (errno set) when it cannot be
  // opened.
  [[nodiscard]] static std::optional<RecordFile> Open(const std::filesystem::path& path,
                                                      bool create);

  // Size of the file in bytes; nullopt on failure.
  [[nodiscard]] std::optional<std::uint64_t> Size() const;
  // Reads `out.size()` bytes at `offset`; false on a short read (the end) or an error.
  [[nodiscard]] bool ReadAt(std::uint64_t offset, std::span<std::byte> out) const;
  // Writes `bytes` at `offset`; false unless all were written.
  [[nodiscard]] bool WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) const;
  // Appends one whole record. A partial write (a full disk) is cut back, so that the file
  // again ends on a record boundary; false then, and on any other failure.
  [[nodiscard]] bool AppendRecord(std::span<const std::byte> record) const;

 private:
  explicit RecordFile(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// True when `path` is itself a symbolic link (it is not followed).
[[nodiscard]] bool IsSymbolicLink(const std::filesystem::path& path);
// Whether `path` itself (not what a link names) is a plain file: false for folders, links,
// named pipes, sockets and devices, and when it is not there.
[[nodiscard]] bool IsRegularFile(const std::filesystem::path& path);

// Copies `from` to `to` in the kernel (copy_file_range, falling back to read and write) into a
// temporary beside `to`, then renames it over `to`: `to` is either the old file or a whole
// copy. The copy keeps no permissions of the source (0644 before the umask). False, with no
// temporary left, on failure.
[[nodiscard]] bool CopyFileBeside(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// Whether another program may still be writing `path`: true while a write lease cannot be
// taken on it (some process has it open for writing). nullopt when leases are refused here
// (a file system without them, or a file we do not own), so the caller must judge otherwise.
[[nodiscard]] std::optional<bool> IsOpenForWriting(const std::filesystem::path& path);

}  // namespace platform
