// Removing stored files and the folders they leave empty.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// Removes the folders of `path` that are now empty, from the file's folder up to, not
// including, `folder` (the device folder). `path` must lie inside `folder`.
void RemoveEmptyFolders(std::string_view path, std::string_view folder);

// Removes the stored file `name` of `device` and, when `folders`, the folders it leaves empty
// below the device folder. Nothing when the device has no folder or the name is not safe.
// Returns the path tried (empty when none) and sets `removed`.
std::string RemoveStoredFile(std::string_view device, std::string_view name, bool folders,
                             bool& removed);

// The mirror device of a MAG device name ("MIRROR%d"), or empty when it has no folder.
std::string MirrorOf(std::string_view device);

}  // namespace tarvo
