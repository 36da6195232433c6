/*
 * Walks device folders and enters the files found there as rows of the image database. Regen()
 * goes through the devices, RegenDevice() finds the folder or disc folders to start from and
 * Walk() descends; each file ends in RegenOneFile(), which RegenFile() also reaches for a single
 * path. RegenOneFile() filters by name and content, takes the file's shared lock, loads the
 * object, runs the converter and saves the row. The outcomes add up in counters of the calling
 * thread.
 */
#include "store/regen.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/db_entry.h"
#include "store/upward.h"

namespace tarvo {

namespace {

// These names are passed over at each depth of a walk, but the folder a walk starts from is not
// tested.
bool SkippedFolder(const std::string& name) {
  return text::EqualsNoCase(name, "INCOMING") || text::EqualsNoCase(name, "PRINTER_FILES") ||
         text::EqualsNoCase(name, "BIN");
}

// symlink_status looks at the link itself, not its target. Following a linked folder could lead
// out of the device or round in a circle. A path that cannot be examined counts as no link.
bool IsSymlink(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_symlink(std::filesystem::symlink_status(path, error));
}

std::string StoredName(std::string_view relative) {
  std::string name(relative);
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

// Gives 0 when no converter hook is set, and the file is then entered as loaded. The Lua global is
// set before the call so that a script can tell which file it handles.
int RunRegenConverter(int number, DICOMDataObject* object, ExtendedPDU_Service& host,
                      const std::string& path) {
  const auto upward = CurrentStoreUpward();
  if (!upward->ExecuteConverter) return 0;
  if (upward->SetLuaGlobal) upward->SetLuaGlobal(&host, "Filename", path);
  ConverterCall call;
  call.object = object;
  call.number = number;
  call.association = &host;
  return upward->ExecuteConverter(call);
}

// Walks `folder` (ending in '/'), entering files with names relative to `device_folder`.
int Walk(Database& db, const std::string& folder, const std::string& device_folder,
         const std::string& device) {
  auto entries = platform::ListFolder(folder);
  if (!entries) return 0;
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const auto& entry : *entries) {
    const std::string path = folder + entry.name;
    if (entry.is_folder) {
      if (SkippedFolder(entry.name) || IsSymlink(path)) continue;
      // The result is ignored: a subfolder that cannot be listed does not end the walk, so 1 says
      // only that the top folder could be read.
      Walk(db, path + "/", device_folder, device);
    } else {
      // Cutting off the prefix relies on each path starting with device_folder: below /data/mag0/
      // the file /data/mag0/P1/a.dcm gets the name P1/a.dcm.
      RegenOneFile(db, std::string_view(path).substr(device_folder.size()), path, device);
    }
  }
  return 1;
}

// A file without an extension is read as DICOM only when it looks like one: "DICM" after the
// 128-byte preamble, or a data set that opens with an element of an even group below the pixel
// data, whose value length fits the file (implicit VR) or whose VR is two capital letters.
bool LooksLikeDicom(const std::string& path) {
  const auto head = platform::ReadFilePrefix(path, 132);
  if (!head) return true;  // unreadable: the load reports it
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>((*head)[i]); };
  if (head->size() == 132 && byte(128) == 'D' && byte(129) == 'I' && byte(130) == 'C' &&
      byte(131) == 'M')
    return true;
  if (head->size() < 8) return false;
  const unsigned group = byte(0) | byte(1) << 8;
  if (group % 2 != 0 || group < 0x0002 || group > 0x7FE0) return false;
  const auto upper = [](unsigned char c) { return c >= 'A' && c <= 'Z'; };
  if (upper(byte(4)) && upper(byte(5))) return true;
  // Little-endian length after the 4-byte tag: the bytes 08 00 05 00 0A 00 00 00 give group 8 and
  // length 10, which fits a file of 18 bytes or more.
  const std::uint64_t length =
      byte(4) | byte(5) << 8 | byte(6) << 16 | static_cast<std::uint64_t>(byte(7)) << 24;
  const auto size = platform::FileSize(path);
  return size && length <= *size - 8;
}

// Only digits at the end of the name count: CD0012 gives 12, while DISC2B has none there and gives
// 0.
int DiscNumber(const std::string& name) {
  std::size_t start = name.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(name[start - 1]))) --start;
  return start == name.size() ? 0 : std::atoi(name.c_str() + start);
}

}  // namespace

// One set per thread, so regenerations running side by side do not mix their counts and need no
// lock.
RegenCounts& RegenCountsOfThisThread() {
  thread_local RegenCounts counts;
  return counts;
}

