// Device names and the folders they map to.
//
// A stored image row names its file by a device (DeviceName, "MAG0" and the like) and a name
// relative to that device's folder (ObjectFile, with '\' between folder levels). This header
// is the one place that turns the two into a path: GetDeviceDirectory gives the folder and
// StoredFilePath joins a stored name to it, refusing a name that would leave the folder.
//
// Device names are read as a kind prefix (MAG, MIRROR, CACHE, JUKEBOX, any letter case) and a
// number in the manner of atoi, so MAG0.Archiving, MAG0.3 and "MAG" all mean MAG0.
//
// Folders come from the device table in force (runtime/device_config.h); they are returned
// with '/' separators and a final '/'. A relative folder is relative to the working folder.
// Every function here may be called from any thread; none touches the file system except
// IsDirectory and DeviceUsedKB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class Database;

enum class DeviceKind { kNone, kMAG, kMIRROR, kCACHE, kJUKEBOX };

// The kind of a device name and the number after its prefix (atoi rules: 0 without digits).
DeviceKind DeviceKindOf(std::string_view device, int* number = nullptr);

// The number read after the first '.' of `text` that follows position `from` (atoi rules),
// or `missing` when there is no such '.'. Used for the CD and jukebox numbers of names.
int NumberAfterDot(std::string_view text, std::size_t from, int missing,
                   std::size_t* dot = nullptr);

// The folder of a device, ending in '/': 1 when the name denotes a configured device whose
// folder text names a folder (not empty, not the "NULL" of a missing key), else 0 with `folder`
// empty. CACHE and JUKEBOX folders are patterns
// filled with the numbers of the name; a pattern that holds anything but integer conversions
// is refused (0).
int GetDeviceDirectory(std::string_view device, std::string& folder);
std::string DeviceFolder(std::string_view device);

// True when `name` is a usable stored name: not empty, not absolute, no "." or ".." level, no
// empty level, no control byte and no level longer than 255 bytes. Either separator counts.
bool IsSafeStoredName(std::string_view name);

// The native path of a stored file: the device folder followed by `object_file` with its '\'
// turned into '/'. Empty when the device has no folder or the name is not safe.
std::string StoredFilePath(std::string_view device, std::string_view object_file);

// `folder` (ending in '/') followed by the native form of the stored name; empty when the name
// is not safe. The one joiner of a folder that a caller already holds and an ObjectFile value.
std::string JoinStoredName(std::string_view folder, std::string_view object_file);

// Whether two folders are one: the same path once normalised, or the same file-system object
// (device and inode) where both exist. Moving files between them would lose the only copy.
bool SameFolder(std::string_view a, std::string_view b);
// Whether both folders lie on one file system (a rename can move files between them). False
// when either cannot be examined.
bool SameFileSystem(std::string_view a, std::string_view b);

// `path` with "." levels dropped, ".." levels resolved and repeated '/' folded, lexically
// (no file system access). '\' counts as '/'. A ".." above the start stays.
std::string NormalisePath(std::string_view path);

// When `path`, normalised, lies inside `folder` (compared exactly, byte for byte), the part
// after the folder; otherwise nullopt.
std::optional<std::string> PathInsideFolder(std::string_view path, std::string_view folder);

// The MAG device (name and folder) whose folder holds `path`, after normalising; nullopt when
// none does. A relative folder holds an absolute path below it, and the other way round.
struct DeviceAndName {
  std::string device;  // "MAG%d"
  std::string folder;  // its folder, ending in '/'
  std::string name;    // the path below the folder, with '/'
};
std::optional<DeviceAndName> FindMAGDeviceOfPath(std::string_view path);

// Adds to the usage counter of a configured MAG device: 1, or 0 for any other name.
int AddDeviceUsage(std::string_view device, int amount);
// The current usage counter of MAG device n (0 when out of range).
int DeviceUsage(int n);

// 1 when the path (one trailing separator removed) exists and is a folder.
int IsDirectory(std::string_view path);

// KB in the files one level inside each sub folder of the device folder (INCOMING and BIN
// skipped), rounded; -1 when the device has no folder or it cannot be listed.
int DeviceUsedKB(std::string_view device);

// The text after a column name that matches `value`: "= 'v'" or, when it holds a wildcard,
// "LIKE 'pattern'...". Returns 1.
int MakeValueCondition(std::string_view value, std::string& condition, const Database& db);
// The same, matching the value exactly whatever it holds ("= 'v'"). For identifiers taken
// from rows or objects, which must never act as patterns.
int MakeExactCondition(std::string_view value, std::string& condition, const Database& db);

}  // namespace tarvo
