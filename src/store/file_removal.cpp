/*
 * Deletes a stored file, then climbs its path and drops folders until one refuses to go or the
 * device folder is reached.
 */
#include "store/file_removal.h"

#include "devices/device_dir.h"
#include "platform/files.h"

namespace tarvo {

void RemoveEmptyFolders(std::string_view path, std::string_view folder) {
  std::string p(path);
  while (true) {
    const std::size_t slash = p.rfind('/');
    // The '/' counts as part of `folder`: for "/d/" and "/d/a/x", "/d/a" goes, then the slash at 2
    // gives 3 <= 3 and stops.
    if (slash == std::string::npos || slash + 1 <= folder.size()) return;
    p.resize(slash);
    if (!platform::RemoveFolder(p)) return;  // not empty (or gone): the rest stays too
  }
}

std::string RemoveStoredFile(std::string_view device, std::string_view name, bool folders,
                             bool& removed) {
  // Set first, so an empty path reports false.
  removed = false;
  std::string path = StoredFilePath(device, name);
  if (path.empty()) return {};
  removed = platform::RemoveFile(path);
  if (folders) RemoveEmptyFolders(path, DeviceFolder(device));
  return path;
}

std::string MirrorOf(std::string_view device) {
  int n = 0;
  if (DeviceKindOf(device, &n) != DeviceKind::kMAG) return {};
  const std::string mirror = "MIRROR" + std::to_string(n);
  return DeviceFolder(mirror).empty() ? std::string() : mirror;
}

}  // namespace tarvo
