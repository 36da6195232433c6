#include "convert/archive_unpack.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/files.h"
#include "platform/process.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/execute_process.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"

namespace tarvo::convert {
namespace {

// What an archive may hold: how deep archives may lie inside archives, and how many bytes and
// entries one may unpack to (settings ArchiveMaxSize and ArchiveMaxEntries).
constexpr int kMaxArchiveDepth = 8;
constexpr std::uint64_t kDefaultArchiveMaxSize = std::uint64_t{4} << 30;
constexpr std::uint64_t kDefaultArchiveMaxEntries = 100000;
// How often a running unpack looks at the free space it leaves.
constexpr auto kRoomCheck = std::chrono::milliseconds(100);
// The exit codes of a 7za that wrote past its file-size limit or that we ended.
constexpr int kEndedPastLimit = 128 + 25;  // SIGXFSZ
constexpr int kEndedByUs = 128 + 9;        // SIGKILL

// The archives being unpacked on this thread, around the walk of each unpack folder.
thread_local int archive_depth = 0;

std::uint64_t SettingOr(std::string_view key, std::uint64_t fallback) {
  const std::string value = GetMainIni(key, "", 64);
  if (value.empty()) return fallback;
  char* end = nullptr;
  const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
  return end == value.c_str() ? fallback : number;
}

struct Contents {
  std::uint64_t bytes = 0;
  std::uint64_t entries = 0;
};

// What 7za's technical listing says the archive holds; nullopt when it cannot list it.
std::optional<Contents> ListedContents(const std::string& archive) {
  const std::string listing = NewTempFile(".txt");
  platform::ProcessOptions options;
  options.output_file = NativePath(listing);
  const auto status = ExecuteProcess({"7za", "l", "-slt", NativePath(archive)}, options);
  const auto text = platform::ReadTextFile(NativePath(listing));
  (void)platform::RemoveFile(NativePath(listing));
  if (!status || *status != 0 || !text) return std::nullopt;
  Contents contents;
  // The archive's own description comes before the line of dashes, its entries after it.
  const std::size_t start = text->find("\n----------\n");
  if (start == std::string::npos) return contents;
  std::string_view rest = std::string_view(*text).substr(start);
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t end = rest.find('\n', at);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view line = rest.substr(at, end - at);
    if (line.starts_with("Path = ")) ++contents.entries;
    if (line.starts_with("Size = "))
      contents.bytes += std::strtoull(std::string(line.substr(7)).c_str(), nullptr, 10);
    at = end + 1;
  }
  return contents;
}

// What an unpack folder really holds (an archive's listing may understate it).
Contents FolderContents(const std::string& folder) {
  Contents contents;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(NativePath(folder), error), end;
       !error && it != end; it.increment(error)) {
    ++contents.entries;
    if (it->is_regular_file(error)) contents.bytes += it->file_size(error);
  }
  return contents;
}

// Why `contents` may not be unpacked, or empty.
std::string OverLimits(const Contents& contents) {
  const std::uint64_t max_bytes = SettingOr("ArchiveMaxSize", kDefaultArchiveMaxSize);
  const std::uint64_t max_entries = SettingOr("ArchiveMaxEntries", kDefaultArchiveMaxEntries);
  if (contents.bytes > max_bytes)
    return std::to_string(contents.bytes) + " bytes, more than ArchiveMaxSize " +
           std::to_string(max_bytes);
  if (contents.entries > max_entries)
    return std::to_string(contents.entries) + " entries, more than ArchiveMaxEntries " +
           std::to_string(max_entries);
  return {};
}

// The free space an unpack must leave: the room below which the store counts a device full.
std::uint64_t Reserve() {
  const int full_mb = CurrentDevices()->MAGDeviceFullThreshHold;
  return std::uint64_t(std::max(full_mb, 1)) << 20;
}

// What an unpack into `folder` may write: ArchiveMaxSize, and no more than the free space
// beyond the reserve (when it can be read).
std::uint64_t Budget(const std::string& folder) {
  const std::uint64_t max_size = SettingOr("ArchiveMaxSize", kDefaultArchiveMaxSize);
  const auto free = platform::FreeSpace(NativePath(folder));
  if (!free) return max_size;
  const std::uint64_t room = *free > Reserve() ? *free - Reserve() : 0;
  return std::min(room, max_size);
}

