// Finding a stored file that may have moved to another device.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// 1 when `object_file` exists as a regular file under the recorded device or, failing that,
// under its mirror, another jukebox or cache with the same CD numbers, any MAG or any MIRROR
// device; `folder` then holds that device's folder (ending in '/'), and folder + the native
// name is the path. 0 with `folder` empty when it is nowhere or the name is not safe.
int LocateImageFile(std::string_view device, std::string& folder, std::string_view object_file);

// The same, giving the full native path (empty when not found).
std::string LocateImagePath(std::string_view device, std::string_view object_file);

// A file that its row names and that is not found, for a message: "DEVICE NAME (no file at
// PATH)" with PATH the whole path where the device's folder would hold it, or "DEVICE NAME
// (DEVICE has no folder)" / "(the name leaves the device's folder)".
std::string MissingFileText(std::string_view device, std::string_view object_file);

}  // namespace tarvo
