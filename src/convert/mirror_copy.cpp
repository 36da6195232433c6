#include "convert/mirror_copy.h"

#include <array>

#include "convert/queue_setup.h"
#include "devices/copy_file.h"
#include "devices/device_dir.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"

namespace tarvo::convert {
namespace {

constexpr std::size_t kPathWidth = 1024;
constexpr std::size_t kDestinationAt = 1024;
constexpr std::size_t kStartAt = 2048;

QueueHolder& Holder() {
  static QueueHolder holder;
  return holder;
}

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// The folders of `path` from `start` on, outside in; a folder that is there already is fine.
void MakeFoldersFrom(const std::string& path, std::size_t start) {
  for (std::size_t i = start; i < path.size(); ++i) {
    if (IsSeparator(path[i]) && i > 0) (void)platform::MakeFolder(NativePath(path.substr(0, i)));
  }
}

// True when the source is missing while the MAG folder that held it is there.
bool SourceDeleted(const std::string& source) {
  if (platform::FileExists(source)) return false;
  const auto device = FindMAGDeviceOfPath(source);
  return device && platform::IsFolder(NativePath(device->folder));
}

}  // namespace

ProcessingQueue& MirrorCopyQueue() {
  return Holder().Get([] {
    QueueOptions options = QueueOptionsFor(kMirrorCopyEntrySize, "CopyFailures");
    options.process = ProcessMirrorCopyEntry;
    options.max_retries = 0;
    return ProcessingQueue::Create(std::move(options));
  });
}

void QueueMirrorCopy(std::string_view source, std::string_view destination, int start_index) {
  ProcessingQueue& queue = MirrorCopyQueue();
  if (source.empty()) return;
  if (source.size() >= kPathWidth || destination.size() >= kPathWidth) {
    ConsoleSink.Printf("***Mirror copy: path too long, not copied: %.*s\n",
                       static_cast<int>(source.size()), source.data());
    return;
  }
  std::array<std::byte, kMirrorCopyEntrySize> entry{};
  PutField(entry, 0, kPathWidth, source);
  PutField(entry, kDestinationAt, kPathWidth, destination);
  entry[kStartAt] = static_cast<std::byte>(start_index & 0xFF);
  queue.Push(entry);
}

int ProcessMirrorCopyEntry(QueueEntry entry) {
  const std::string source(GetField(entry, 0, kPathWidth));
  const std::string destination(GetField(entry, kDestinationAt, kPathWidth));
  MakeFoldersFrom(destination, static_cast<std::size_t>(entry[kStartAt]));
  if (CopyFileContents(NativePath(source), NativePath(destination))) {
    // A file deleted while it was being copied has had its twin deleted too, possibly before
    // this copy came into place: the copy goes, so no twin outlives the file. Deleters remove
    // the file before its twin, so either they or this check remove the copy.
    if (!platform::FileExists(NativePath(source))) {
      (void)platform::RemoveFile(NativePath(destination));
      ConsoleSink.Printf("***Mirror copy: %s was deleted while it was copied; copy removed\n",
                         source.c_str());
      return 0;
    }
    ConsoleSink.Printf("Mirror copy: %s\n", destination.c_str());
    return 0;
  }
  if (SourceDeleted(source)) {
    ConsoleSink.Printf("***Mirror copy: %s was deleted before it was copied; dropped\n",
                       source.c_str());
    return 0;
  }
  ConsoleSink.Printf("***Writing mirror copy failed: %s\n", destination.c_str());
  return 1;
}

}  // namespace tarvo::convert
