/*
 * Builds paths for temporary files from a configured or default folder and a fresh UID.
 */
#include "runtime/temp_file.h"

#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/uid.h"

namespace tarvo {

std::string TempFolder() {
  std::string folder = NativePath(GetMainIni("TempDir", "", 64));
  if (folder.empty()) folder = MAG0Folder() + "printer_files";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  (void)platform::MakeFolders(folder);  // a failure shows when the file is written
  // Slashes at the end were cut above, so "/tmp//" becomes "/tmp/".
  folder.push_back('/');
  return folder;
}

// TempFolder runs on each call, so a folder deleted meanwhile is made again.
std::string NewTempFile(std::string_view extension) {
  return TempFolder() + GenUID() + std::string(extension);
}

}  // namespace tarvo