int RegenOneFile(Database& db, std::string_view relative, const std::string& path,
                 std::string_view device) {
  RegenCounts& counts = RegenCountsOfThisThread();
  const auto pass_over = [&] {
    ++counts.skipped;
    return 0;
  };
  if (path.size() < 4) return pass_over();
  if (text::EndsWithNoCase(path, ".tmp")) return pass_over();  // a store's file being written
  ExtendedPDU_Service host;
  host.AttachRTC(&GlobalDictionary, false);
  const bool v2 = text::EndsWithNoCase(path, ".v2");
  const std::string_view last4 = std::string_view(path).substr(path.size() - 4);
  const bool named = text::EndsWithNoCase(path, ".dcm") || text::EndsWithNoCase(path, ".img");
  // Only the last four characters are searched for a dot, because names made of UIDs are full of
  // them: 1.2.840.12345 counts as bare, image.1 does not and is passed over.
  const bool bare = last4.find('.') == std::string_view::npos;
  if (!v2 && !named && !bare) return pass_over();
  if (bare && !LooksLikeDicom(path)) {
    DebugSink.Printf("[Regen] %s -passed over: not a DICOM file\n", path.c_str());
    return pass_over();
  }
  // A deletion holds the file's lock from its rows to its file: the file is entered whole
  // before it starts, or not at all once it has begun.
  const auto lock = platform::FileLock::Shared(path);
  // Only a vanished file ends here; a lock that fails for another reason does not keep the file
  // from being entered.
  if (!lock && errno == ENOENT) return pass_over();
  // While this thread waited for the lock, the file may have been removed or replaced under its
  // name; what is read must be the file that is locked.
  if (lock && !lock->StillNamedBy(path)) return pass_over();
  std::unique_ptr<DICOMDataObject> object =
      v2 ? LoadDICOMFile(path, 16384) : ReadDICOMFile(host, path);
  if (!object) {
    ++counts.failed;
    ConsoleSink.Printf("***[Regen] %s -FAILED: Error on Load\n", path.c_str());
    if (!v2) {
      // No object could be loaded, so the failure converter gets an empty one and learns the file
      // from the global. Its result changes nothing.
      DICOMDataObject empty;
      RunRegenConverter(kRegenFailConverter, &empty, host, path);
    }
    return 0;
  }
  // Runs before the row is saved, so what the converter changes in the object shows in the
  // database; the file is not written back.
  if (RunRegenConverter(kRegenConverter, object.get(), host, path) == kConverterDestroy)
    return pass_over();
  if (!IsSafeStoredName(relative) ||
      SaveToDB(db, *object, StoredName(relative), device) != RowOutcome::kEntered) {
    ++counts.failed;
    ConsoleSink.Printf("***[Regen] %s -FAILED: Error SQL Add\n", path.c_str());
    return 0;
  }
  ++counts.entered;
  ConsoleSink.Printf("[Regen] %s -SUCCESS\n", path.c_str());
  return 1;
}

int RegenDevice(std::string_view device_name, bool jukebox, std::string_view folder_arg) {
  Database db;
  if (!OpenImageDatabase(db)) return 0;
  const std::string device(device_name);
  std::string device_folder;
  if (!GetDeviceDirectory(device, device_folder)) return 0;
  if (jukebox) {
    // The disc folders are siblings, so the walk starts one level above the device's own folder:
    // /data/juke/CD0001/ becomes /data/juke. A folder directly below the root leaves an empty
    // parent and ends the call.
    std::string parent = device_folder.substr(0, device_folder.size() - 1);
    const std::size_t slash = parent.rfind('/');
    parent = slash == std::string::npos ? std::string() : parent.substr(0, slash);
    ConsoleSink.Printf("Regen directory = %s\n", parent.c_str());
    if (parent.empty()) return 0;
    parent += "/";
    auto entries = platform::ListFolder(parent);
    if (!entries) return 0;
    std::sort(entries->begin(), entries->end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const auto& entry : *entries) {
      if (!entry.is_folder) continue;
      // Each disc is a device of its own: folder CD0003 of JUKEBOX0 is entered as JUKEBOX0.3, with
      // names relative to that disc folder.
      const std::string disc = device + "." + std::to_string(DiscNumber(entry.name));
      const std::string disc_folder = parent + entry.name + "/";
      Walk(db, disc_folder, disc_folder, disc);
    }
    return 1;
  }
  std::string start = device_folder;
  if (!folder_arg.empty()) {
    // The folder must stay inside the device: ".." cannot climb out of it.
    const auto inside =
        PathInsideFolder(device_folder + std::string(folder_arg) + "/", device_folder);
    if (!inside) {
      ConsoleSink.Printf("***Regen: folder %.*s is not inside device %s\n",
                         static_cast<int>(folder_arg.size()), folder_arg.data(), device.c_str());
      return 0;
    }
    // Only the starting point moves. Names stay relative to the device folder, so a partial run
    // enters the same names as a full one.
    start = device_folder + *inside;
    if (start.back() != '/') start.push_back('/');
  }
  return Walk(db, start, device_folder, device);
}

int Regen() {
  const auto table = CurrentDevices();
  for (std::size_t i = 0; i < table->JUKEBOX.size(); ++i) {
    const std::string name = "JUKEBOX" + std::to_string(i);
    std::printf("Regen Device '%s'\n", name.c_str());
    // The result is ignored, so a device that cannot be opened or listed does not stop the ones
    // after it.
    RegenDevice(name, true);
  }
  for (std::size_t i = 0; i < table->MAG.size(); ++i) {
    const std::string name = "MAG" + std::to_string(i);
    std::printf("Regen Device '%s'\n", name.c_str());
    RegenDevice(name, false);
  }
  std::fflush(stdout);
  return 0;
}

int RegenFile(std::string_view path) {
  Database db;
  if (!OpenImageDatabase(db)) return 0;
  const auto found = FindMAGDeviceOfPath(path);
  if (!found) {
    std::fprintf(stderr, "File to enter is not on a MAG device\n");
    return 0;
  }
  return RegenOneFile(db, found->name, found->folder + found->name, found->device);
}

}  // namespace tarvo
