/*
 * Implements the file-system interface directly on POSIX calls. The base class's own methods do
 * the real work, so the default Env adds nothing to them and a subclass replaces just what it
 * overrides. A file opened for writing is handed out as an object that owns its descriptor, while
 * reads and listings open and close theirs within one call. Callers reach the Env in force through
 * one atomic pointer, where null stands for the default.
 */
#include "platform/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "platform/unique_fd.h"

namespace platform {
namespace {

class PosixWritableFile final : public WritableFile {
 public:
  explicit PosixWritableFile(UniqueFd fd) : fd_(std::move(fd)) {}

  bool Append(ByteSpan data) override {
    while (!data.empty()) {
      const ssize_t written = ::write(fd_.get(), data.data(), data.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // The kernel may take only part: of 10 bytes with 4 written, the next turn offers the last
      // 6. After a failure, what was already written stays in the file.
      data = data.subspan(static_cast<std::size_t>(written));
    }
    return true;
  }

  bool AppendGathered(std::span<const ByteSpan> parts) override {
    std::vector<iovec> vectors;
    // One writev takes at most IOV_MAX vectors, so parts go out in batches: with a limit of 1024,
    // 2500 non-empty parts make 1024, 1024 and 452.
    vectors.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
    std::size_t next = 0;
    while (next < parts.size()) {
      vectors.clear();
      for (; next < parts.size() && vectors.size() < IOV_MAX; ++next) {
        if (parts[next].empty()) continue;
        // iovec has no const form; writev only reads the bytes, so the cast changes nothing in the
        // caller's data.
        vectors.push_back({const_cast<std::byte*>(parts[next].data()), parts[next].size()});
      }
      if (!WriteVectors(vectors)) return false;
    }
    return true;
  }

  bool Sync() override { return ::fsync(fd_.get()) == 0; }
  bool Close() override { return fd_.Close(); }

 private:
  // Writes every vector whole, resuming after a short write.
  bool WriteVectors(std::vector<iovec>& vectors) {
    std::size_t first = 0;
    while (first < vectors.size()) {
      const int count = static_cast<int>(vectors.size() - first);
      const ssize_t written = ::writev(fd_.get(), vectors.data() + first, count);
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      auto left = static_cast<std::size_t>(written);
      // Passes over the vectors written whole, then trims the one cut short. With lengths 5, 3 and
      // 10 and 7 bytes written, the first is done and the second resumes 2 bytes in with 1 left.
      while (first < vectors.size() && left >= vectors[first].iov_len) {
        left -= vectors[first].iov_len;
        ++first;
      }
      if (left > 0) {
        vectors[first].iov_base = static_cast<char*>(vectors[first].iov_base) + left;
        vectors[first].iov_len -= left;
      }
    }
    return true;
  }

  UniqueFd fd_;
};

class PosixEnv final : public Env {};

std::atomic<Env*> current_env{nullptr};

}  // namespace

Env& Env::Default() {
  // Built on first use, so it is ready even for callers that run during static initialisation.
  static PosixEnv env;
  return env;
}

namespace {

// At most `limit` bytes from the start of the file, in one sized read (repeated only for a
// short read). A file that shrinks while it is read gives what it still had; one that grows
// gives the size it had when opened.
template <class Vector>
std::optional<Vector> ReadStart(const std::filesystem::path& path, std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  // Opening a folder read-only succeeds, so it is refused here, before its size is used.
  if (S_ISDIR(info.st_mode)) {
    errno = EISDIR;
    return std::nullopt;
  }
  const auto size = std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size), limit);
  // Matters where size_t is narrower than 64 bits; the cast below would otherwise cut the size.
  if (size > std::numeric_limits<std::size_t>::max()) {
    errno = EFBIG;
    return std::nullopt;
  }
  Vector bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;  // the file shrank while we read it
    done += static_cast<std::size_t>(got);
  }
  // Drops the tail that was never filled; in a FileImage those bytes are uninitialised.
  bytes.resize(done);
  return bytes;
}

}  // namespace

std::optional<Bytes> Env::ReadFile(const std::filesystem::path& path, std::uint64_t limit) {
  return ReadStart<Bytes>(path, limit);
}

