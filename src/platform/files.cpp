/*
 * Reads, writes, replaces and compares files, partly through the current Env and partly by direct
 * system calls. Whole-file replacement runs through WriteBeside, which fills and checks a
 * temporary file, and ReplaceFileGathered, which renames it over the target. WriteFileSafely picks
 * between that and writing in place, by the type of what the path names. ReadSequentially,
 * SameFileContents, FileHoldsParts and the writers into pipes and private files open descriptors
 * themselves, so an Env set for a test does not see them.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/signals.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

std::span<const std::byte> AsBytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

std::filesystem::path TemporaryNameFor(const std::filesystem::path& path) {
  // Process id and counter together keep names apart: process 812 writing a.txt gets
  // a.txt.812_0.tmp, then a.txt.812_1.tmp. The counter is atomic, so two threads never draw the
  // same number at once.
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = path;
  temporary += "." + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".tmp";
  return temporary;
}

std::optional<Bytes> ReadFile(const std::filesystem::path& path) {
  return CurrentEnv().ReadFile(path, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::string> ReadTextFile(const std::filesystem::path& path) {
  auto bytes = ReadFile(path);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

std::optional<Bytes> ReadFilePrefix(const std::filesystem::path& path, std::uint64_t limit) {
  return CurrentEnv().ReadFile(path, limit);
}

std::optional<std::filesystem::path> WriteBeside(const std::filesystem::path& path,
                                                 std::span<const ByteSpan> parts, FileSync sync) {
  Env& env = CurrentEnv();
  std::unique_ptr<WritableFile> file;
  std::filesystem::path temporary;
  // A name left over by an earlier process with the same id shows up as EEXIST, and the next
  // counter value is tried, up to 100 times. Other errors end the search at once.
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    temporary = TemporaryNameFor(path);
    file = env.OpenForWriting(temporary, WriteMode::kCreateNew);
    if (!file && errno != EEXIST) return std::nullopt;
  }
  if (!file) return std::nullopt;

  std::uint64_t expected = 0;
  for (const auto& part : parts) expected += part.size();
  bool ok = file->AppendGathered(parts) && (sync == FileSync::kUnsynced || file->Sync());
  // Close stands first so that it runs even after a failed append or sync; its own failure counts
  // too, since a write error may be reported only there.
  ok = file->Close() && ok;
  file.reset();
  if (ok) {
    const auto info = env.GetFileInfo(temporary);
    // The length must match the sum of the parts: 10 and 20 bytes must give a file of 30. On a
    // mere mismatch no call has failed, so errno is set by hand below.
    ok = info && info->size == expected;
    if (info && !ok) errno = EIO;
  }
  if (!ok) {
    // Removing the temporary may change errno, so the original cause is kept across it.
    const int error = errno;
    env.RemoveFile(temporary);
    errno = error;
    return std::nullopt;
  }
  return temporary;
}

bool ReplaceFileGathered(const std::filesystem::path& path, std::span<const ByteSpan> parts,
                         FileSync sync) {
  Env& env = CurrentEnv();
  const auto temporary = WriteBeside(path, parts, sync);
  if (!temporary) return false;
  bool ok = true;
  // Permissions go onto the temporary before the rename, so the new file never stands under `path`
  // with wider ones than the old. With no old file there is nothing to carry over.
  const auto old = env.GetFileInfo(path);
  if (old && !old->is_folder) ok = env.SetPermissions(*temporary, old->permissions);
  if (ok) ok = env.Rename(*temporary, path);
  if (!ok) {
    const int error = errno;
    env.RemoveFile(*temporary);
    errno = error;
    return false;
  }
  // The folder is synced after the rename because it is the new entry that has to reach the
  // device.
  if (sync == FileSync::kSynced) env.SyncFolder(path.parent_path());
  return true;
}

bool ReplaceFile(const std::filesystem::path& path, ByteSpan bytes, FileSync sync) {
  const ByteSpan parts[] = {bytes};
  return ReplaceFileGathered(path, parts, sync);
}

bool ReplaceFile(const std::filesystem::path& path, std::string_view text, FileSync sync) {
  return ReplaceFile(path, AsBytes(text), sync);
}

namespace {

bool WriteAll(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, since repeating it might never end.
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Opened without waiting, so that a pipe without a reader fails at once; written with
// waiting, so that a reader gets the whole file however large.
bool WriteInto(const std::filesystem::path& path, std::span<const ByteSpan> parts) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666));
  if (!fd) return false;
  // Only the O_NONBLOCK bit is cleared; the other status flags are written back as they were read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  return WithBrokenPipeHeld([&] {
    for (const ByteSpan part : parts)
      if (!WriteAll(fd.get(), part)) return false;
    return true;
  });
}

}  // namespace

bool WriteFileSafely(const std::filesystem::path& path, std::span<const ByteSpan> parts,
                     FileSync sync) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link shows up as itself and is written through in
  // place. A path that cannot be examined, such as a missing one, goes to the replacement, which
  // can make the file.
  const bool exists = ::lstat(path.c_str(), &info) == 0;
  if (exists && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) return WriteInto(path, parts);
  return ReplaceFileGathered(path, parts, sync);
}

bool WriteFileSafely(const std::filesystem::path& path, std::string_view text, FileSync sync) {
  const ByteSpan parts[] = {AsBytes(text)};
  return WriteFileSafely(path, parts, sync);
}

bool WritePrivateFile(const std::filesystem::path& path, std::string_view text) {
  // O_NOFOLLOW makes open fail when the last component is a symbolic link. The mode given here
  // applies only to a file that this call creates.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // A file that was there keeps its mode through open: it is narrowed before the write.
  if (!fd || ::fchmod(fd.get(), 0600) != 0) return false;
  return WriteAll(fd.get(), AsBytes(text));
}

bool AppendToFile(const std::filesystem::path& path, std::string_view text) {
  auto file = CurrentEnv().OpenForWriting(path, WriteMode::kAppend);
  if (!file) return false;
  const bool ok = file->Append(AsBytes(text));
  // Close is called before `ok` is looked at, so the file is closed after a failed append as well.
  return file->Close() && ok;
}

bool MakeFolder(const std::filesystem::path& path) { return CurrentEnv().MakeFolder(path); }

bool MakeFolders(const std::filesystem::path& path) {
  if (path.empty()) return true;
  if (IsFolder(path)) return true;
  // Climbs to the nearest existing folder, then makes the missing ones on the way back: with only
  // a present, a/b/c makes a/b and then a/b/c. The root is its own parent, so comparing the two
  // stops the climb there.
  const auto parent = path.parent_path();
  if (!parent.empty() && parent != path && !MakeFolders(parent)) return false;
  return MakeFolder(path);
}

std::optional<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path) {
  return CurrentEnv().ListFolder(path);
}

bool RemoveFile(const std::filesystem::path& path) { return CurrentEnv().RemoveFile(path); }

bool RemoveFolder(const std::filesystem::path& path) { return CurrentEnv().RemoveFolder(path); }

bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return CurrentEnv().Rename(from, to);
}

bool CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The whole source is held in memory while it is copied.
  const auto bytes = ReadFile(from);
  return bytes && ReplaceFile(to, *bytes);
}

bool LinkFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  return CurrentEnv().Link(from, to);
}

bool RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return CurrentEnv().RenameNoReplace(from, to);
}

std::optional<std::uint64_t> ReadSequentially(const std::filesystem::path& path, std::size_t block,
                                              const std::function<void(std::size_t)>& on_block) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // With an empty buffer read would return 0 at once, which looks like the end of the file, so a
  // block of zero becomes 16384.
  std::vector<char> buffer(block == 0 ? 16384 : block);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) return total;
    total += static_cast<std::uint64_t>(got);
    // Reports what was really read, so the last block may be smaller: 40000 bytes in blocks of
    // 16384 typically arrive as 16384, 16384 and 7232.
    if (on_block) on_block(static_cast<std::size_t>(got));
  }
}

namespace {

// Reads up to `size` bytes, fewer only at the end of the file; -1 on a failed read.
ssize_t ReadFull(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, buffer + done, size - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

std::optional<bool> SameFileContents(const std::filesystem::path& a,
                                     const std::filesystem::path& b) {
  UniqueFd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC));
  if (!first || !second) return std::nullopt;
  ::posix_fadvise(first.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  ::posix_fadvise(second.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<char> x(kBlock), y(kBlock);
  for (;;) {
    // Plain read may return less than asked before the end. ReadFull fills both blocks, so that
    // such a short read is not taken for a difference in length.
    const ssize_t got_x = ReadFull(first.get(), x.data(), kBlock);
    const ssize_t got_y = ReadFull(second.get(), y.data(), kBlock);
    if (got_x < 0 || got_y < 0) return std::nullopt;
    // Blocks are full except at the end of a file, so unequal counts mean unequal lengths, and two
    // counts of zero mean that both files ended together.
    if (got_x != got_y) return false;
    if (got_x == 0) return true;
    if (std::memcmp(x.data(), y.data(), static_cast<std::size_t>(got_x)) != 0) return false;
  }
}

std::optional<bool> FileHoldsParts(const std::filesystem::path& path,
                                   std::span<const ByteSpan> parts) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::nullopt;
  std::uint64_t expected = 0;
  for (const auto& part : parts) expected += part.size();
  // Comparing lengths first rejects a file with extra bytes after the parts, which the loop below
  // would not notice.
  if (static_cast<std::uint64_t>(info.st_size) != expected) return false;
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<char> block(kBlock);
  for (const auto& part : parts) {
    for (std::size_t done = 0; done < part.size();) {
      // A part of 150000 bytes is compared in steps of 65536, 65536 and 18928.
      const std::size_t want = std::min(kBlock, part.size() - done);
      const ssize_t got = ReadFull(fd.get(), block.data(), want);
      if (got < 0) return std::nullopt;
      // The length matched above, so a short read here means that the file shrank in the meantime.
      if (static_cast<std::size_t>(got) != want ||
          std::memcmp(block.data(), part.data() + done, want) != 0)
        return false;
      done += want;
    }
  }
  return true;
}

bool SyncFileSystem(const std::filesystem::path& path) {
  // An empty path, as the parent of a bare file name is, stands for the current folder.
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_CLOEXEC));
  return fd && ::syncfs(fd.get()) == 0;
}

bool SyncFolder(const std::filesystem::path& path) { return CurrentEnv().SyncFolder(path); }

bool MoveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (RenameFile(from, to)) return true;
  // EXDEV is the one rename failure that a copy can get round. The source is removed only once the
  // copy has been synced and renamed into place.
  if (errno != EXDEV) return false;
  return CopyFile(from, to) && RemoveFile(from);
}

std::optional<FileInfo> GetFileInfo(const std::filesystem::path& path) {
  return CurrentEnv().GetFileInfo(path);
}

std::optional<std::uint64_t> FileSize(const std::filesystem::path& path) {
  const auto info = GetFileInfo(path);
  if (!info) return std::nullopt;
  return info->size;
}

std::optional<std::int64_t> ModificationTime(const std::filesystem::path& path) {
  const auto info = GetFileInfo(path);
  if (!info) return std::nullopt;
  return info->modified;
}

// Any failure of GetFileInfo reads as absence, not only a missing entry.
bool FileExists(const std::filesystem::path& path) { return GetFileInfo(path).has_value(); }

bool IsFolder(const std::filesystem::path& path) {
  const auto info = GetFileInfo(path);
  return info && info->is_folder;
}

std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path) {
  return CurrentEnv().FreeSpace(path);
}

}  // namespace platform
