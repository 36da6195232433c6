// Free space of the device folders and the choice of a device for a new object.
//
// Free space is read through platform::FreeSpace (statvfs on the folder, or on its nearest
// existing parent), so a test can set it with a platform::Env. It is a count of whole MB
// clamped to the int range. With IgnoreMAGDeviceThreshHold set every measure is 10000 MB; a
// folder whose space cannot be read measures 1000 MB ("***Error getting free store for
// device %s"). Those two are substitutes, not readings: Measure says so, and the purge never
// deletes on one.
//
// Nothing is cached: every call asks the file system. Any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

struct FreeSpaceReading {
  unsigned mb = 0;
  bool substitute = false;  // 10000 (ignored) or 1000 (could not be read)
};

// The measure of one folder text as configured (a CACHE pattern is measured on its text before
// the first '%').
FreeSpaceReading MeasureFolder(std::string_view folder_text);

unsigned MAGFreeSpace(unsigned n);
unsigned MIRRORFreeSpace(unsigned n);
unsigned CACHEFreeSpace(unsigned n);
unsigned FolderFreeSpace(std::string_view root);
unsigned MaxMAGFreeSpace();
// The largest free space over the MAG devices, and whether any reading was a substitute.
FreeSpaceReading MaxMAGFreeSpaceReading();
int MostFreeMAGDevice();
int MostFreeCACHEDevice(unsigned need);

// Flags of ChooseStoreDevice.
inline constexpr int kDeviceWanted = 1;
inline constexpr int kMirrorAllowed = 8;
inline constexpr int kNoFallback = 0x100;

// "MAG%d" or "MIRROR%d" in `device` and 1, or 0 when no device may be used. May start the
// out-of-space purge (at most one at a time).
int ChooseStoreDevice(std::string& device, int flags);

// Why ChooseStoreDevice found no MAG device, as one "***" line without its line end: each
// device's folder and free space and the MAGDeviceFullThreshHold in force, or that a device
// has no folder configured.
std::string NoStoreDeviceText();

// The purge that the out-of-space thread runs with the need in MB. The object store installs
// it (calls upward); without one the thread only logs that nothing is configured.
using PurgeRoutine = std::function<int(int need)>;
void SetOutOfSpacePurge(PurgeRoutine routine);
// True while an out-of-space thread runs.
bool OutOfSpaceThreadRunning();

}  // namespace tarvo
