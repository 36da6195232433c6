// The storage devices and free-space thresholds of the main section, rebuilt by every
// ReadMainConfig. Like the settings, the table is an immutable snapshot: a re-read swaps in a
// new one while readers keep the lists they hold.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct DeviceTable {
  // Folder texts as written in dicom.ini (a missing key gives "NULL"); device n of a kind is
  // entry n. CACHE folders hold two "%d" fields, JUKEBOX folders one (filled by the devices).
  std::vector<std::string> MAG, MIRROR, CACHE, JUKEBOX;
  int MAGDeviceThreshHold = 0;      // MB; below it the purge of old patients starts, 0 never
  int MAGDeviceFullThreshHold = 0;  // MB; at or below it a MAG device takes no new object
  int IgnoreMAGDeviceThreshHold = 0;
  std::string LRUSort;  // study column that orders archival and purge; empty: access time
  int ArchiveConverter0Length = 0;     // non-zero: an archive converter is configured
  int MoveDeviceConverter0Length = 0;  // non-zero: a move-device converter is configured
};

// The table in force; empty (no devices) until ReadMainConfig first runs. Never null.
std::shared_ptr<const DeviceTable> CurrentDevices();

// Reads the device keys of `section` and returns the table, without installing it.
DeviceTable ReadDeviceTable(std::string_view section);

// Reads the device keys of `section` and installs the table. Returns true.
bool ReadDeviceConfig(std::string_view section);

// Installs `table` (ReadMainConfig and tests).
void InstallDevices(DeviceTable table);

// The folder of MAG0 ending in '/', made native; empty when there is no MAG device or its
// folder is not configured.
std::string MAG0Folder();

// Whether a device's folder text names a folder: a missing key reads "NULL", and an empty
// value names none either. Objects never go to such a device.
bool NamesDeviceFolder(std::string_view folder);

}  // namespace tarvo
