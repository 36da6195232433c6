#include "runtime/device_config.h"

#include <algorithm>

#include "runtime/config.h"
#include "runtime/snapshot.h"

namespace tarvo {

namespace {

Snapshot<DeviceTable>& Current() {
  static auto* current = new Snapshot<DeviceTable>;  // never destroyed: read until exit
  return *current;
}

std::vector<std::string> ReadList(const std::string& section, const std::string& file,
                                  std::string_view count_key, std::string_view count_default,
                                  std::string_view kind) {
  const int count = std::max(
      0, IniSettingNumber(GetIniString(section, count_key, count_default, file), count_default));
  std::vector<std::string> folders;
  folders.reserve(count);
  for (int n = 0; n < count; ++n) {
    const std::string key = std::string(kind) + "Device" + std::to_string(n);
    folders.push_back(GetIniString(section, key, "NULL", file, 500));
  }
  return folders;
}

}  // namespace

DeviceTable ReadDeviceTable(std::string_view section_name) {
  const std::string section(section_name);
  const std::string file = ConfigFile();
  DeviceTable table;
  table.MAGDeviceThreshHold = GetIniInt(section, "MAGDeviceThreshHold", "0", file);
  table.MAGDeviceFullThreshHold = GetIniInt(section, "MAGDeviceFullThreshHold", "30", file);
  table.IgnoreMAGDeviceThreshHold = GetIniInt(section, "IgnoreMAGDeviceThreshHold", "0", file);
  table.LRUSort = GetIniString(section, "LRUSort", "", file, 64);
  table.MAG = ReadList(section, file, "MAGDevices", "1", "MAG");
  table.MIRROR = ReadList(section, file, "MIRRORDevices", "0", "MIRROR");
  table.CACHE = ReadList(section, file, "CACHEDevices", "0", "CACHE");
  table.JUKEBOX = ReadList(section, file, "JUKEBOXDevices", "0", "JUKEBOX");
  table.ArchiveConverter0Length =
      int(GetIniString(section, "ArchiveConverter0", "", file, 512).size());
  table.MoveDeviceConverter0Length =
      int(GetIniString(section, "MoveDeviceConverter0", "", file, 512).size());
  return table;
}

bool ReadDeviceConfig(std::string_view section) {
  InstallDevices(ReadDeviceTable(section));
  return true;
}

void InstallDevices(DeviceTable table) { Current().Set(std::move(table)); }

std::shared_ptr<const DeviceTable> CurrentDevices() { return Current().Get(); }

std::string MAG0Folder() {
  const auto devices = CurrentDevices();
  if (devices->MAG.empty() || !NamesDeviceFolder(devices->MAG.front())) return {};
  std::string folder = NativePath(devices->MAG.front());
  if (!folder.empty() && folder.back() != '/') folder.push_back('/');
  return folder;
}

bool NamesDeviceFolder(std::string_view folder) { return !folder.empty() && folder != "NULL"; }

}  // namespace tarvo
