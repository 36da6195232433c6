#pragma once

// Files and folders, through the current Env (platform/env.h), so tests can inject faults.
// Paths use '/'. Failures return false / nullopt and leave errno set.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.h"

namespace platform {

// The whole file, read with one sized read.
[[nodiscard]] std::optional<Bytes> ReadFile(const std::filesystem::path& path);
// The whole file as text (bytes unchanged; no line-end conversion).
[[nodiscard]] std::optional<std::string> ReadTextFile(const std::filesystem::path& path);
// At most the first `limit` bytes.
[[nodiscard]] std::optional<Bytes> ReadFilePrefix(const std::filesystem::path& path,
                                                  std::uint64_t limit);

// How far a written file is made durable.
enum class FileSync {
  kSynced,    // the file and then its folder are synced: it survives a power cut
  kUnsynced,  // left to the kernel: it survives the process being killed, not a power cut
};

// A name in the same folder as `path` that no other writer of this process or another uses.
// It ends in ".tmp", so that whoever walks the folders (regeneration) can tell it from a
// stored file.
[[nodiscard]] std::filesystem::path TemporaryNameFor(const std::filesystem::path& path);

// Writes the parts in order (writev) into a new file under a temporary name beside `path`
// that no other writer of this process or another uses, checks its size and returns that
// name; the caller renames it into place (RenameFile) or removes it. On failure nothing is
// left behind and the result is nullopt.
[[nodiscard]] std::optional<std::filesystem::path> WriteBeside(const std::filesystem::path& path,
                                                               std::span<const ByteSpan> parts,
                                                               FileSync sync);

// Replaces `path` in one step: a reader sees the old file or the new one, never a part.
// Writes a temporary file in the same folder (WriteBeside) and renames it over `path`;
// kSynced also syncs the folder after the rename. An existing file's permissions carry
// over (a file readable only by its owner stays so). On any failure the temporary is
// removed, an existing file is left exactly as it was, and the result is false.
[[nodiscard]] bool ReplaceFile(const std::filesystem::path& path, ByteSpan bytes,
                               FileSync sync = FileSync::kSynced);
[[nodiscard]] bool ReplaceFile(const std::filesystem::path& path, std::string_view text,
                               FileSync sync = FileSync::kSynced);
// The same, writing the parts in order straight from the caller's buffers, so a large
// object is not staged in one buffer first.
[[nodiscard]] bool ReplaceFileGathered(const std::filesystem::path& path,
                                       std::span<const ByteSpan> parts,
                                       FileSync sync = FileSync::kSynced);

// Writes a whole file where a user or a setting named it (a converter's save or write, a
// script's Write, an export, a printed or converted file). A plain file is replaced (or made)
// in one step, as by ReplaceFileGathered. A named pipe, a device or a symbolic link is written
// into as it stands, as a file opened for writing is (a plain file that a link names is
// emptied first), since a replacement would swap it for a plain file. A pipe without a reader
// fails at once; one with a reader takes the bytes as it reads them.
[[nodiscard]] bool WriteFileSafely(const std::filesystem::path& path,
                                   std::span<const ByteSpan> parts,
                                   FileSync sync = FileSync::kUnsynced);
[[nodiscard]] bool WriteFileSafely(const std::filesystem::path& path, std::string_view text,
                                   FileSync sync = FileSync::kUnsynced);
// Makes or replaces `path` holding `text`, readable and writable by its owner only from the
// moment it exists (a password handed to a program). A symbolic link is refused.
[[nodiscard]] bool WritePrivateFile(const std::filesystem::path& path, std::string_view text);
// Adds `text` at the end of the file, creating it when missing (one write, O_APPEND).
[[nodiscard]] bool AppendToFile(const std::filesystem::path& path, std::string_view text);

// Makes one folder / every missing folder on the way. True when it exists afterwards.
[[nodiscard]] bool MakeFolder(const std::filesystem::path& path);
[[nodiscard]] bool MakeFolders(const std::filesystem::path& path);
// Entries of a folder in no particular order.
[[nodiscard]] std::optional<std::vector<FolderEntry>> ListFolder(const std::filesystem::path& path);
bool RemoveFile(const std::filesystem::path& path);
bool RemoveFolder(const std::filesystem::path& path);  // empty folders only
[[nodiscard]] bool RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Copies a file whole; `to` is replaced as by ReplaceFile.
[[nodiscard]] bool CopyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Gives the file `from` the second name `to` (a hard link, one file system) unless `to` exists.
[[nodiscard]] bool LinkFile(const std::filesystem::path& from, const std::filesystem::path& to);
// Renames `from` to `to` only when `to` does not exist (EEXIST otherwise); one file system.
[[nodiscard]] bool RenameNoReplace(const std::filesystem::path& from,
                                   const std::filesystem::path& to);
// Reads the file from start to end in blocks of `block` bytes, telling `on_block` the size of
// each, with the kernel told to expect sequential reads. The bytes read, or nullopt when the
// file cannot be opened or a read fails.
[[nodiscard]] std::optional<std::uint64_t> ReadSequentially(
    const std::filesystem::path& path, std::size_t block,
    const std::function<void(std::size_t)>& on_block);
// Whether two files hold the same bytes (same length and content), read side by side in
// blocks; nullopt when either cannot be opened or read.
[[nodiscard]] std::optional<bool> SameFileContents(const std::filesystem::path& a,
                                                   const std::filesystem::path& b);
// Whether the file holds exactly `parts`, one after the other, and nothing more; nullopt
// when it cannot be read.
[[nodiscard]] std::optional<bool> FileHoldsParts(const std::filesystem::path& path,
                                                 std::span<const ByteSpan> parts);
// Flushes everything written to the file system that holds `path` (syncfs): one call that makes
// a run of copies and renames durable before the originals go.
bool SyncFileSystem(const std::filesystem::path& path);
// Flushes the folder's entries to the device (after renames into it).
bool SyncFolder(const std::filesystem::path& path);
// Renames, or, across file systems, copies and then removes `from`. On failure `from` is
// still there and an existing `to` is unchanged.
[[nodiscard]] bool MoveFile(const std::filesystem::path& from, const std::filesystem::path& to);

[[nodiscard]] std::optional<FileInfo> GetFileInfo(const std::filesystem::path& path);
[[nodiscard]] std::optional<std::uint64_t> FileSize(const std::filesystem::path& path);
// Seconds since 1970-01-01 UTC.
[[nodiscard]] std::optional<std::int64_t> ModificationTime(const std::filesystem::path& path);
[[nodiscard]] bool FileExists(const std::filesystem::path& path);  // a file or a folder
[[nodiscard]] bool IsFolder(const std::filesystem::path& path);

// Bytes still free for writing on the file system that holds `path`.
[[nodiscard]] std::optional<std::uint64_t> FreeSpace(const std::filesystem::path& path);

}  // namespace platform