std::optional<FileImage> Env::ReadFileImage(const std::filesystem::path& path) {
  return ReadStart<FileImage>(path, std::numeric_limits<std::uint64_t>::max());
}

std::unique_ptr<WritableFile> Env::OpenForWriting(const std::filesystem::path& path,
                                                  WriteMode mode) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (mode) {
    case WriteMode::kTruncate:
      flags |= O_TRUNC;
      break;
    case WriteMode::kAppend:
      flags |= O_APPEND;
      break;
    case WriteMode::kCreateNew:
      flags |= O_EXCL;
      break;
  }
  // The process's umask takes bits away from 0666; an existing file keeps its permissions.
  UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) return nullptr;
  return std::make_unique<PosixWritableFile>(std::move(fd));
}

bool Env::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

bool Env::RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these two errors, a flag or call that is not supported, lead to the fallback; others,
  // such as EEXIST, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: a link fails when `to` exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  // Between link and unlink the file has both names. If the old one cannot be removed, the new one
  // is taken back and the first error is kept for the caller.
  if (::unlink(from.c_str()) == 0) return true;
  const int error = errno;
  ::unlink(to.c_str());
  errno = error;
  return false;
}

bool Env::Link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::link(from.c_str(), to.c_str()) == 0;
}

bool Env::RemoveFile(const std::filesystem::path& path) { return ::unlink(path.c_str()) == 0; }

bool Env::MakeFolder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return true;
  // mkdir also reports EEXIST when a plain file has the name, so stat decides; a link to a folder
  // counts as a folder. Missing parents are not made.
  if (errno != EEXIST) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return true;
  errno = ENOTDIR;
  return false;
}

bool Env::RemoveFolder(const std::filesystem::path& path) { return ::rmdir(path.c_str()) == 0; }

std::optional<std::vector<FolderEntry>> Env::ListFolder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* folder = ::fdopendir(fd);
  // From fdopendir's success on, the stream owns the descriptor and closedir closes it; until then
  // it must be closed by hand.
  if (!folder) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<FolderEntry> entries;
  // readdir returns null both at the end and on error; only errno tells them apart, so it is
  // cleared before the next call.
  errno = 0;
  // readdir on a stream of our own is safe across threads in glibc.
  while (const dirent* entry = ::readdir(folder)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems give no entry type, and a link must be followed to its target; a dangling
    // link is listed as not a folder.
    if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
      struct stat info {};
      is_folder = ::fstatat(fd, entry->d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
    }
    entries.push_back({std::string(name), is_folder});
    errno = 0;
  }
  // Saved first because closedir may change errno; an error part way discards the entries gathered
  // so far.
  const int error = errno;
  ::closedir(folder);
  if (error != 0) {
    errno = error;
    return std::nullopt;
  }
  return entries;
}

std::optional<FileInfo> Env::GetFileInfo(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // The mask strips the file-type bits: a mode of 0100644 is reported as 0644.
  return FileInfo{static_cast<std::uint64_t>(info.st_size),
                  static_cast<std::int64_t>(info.st_mtim.tv_sec), S_ISDIR(info.st_mode),
                  static_cast<std::uint32_t>(info.st_mode & 0777)};
}

std::optional<std::uint64_t> Env::FreeSpace(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  // Both factors are widened before multiplying: 1000 free blocks of 4096 bytes give 4096000.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

bool Env::SyncFolder(const std::filesystem::path& path) {
  // An empty path means the current folder, as the parent path of a bare file name is empty.
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

bool Env::SetPermissions(const std::filesystem::path& path, std::uint32_t permissions) {
  // Set-user-ID, set-group-ID and sticky bits are dropped: 04755 is applied as 0755.
  return ::chmod(path.c_str(), static_cast<mode_t>(permissions & 0777)) == 0;
}

Env& CurrentEnv() {
  Env* env = current_env.load(std::memory_order_acquire);
  return env ? *env : Env::Default();
}

// The exchange installs the new Env and fetches the old one in one step. Nested scopes must end in
// reverse order, or a pointer to an ended Env could be restored.
ScopedEnv::ScopedEnv(Env& env) : previous_(current_env.exchange(&env)) {}

ScopedEnv::~ScopedEnv() { current_env.store(previous_); }

}  // namespace platform