// Runs 7za into `folder` with no file past `budget` bytes, and ends it if the free space falls
// to the reserve meanwhile. Its exit code; nullopt when it could not start (after a "***"
// line).
std::optional<int> RunUnpacker(const std::string& archive, const std::string& folder,
                               std::uint64_t budget) {
  platform::ProcessOptions options;
  options.output_file = "/dev/null";
  options.file_size_limit = budget;
  const std::vector<std::string> argv = {"7za", "-y", "-o" + NativePath(folder), "x",
                                         NativePath(archive)};
  errno = 0;
  std::optional<platform::Process> unpacker = platform::StartProcess(argv, options);
  if (!unpacker) {
    ConsoleSink.Printf("***Failed to create process %s: %d\n", argv[0].c_str(), errno);
    return std::nullopt;
  }
  for (;;) {
    if (const auto status = unpacker->Wait(kRoomCheck)) return status;
    const auto free = platform::FreeSpace(NativePath(folder));
    if (free && *free <= Reserve()) {
      unpacker->Kill();
      return unpacker->Wait(std::chrono::milliseconds(-1));
    }
  }
}

// What a failed unpack of `archive` counts as, after its "***" line and with its partial
// output already removed: a 7za that did not run, or a file system without room for what the
// archive lists, is the server's own failure and keeps the archive for a later pass; anything
// else (an unpack that ran past its room included) is an attempt at a bad file.
ImportOutcome UnpackFailure(const std::string& archive, const std::string& folder,
                            std::optional<int> status, const std::optional<Contents>& listed,
                            std::uint64_t budget) {
  if (!status) {
    ConsoleSink.Printf("***[AddImageFile] %s not unpacked: 7za could not be started\n",
                       LogText(archive).c_str());
    return ImportOutcome::kServerFailed;
  }
  const auto free = platform::FreeSpace(std::filesystem::path(NativePath(folder)).parent_path());
  const bool no_room = free && *free < (listed ? listed->bytes : 0) + Reserve();
  const bool past_room = *status == kEndedPastLimit || *status == kEndedByUs;
  const std::string why =
      past_room ? " (it unpacked past the " + std::to_string(budget) + " bytes it may use)" : "";
  ConsoleSink.Printf("***[AddImageFile] %s not unpacked: 7za ended with %d%s%s\n",
                     LogText(archive).c_str(), *status, why.c_str(),
                     no_room ? " (too little free space, kept for a later pass)" : "");
  return no_room ? ImportOutcome::kServerFailed : ImportOutcome::kBadFile;
}

void RemoveTree(const std::string& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(NativePath(folder), ignored);
}

}  // namespace

bool InsideArchive() { return archive_depth > 0; }

ImportOutcome UnpackAndWalk(const std::string& archive,
                            const std::function<bool(const std::string& folder)>& walk) {
  if (archive_depth >= kMaxArchiveDepth) {
    ConsoleSink.Printf("***[AddImageFile] %s not unpacked: archives nested more than %d deep\n",
                       LogText(archive).c_str(), kMaxArchiveDepth);
    return ImportOutcome::kRefused;
  }
  const auto listed = ListedContents(archive);
  if (listed) {
    if (const std::string why = OverLimits(*listed); !why.empty()) {
      ConsoleSink.Printf("***[AddImageFile] %s not unpacked: it holds %s\n",
                         LogText(archive).c_str(), why.c_str());
      return ImportOutcome::kRefused;
    }
  }
  const std::string folder = NewTempFile("");
  (void)platform::MakeFolders(NativePath(folder));
  const std::uint64_t budget = Budget(folder);
  if (listed && listed->bytes > budget) {
    RemoveTree(folder);
    ConsoleSink.Printf(
        "***[AddImageFile] %s not unpacked: it lists %llu bytes, more than the %llu that the "
        "free space allows (kept for a later pass)\n",
        LogText(archive).c_str(), static_cast<unsigned long long>(listed->bytes),
        static_cast<unsigned long long>(budget));
    return ImportOutcome::kServerFailed;
  }
  const auto status = RunUnpacker(archive, folder, budget);
  // 7za's 1 is a warning; from 2 on it could not unpack the archive.
  if (!status || *status > 1) {
    RemoveTree(folder);
    return UnpackFailure(archive, folder, status, listed, budget);
  }
  ImportOutcome outcome = ImportOutcome::kDone;
  if (const std::string why = OverLimits(FolderContents(folder)); !why.empty()) {
    ConsoleSink.Printf("***[AddImageFile] %s not imported: it unpacked to %s\n",
                       LogText(archive).c_str(), why.c_str());
    outcome = ImportOutcome::kRefused;
  } else {
    ++archive_depth;
    const bool dealt_with = walk(folder + "/");
    --archive_depth;
    if (!dealt_with) {
      ConsoleSink.Printf("***[AddImageFile] %s kept: an object in it could not be stored\n",
                         LogText(archive).c_str());
      outcome = ImportOutcome::kServerFailed;
    }
  }
  RemoveTree(folder);
  return outcome;
}

}  // namespace tarvo::convert
