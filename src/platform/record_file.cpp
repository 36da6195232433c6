#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "platform/files.h"

namespace platform {
namespace {

bool WriteAll(int fd, const std::byte* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(fd, data, size);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      if (wrote == 0) errno = ENOSPC;
      return false;
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
  return true;
}

// The rest of `from` into `to` by plain reads and writes.
bool CopyByBlocks(int from, int to) {
  std::array<std::byte, 61440> block{};
  for (;;) {
    const ssize_t got = ::read(from, block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!WriteAll(to, block.data(), static_cast<std::size_t>(got))) return false;
  }
}

bool CopyDescriptor(int from, int to) {
  for (;;) {
    const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    // Not offered between these files: the offsets stand where the kernel left them.
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
      return CopyByBlocks(from, to);
    }
    return false;
  }
}

}  // namespace

std::optional<RecordFile> RecordFile::Open(const std::filesystem::path& path, bool create) {
  const int flags = O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0);
  UniqueFd fd(::open(path.c_str(), flags, 0600));
  if (!fd) return std::nullopt;
  return RecordFile(std::move(fd));
}

std::optional<std::uint64_t> RecordFile::Size() const {
  struct stat info {};
  if (::fstat(fd_.get(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool RecordFile::ReadAt(std::uint64_t offset, std::span<std::byte> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool RecordFile::WriteAt(std::uint64_t offset, std::span<const std::byte> bytes) const {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

bool RecordFile::AppendRecord(std::span<const std::byte> record) const {
  const auto size = Size();
  if (!size) return false;
  // Records line up from offset 0; a tail left by an earlier cut-short append is dropped first.
  const std::uint64_t end = *size - *size % record.size();
  if (end != *size && ::ftruncate(fd_.get(), static_cast<off_t>(end)) != 0) return false;
  if (WriteAt(end, record)) return true;
  const int error = errno;
  (void)::ftruncate(fd_.get(), static_cast<off_t>(end));
  errno = error;
  return false;
}

bool IsSymbolicLink(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

bool IsRegularFile(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool CopyFileBeside(const std::filesystem::path& from, const std::filesystem::path& to) {
  const UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return false;
  std::filesystem::path temporary;
  UniqueFd target;
  for (int attempt = 0; attempt < 100 && !target; ++attempt) {
    temporary = TemporaryNameFor(to);
    target.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!target && errno != EEXIST) return false;
  }
  if (!target) return false;
  bool ok = CopyDescriptor(source.get(), target.get());
  ok = target.Close() && ok;
  if (ok) ok = ::rename(temporary.c_str(), to.c_str()) == 0;
  if (!ok) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}

std::optional<bool> IsOpenForWriting(const std::filesystem::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  if (::fcntl(fd.get(), F_SETLEASE, F_WRLCK) == 0) {
    (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
    return false;
  }
  // A write lease is refused with EAGAIN while any other descriptor of the file is open for
  // writing (or for reading elsewhere); other errors mean leases are not to be had here.
  if (errno == EAGAIN) return true;
  return std::nullopt;
}

}  // namespace platform
