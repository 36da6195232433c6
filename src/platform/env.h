#pragma once

// The file-system side of the operating system, behind one swappable interface.
//
// Every file and folder operation of the program goes through the current Env
// (CurrentEnv()). Production code uses the operating system's (Env::Default()); a test
// installs its own with ScopedEnv, usually an EnvWrapper that forwards everything and
// overrides the one call whose failure it wants to show (a write that stops half way, a
// full disk, a rename that fails).
//
// All calls are thread-safe. Failures return false / nullopt / null and leave errno set
// by the failing system call (see platform/error.h).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using Bytes = std::vector<std::byte>;
using ByteSpan = std::span<const std::byte>;

// An allocator whose new elements are left uninitialised: for a buffer that a read fills at
// once, it saves the pass that would zero it first. Copies and explicit values still set them.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  explicit UninitializedAllocator(const UninitializedAllocator<U>& /*other*/) noexcept {}
  template <class U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
// The bytes of a whole file that is read to be decoded (a stored object).
using FileImage = std::vector<std::byte, UninitializedAllocator<std::byte>>;

struct FileInfo {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // seconds since 1970-01-01 UTC
  bool is_folder = false;
  std::uint32_t permissions = 0;  // the rwx bits for owner, group and others (0644, ...)
};

struct FolderEntry {
  std::string name;  // no path, never "." or ".."
  bool is_folder = false;
};

// A file open for writing. Writes go straight to the kernel (no user-space buffer).
// The destructor closes without reporting; call Close() to learn whether all went well.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of `data`, retrying short writes and EINTR.
  [[nodiscard]] virtual bool Append(ByteSpan data) = 0;
  // Writes the parts in order with as few system calls as possible (writev), without
  // copying them into one buffer first.
  [[nodiscard]] virtual bool AppendGathered(std::span<const ByteSpan> parts) = 0;
  // Flushes data and size to the device (fsync).
  [[nodiscard]] virtual bool Sync() = 0;
  [[nodiscard]] virtual bool Close() = 0;
};

enum class WriteMode {
  kTruncate,   // create or empty
  kAppend,     // create or add at the end (each write lands at the end, O_APPEND)
  kCreateNew,  // fail when the file exists (O_EXCL)
};

class Env {
 public:
  virtual ~Env() = default;

  // The operating system's Env; lives for the whole process.
  static Env& Default();

  // Reads at most `limit` bytes from the start of the file: one sized read for the whole
  // file when it is smaller than the limit. Sizes are 64-bit.
  virtual std::optional<Bytes> ReadFile(
      const std::filesystem::path& path,
      std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());
  // The same read of the whole file, into storage that is not zeroed first.
  virtual std::optional<FileImage> ReadFileImage(const std::filesystem::path& path);
  virtual std::unique_ptr<WritableFile> OpenForWriting(const std::filesystem::path& path,
                                                       WriteMode mode);
  // Renames within one file system; replaces an existing `to` in one step.
  virtual bool Rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Renames within one file system, never replacing: fails with EEXIST when `to` exists
  // (renameat2 with RENAME_NOREPLACE; where the file system lacks it, a hard link and the
  // removal of `from`).
  virtual bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
  // Gives the file `from` the second name `to` (a hard link; one file system), never replacing:
  // fails with EEXIST when `to` exists.
  virtual bool Link(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual bool RemoveFile(const std::filesystem::path& path);
  // Makes one folder; true also when it exists already.
  virtual bool MakeFolder(const std::filesystem::path& path);
  // Removes an empty folder.
  virtual bool RemoveFolder(const std::filesystem::path& path);
  virtual std::optional<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path);
  // Follows symbolic links; nullopt when the path does not exist.
  virtual std::optional<FileInfo> GetFileInfo(const std::filesystem::path& path);
  // Bytes that an unprivileged user may still write on the file system holding `path`.
  virtual std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path);
  // Makes the folder's entries (a rename in it) durable; best effort.
  virtual bool SyncFolder(const std::filesystem::path& path);
  // Sets the rwx bits (as FileInfo::permissions holds them).
  virtual bool SetPermissions(const std::filesystem::path& path, std::uint32_t permissions);
};

// Forwards every call to another Env. Subclass it and override what a test must change.
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }

  std::optional<Bytes> ReadFile(const std::filesystem::path& path, std::uint64_t limit) override {
    return target_.ReadFile(path, limit);
  }
  std::optional<FileImage> ReadFileImage(const std::filesystem::path& path) override {
    return target_.ReadFileImage(path);
  }
  std::unique_ptr<WritableFile> OpenForWriting(const std::filesystem::path& path,
                                               WriteMode mode) override {
    return target_.OpenForWriting(path, mode);
  }
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.Rename(from, to);
  }
  bool RenameNoReplace(const std::filesystem::path& from,
                       const std::filesystem::path& to) override {
    return target_.RenameNoReplace(from, to);
  }
  bool Link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return target_.Link(from, to);
  }
  bool RemoveFile(const std::filesystem::path& path) override { return target_.RemoveFile(path); }
  bool MakeFolder(const std::filesystem::path& path) override { return target_.MakeFolder(path); }
  bool RemoveFolder(const std::filesystem::path& path) override {
    return target_.RemoveFolder(path);
  }
  std::optional<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path) override {
    return target_.ListFolder(path);
  }
  std::optional<FileInfo> GetFileInfo(const std::filesystem::path& path) override {
    return target_.GetFileInfo(path);
  }
  std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path) override {
    return target_.FreeSpace(path);
  }
  bool SyncFolder(const std::filesystem::path& path) override { return target_.SyncFolder(path); }
  bool SetPermissions(const std::filesystem::path& path, std::uint32_t permissions) override {
    return target_.SetPermissions(path, permissions);
  }

 private:
  Env& target_;
};

// The Env in force for the process (Env::Default() unless a test has installed another).
Env& CurrentEnv();

// Installs `env` as the current Env for its lifetime, then restores the previous one.
// For tests: install it before starting threads that use files.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

}  // namespace platform
