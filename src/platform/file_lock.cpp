/*
 * Opens a file and takes a flock lock on it through Take, the public methods differing only in the
 * operation they pass; as a wait may outlast the file's name, StillNamedBy compares what is held
 * with what the path names now.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

namespace platform {

std::optional<FileLock> FileLock::Take(const std::filesystem::path& path, int operation) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  // A signal that interrupts the wait restarts it; other errors, EWOULDBLOCK included, end it.
  while (::flock(fd.get(), operation) != 0)
    if (errno != EINTR) return std::nullopt;
  return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::Shared(const std::filesystem::path& path) {
  return Take(path, LOCK_SH);
}

std::optional<FileLock> FileLock::Exclusive(const std::filesystem::path& path) {
  return Take(path, LOCK_EX);
}

std::optional<FileLock> FileLock::TryExclusive(const std::filesystem::path& path) {
  return Take(path, LOCK_EX | LOCK_NB);
}

bool FileLock::StillNamedBy(const std::filesystem::path& path) const {
  struct stat held {
  }, named{};
  return ::fstat(fd_.get(), &held) == 0 && held.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
         named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

}  // namespace platform
