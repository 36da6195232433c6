// Rebuilding the image database from the files on the storage devices.
//
// Every file that looks like a stored object is entered with SaveToDB under its name relative
// to the device folder (with '\' between levels, as the ObjectFile column keeps it) and its
// device's name. Files are visited in name order; the folders INCOMING, PRINTER_FILES and BIN
// (any case), temporary files of the store (".tmp"), folders reached through symbolic links and
// files without an extension whose first bytes are not those of a DICOM file (a database's own
// files, say) are passed over without a failure line, and so is a file that a deletion removes
// meanwhile (each file is entered under its shared lock, platform/file_lock.h). Nothing is
// changed on disk.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

class Database;

// What the regenerations run on the calling thread did with the files they met, counted from
// the thread's first regeneration (or the last reset). Passed over: names that are not those of
// stored objects, files without DICOM content and files a Regen converter rejected.
struct RegenCounts {
  long entered = 0, skipped = 0, failed = 0;
};
RegenCounts& RegenCountsOfThisThread();

// Every JUKEBOX device, then every MAG device. Returns 0.
int Regen();
// One device (`jukebox`: a JUKEBOX device whose disc folders are walked), or one folder below
// it. 1 when it could be listed and walked.
int RegenDevice(std::string_view device, bool jukebox, std::string_view folder = {});
// One file under a MAG device folder. 1 when it was entered.
int RegenFile(std::string_view path);
// One file: `relative` is its name below the device folder. 1 when it was entered.
int RegenOneFile(Database& db, std::string_view relative, const std::string& path,
                 std::string_view device);

}  // namespace tarvo
