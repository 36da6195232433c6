/*
 * Looks for a stored file on its recorded device first and then on the other devices that may hold
 * it, stopping at the first hit. Each candidate is a device name that passes through Holds, which
 * tests for the file and fills in the folder. LocateImagePath joins that folder and the name into
 * one path, while MissingFileText only words a failure and does no search of its own.
 */
#include "devices/locate.h"

#include <filesystem>

#include "devices/device_dir.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/test_mode.h"

namespace tarvo {

namespace {

bool Holds(const std::string& candidate, std::string_view object_file, std::string& folder) {
  const std::string path = StoredFilePath(candidate, object_file);
  if (path.empty()) return false;
  // In test mode the files carry the suffix (the loaders add it when they open them).
  const auto info = platform::GetFileInfo(path + TestModeSuffix());
  if (!info || info->is_folder) return false;
  // The folder is filled only after the file is found, so a miss leaves the caller's string as it
  // was.
  GetDeviceDirectory(candidate, folder);
  return true;
}

std::string WithNumber(std::string name, int number) {
  // A negative number means there is none: CACHE0 with 3 becomes CACHE0.3, and with -1 it stays
  // CACHE0.
  if (number >= 0) name += "." + std::to_string(number);
  return name;
}

}  // namespace

int LocateImageFile(std::string_view device, std::string& folder, std::string_view object_file) {
  folder.clear();
  const std::string recorded(device);
  const std::string name(object_file);
  DebugSink.Printf("Locating file:%s %s\n", recorded.c_str(), name.c_str());
  // The name is checked before any path is built from it; the folder is already empty by then.
  if (!IsSafeStoredName(object_file)) return 0;
  int n = -1;
  const DeviceKind kind = DeviceKindOf(device, &n);
  if (Holds(recorded, object_file, folder)) return 1;

  std::size_t first = std::string_view::npos;
  const int a = NumberAfterDot(device, 0, -1, &first);
  // Without a first dot there is no second number to look for, and b stays -1, which adds no
  // suffix.
  const int b = first == std::string_view::npos ? -1 : NumberAfterDot(device, first + 1, -1);

  // The mirror of the same number goes before the general search, so a hit there is logged as a
  // mirror and not as a wrong device.
  if (kind == DeviceKind::kMAG) {
    const std::string mirror = "MIRROR" + std::to_string(n);
    if (Holds(mirror, object_file, folder)) {
      DebugSink.Printf("***Located file on mirror device:%s instead of %s\n", mirror.c_str(),
                       recorded.c_str());
      return 1;
    }
  }
  const auto table = CurrentDevices();
  auto found = [&](const std::string& candidate) {
    if (!Holds(candidate, object_file, folder)) return false;
    DebugSink.Printf("***Located file on wrong device:%s instead of %s\n", candidate.c_str(),
                     recorded.c_str());
    return true;
  };
  if (kind == DeviceKind::kJUKEBOX) {
    for (int j = 0; j < static_cast<int>(table->JUKEBOX.size()); ++j)
      if (j != n && found(WithNumber("JUKEBOX" + std::to_string(j), a))) return 1;
    // With n 2 and a 1 the names tried are CACHE0.2.1, CACHE1.2.1 and so on.
    for (int c = 0; c < static_cast<int>(table->CACHE.size()); ++c)
      if (found(WithNumber(WithNumber("CACHE" + std::to_string(c), n), a))) return 1;
  }
  if (kind == DeviceKind::kCACHE) {
    for (int j = 0; j < static_cast<int>(table->JUKEBOX.size()); ++j)
      if (found(WithNumber("JUKEBOX" + std::to_string(j), b))) return 1;
  }
  for (int m = 0; m < static_cast<int>(table->MAG.size()); ++m)
    if (found("MAG" + std::to_string(m))) return 1;
  for (int m = 0; m < static_cast<int>(table->MIRROR.size()); ++m)
    if (found("MIRROR" + std::to_string(m))) return 1;
  folder.clear();
  return 0;
}

std::string LocateImagePath(std::string_view device, std::string_view object_file) {
  std::string folder;
  if (!LocateImageFile(device, folder, object_file)) return {};
  // The path lacks the test mode suffix, although Holds looked for the file with it.
  return folder + NativePath(object_file);
}

std::string MissingFileText(std::string_view device, std::string_view object_file) {
  std::string text = std::string(device) + " " + std::string(object_file);
  if (DeviceFolder(device).empty()) return text + " (" + std::string(device) + " has no folder)";
  const std::string path = StoredFilePath(device, object_file);
  if (path.empty()) return text + " (the name leaves the device's folder)";
  std::error_code error;
  // The error_code form does not throw on a failed lookup; the path is then shown as it was built.
  const auto whole = std::filesystem::absolute(path, error);
  return text + " (no file at " + (error ? path : whole.lexically_normal().string()) + ")";
}

}  // namespace tarvo
