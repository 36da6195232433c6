// Selecting patients for archival, and the patient-list, sizing and re-pointing operations that
// every archival and move operation uses.
//
// A selected patient's rows on device D carry the mark "D.Archiving"; the files stay where they
// are (the device folder is read from the name's prefix and number). When D is a pattern such
// as "MAG?", each row keeps its own device: MAG1 becomes MAG1.Archiving.
//
// Threads: the caller's. `db` may lend the run's connection; null opens one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "archival/archive_db.h"

namespace tarvo {

class Database;
class ExtendedPDU_Service;

// The patients with images on the device (pattern), least recently accessed first, at most
// 10000. The count, or -1 when the database cannot be read.
int MakePatientList(std::string_view device, std::vector<std::string>& list,
                    Database* db = nullptr);

// With `measure` 1 the size in KB of the patient's files on the device, else the number of its
// rows; -1 on a database failure. A file whose size cannot be read counts 0.
int ComputePatientSize(std::string_view device, std::string_view patient, int measure,
                       Database* db = nullptr);

// Runs the archive converter (when configured) and then recompression to `mode` (unless empty,
// "as" or "is") over the patient's files on the device.
void RecompressPatientForArchival(std::string_view device, std::string_view patient,
                                  std::string_view mode, ExtendedPDU_Service* host,
                                  Database* db = nullptr);

// The least (amount > 0) or most (amount < 0) recently used patients of the device whose sizes
// fit the amount in KB, each prepared for archival; ten misses end the walk. The kept count
// (the list holds them first), or -1 when no list can be made.
int GatherPatientsForArchival(std::string_view device, int amount, std::vector<std::string>& list,
                              std::string_view sort_column, ExtendedPDU_Service* host,
                              Database* db = nullptr);

// Marks the gathered patients of the device. 1 when patients were marked, else 0; a failed
// mark or size undoes every mark of every MAG device.
int SelectForArchival(std::string_view device, int amount, ExtendedPDU_Service* host);

// Every "MAGn.<anything>" row becomes "MAGn" again, for each MAG device. Returns 1.
int ResetArchiveFlags(Database* db = nullptr);

// Sets DeviceName to `new_device` (a name, quoted as a value) on the rows of the patient on the
// device (pattern), or on every row of the device when `patient` is empty. 1 when the update
// ran (also when it matched nothing), 0 when not.
int UpdateImageDevice(std::string_view device, std::string_view patient,
                      std::string_view new_device, Database* db = nullptr);

namespace archival {

// Gives each row of the patient (or series) on the device (pattern) the mark of its own
// device name: "MAG1" -> "MAG1.Archiving". 1, or 0 when an update failed.
int MarkForArchival(Database& db, KeyLevel level, std::string_view key, std::string_view device);

// The size (KB, or rows with `measure` 0) of the scope's rows, as ComputePatientSize.
int ComputeScopeSize(Database& db, KeyLevel level, std::string_view key, std::string_view device,
                     int measure);

// The undo of a failed selection: every mark on every MAG device goes.
void UndoAllMarks(Database* db);

}  // namespace archival
}  // namespace tarvo
