/*
 * Measures the free space of device folders afresh on every call and picks the device that takes a
 * new object. Each measure ends in MeasureFolder, so the ignore switch and the substitute for an
 * unreadable folder apply to all of them alike. ChooseStoreDevice takes the first MAG device with
 * room, then a mirror if allowed, then the roomiest MAG, and starts a detached purge thread when
 * space runs short. That thread runs a copy of the routine installed by SetOutOfSpacePurge, and
 * one atomic flag keeps a second thread from starting meanwhile.
 */
#include "devices/free_space.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <mutex>

#include "platform/files.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"

namespace tarvo {

namespace {

// The nearest folder that exists on the way up from `folder` (the folder itself when it does).
std::string NearestExisting(std::string folder) {
  if (folder.empty()) folder = ".";
  while (true) {
    // A plain file of this name does not count, so the search goes on to its parent.
    if (const auto info = platform::GetFileInfo(folder); info && info->is_folder) return folder;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // Trailing slashes must be gone by now, or the cut would only remove the slash and test the
    // same folder again. With only /data present, /data/mag0/new is tried as itself, /data/mag0
    // and then /data.
    const std::size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    folder.resize(slash);
  }
}

FreeSpaceReading MeasureOf(const std::vector<std::string>& folders, unsigned n) {
  // Such a slot measures 0 MB and is no substitute. Without the folder test, an empty text would
  // be measured as the current folder.
  if (n >= folders.size() || !NamesDeviceFolder(folders[n])) return {};
  return MeasureFolder(folders[n]);
}

std::mutex& PurgeLock() {
  static std::mutex lock;
  return lock;
}
PurgeRoutine& Purge() {
  static auto* routine = new PurgeRoutine;
  return *routine;
}
std::atomic<bool> out_of_space_running{false};

void StartOutOfSpaceThread(int need) {
  bool expected = false;
  // Only the caller that turns the flag from false to true goes on; the need of any other caller
  // is dropped, not queued.
  if (!out_of_space_running.compare_exchange_strong(expected, true)) return;
  ConsoleSink.Printf("***ALERT: RUNNING OUT OF FREE SPACE\n");
  PurgeRoutine routine;
  {
    // Copying under the lock lets a new routine be installed during a purge without touching the
    // running one, and the lock is not held while the purge works.
    std::lock_guard hold(PurgeLock());
    routine = Purge();
  }
  // The 61440-byte stack of old is too small for the purge's database work; the default is
  // used.
  const bool started = platform::StartDetachedThread([routine, need] {
    if (routine)
      routine(need);
    else
      ConsoleSink.Printf("***Out of space purge: not configured\n");
    out_of_space_running.store(false);
  });
  // A thread that never began cannot clear the flag, and no later purge could start.
  if (!started) out_of_space_running.store(false);
}

// The device of a kind with the most free space: the first of equals, device 0 when none
// has any.
struct RoomiestDevice {
  int which = 0;
  unsigned mb = 0;
};

RoomiestDevice Roomiest(const std::vector<std::string>& folders) {
  RoomiestDevice best;
  for (unsigned n = 0; n < folders.size(); ++n) {
    const unsigned mb = MeasureOf(folders, n).mb;
    if (mb > best.mb) best = {static_cast<int>(n), mb};
  }
  return best;
}

}  // namespace

FreeSpaceReading MeasureFolder(std::string_view folder_text) {
  const auto table = CurrentDevices();
  if (table->IgnoreMAGDeviceThreshHold) return {10000, true};
  // A text without '%' is kept whole, because substr accepts npos as its length.
  std::string root(folder_text.substr(0, folder_text.find('%')));
  root = NearestExisting(NativePath(root));
  const auto bytes = platform::FreeSpace(root);
  if (!bytes) {
    DebugSink.Printf("***Error getting free store for device %s\n", root.c_str());
    return {1000, true};
  }
  const unsigned long long mb = *bytes >> 20;
  // The clamp keeps the value non-negative when it is cast to int, as in the log line below.
  const unsigned value = mb > static_cast<unsigned long long>(INT_MAX) ? INT_MAX : unsigned(mb);
  DebugSink.Printf("FreeStore Left %d on %s\n", static_cast<int>(value), root.c_str());
  return {value, false};
}

unsigned MAGFreeSpace(unsigned n) { return MeasureOf(CurrentDevices()->MAG, n).mb; }
unsigned MIRRORFreeSpace(unsigned n) { return MeasureOf(CurrentDevices()->MIRROR, n).mb; }
unsigned CACHEFreeSpace(unsigned n) { return MeasureOf(CurrentDevices()->CACHE, n).mb; }
unsigned FolderFreeSpace(std::string_view root) { return MeasureFolder(root).mb; }

FreeSpaceReading MaxMAGFreeSpaceReading() {
  const auto table = CurrentDevices();
  FreeSpaceReading best;
  for (unsigned n = 0; n < table->MAG.size(); ++n) {
    const FreeSpaceReading r = MeasureOf(table->MAG, n);
    // One substitute marks the whole result, even when another device supplies the maximum: a real
    // 5000 and a substitute 1000 give 5000 with the mark set.
    best.substitute = best.substitute || r.substitute;
    if (r.mb > best.mb) best.mb = r.mb;
  }
  return best;
}

unsigned MaxMAGFreeSpace() { return MaxMAGFreeSpaceReading().mb; }

// The answer is also 0 when there are no MAG devices, so the caller must check it against the
// list.
int MostFreeMAGDevice() { return Roomiest(CurrentDevices()->MAG).which; }

int MostFreeCACHEDevice(unsigned need) {
  const auto table = CurrentDevices();
  if (table->CACHE.empty()) return -1;
  const RoomiestDevice best = Roomiest(table->CACHE);
  return best.mb < need ? -1 : best.which;
}

int ChooseStoreDevice(std::string& device, int flags) {
  if (!(flags & kDeviceWanted)) return 0;
  const auto table = CurrentDevices();
  // A negative setting counts as 0; cast straight to unsigned it would become huge and rule out
  // every device.
  const unsigned full = static_cast<unsigned>(std::max(0, table->MAGDeviceFullThreshHold));
  const int thresh = table->MAGDeviceThreshHold;
  for (unsigned n = 0; n < table->MAG.size(); ++n) {
    const unsigned mb = MeasureOf(table->MAG, n).mb;
    if (mb <= full) continue;
    device = "MAG" + std::to_string(n);
    // The object still goes to this device. With a threshold of 200 and 150 MB free, the purge is
    // asked for 1200 MB.
    if (thresh != 0 && static_cast<long long>(mb) < thresh) StartOutOfSpaceThread(thresh + 1000);
    return 1;
  }
  if (flags & kMirrorAllowed) {
    for (unsigned n = 0; n < table->MIRROR.size(); ++n) {
      if (MeasureOf(table->MIRROR, n).mb > full) {
        device = "MIRROR" + std::to_string(n);
        return 1;
      }
    }
  }
  // The last resort takes a MAG device at or below the full mark, counting on the purge started
  // with it; a threshold of 0 turns this off.
  if (thresh == 0 || (flags & kNoFallback)) return 0;
  const int roomiest = MostFreeMAGDevice();
  if (roomiest >= static_cast<int>(table->MAG.size()) || !NamesDeviceFolder(table->MAG[roomiest]))
    return 0;
  device = "MAG" + std::to_string(roomiest);
  StartOutOfSpaceThread(thresh + 1000);
  return 1;
}

std::string NoStoreDeviceText() {
  const auto table = CurrentDevices();
  if (table->MAG.empty()) return "*** Nothing stored: MAGDevices is 0, so there is no MAG device";
  std::string text;
  bool any_folder = false;
  for (unsigned n = 0; n < table->MAG.size(); ++n) {
    const std::string& folder = table->MAG[n];
    const std::string device = "MAG" + std::to_string(n);
    if (!text.empty()) text += "; ";
    if (!NamesDeviceFolder(folder)) {
      text += device + " has no folder (MAGDevice" + std::to_string(n) +
              " is missing or empty in dicom.ini)";
      continue;
    }
    any_folder = true;
    const FreeSpaceReading reading = MeasureFolder(folder);
    text.append(device).append(" ").append(folder).append(" has ");
    text.append(std::to_string(reading.mb)).append(" MB free");
  }
  // The threshold is mentioned only if at least one device has a folder, since otherwise space was
  // not the cause.
  if (!any_folder) return "*** Nothing stored: " + text;
  return "*** Out of disk space: " + text + "; a device takes objects only above " +
         "MAGDeviceFullThreshHold = " +
         std::to_string(std::max(0, table->MAGDeviceFullThreshHold)) + " MB";
}

void SetOutOfSpacePurge(PurgeRoutine routine) {
  std::lock_guard hold(PurgeLock());
  Purge() = std::move(routine);
}

bool OutOfSpaceThreadRunning() { return out_of_space_running.load(); }

}  // namespace tarvo
