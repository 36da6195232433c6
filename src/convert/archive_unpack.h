// Dropped archives: unpacked with 7za into a folder of their own and walked there, within
// limits that no archive can talk its way past.
//
// An archive is unpacked at most 8 deep inside other archives, and only within ArchiveMaxSize
// bytes and ArchiveMaxEntries entries by its listing and by what it really unpacked to; one
// past them is refused for good. Its unpacking may also use no more than the free space of
// the unpack folder's file system beyond the room the store keeps (MAGDeviceFullThreshHold):
// 7za writes no file larger than that (past it, it ends), and is ended when the free space
// falls to that room all the same, so a listing that lies (a gzip of a forged size, say)
// cannot fill the disk. Partial output is removed before anything is measured.
//
// Threads: any; the nesting depth is counted per thread.
#pragma once

#include <functional>
#include <string>

#include "convert/folder_monitor.h"

namespace tarvo::convert {

// Unpacks `archive` (a path as the walk gives it) into a new folder and hands that folder,
// ending in '/', to `walk`; the folder is removed afterwards. `walk` answers false when it kept
// an entry because the server could not store it: the archive is then kept too
// (kServerFailed), to be unpacked again on a later pass. kRefused after a "***" line for an
// archive past its limits; kBadFile (after a "***" line with 7za's exit code) for one that 7za
// cannot unpack or that unpacks past its room; kServerFailed when 7za cannot be started or
// the file system has no room for what the archive lists.
ImportOutcome UnpackAndWalk(const std::string& archive,
                            const std::function<bool(const std::string& folder)>& walk);

// Whether this thread is walking an archive's unpack folder (whose entries cannot change, so a
// failed one is not tried again).
bool InsideArchive();

}  // namespace tarvo::convert
