// The file work of archival and device moves: copy, compare, delete, move, test read and the
// move-device converter run over the stored files of one patient or one series on a device.
//
// Each operation of the family reads the image rows of its scope (the patient or series
// exactly, the device as a pattern), ends the read, and then works on the files: a file's path
// is the folder the caller gives followed by the row's ObjectFile, joined by the checked
// joiner, so a stored name that would leave the folder fails like a file that cannot be
// handled. Only the converter run takes each row's own device folder.
//
// The row forms (CopyRows and so on) let a run collect a scope's rows once and then copy,
// compare, re-point and delete exactly those rows, so that rows stored meanwhile are never
// re-pointed to files that were not copied.
//
// Results: 1 when every file was handled (also for a scope without rows), else 0 with a "***"
// line on the console. Folders given end in '/'. No database row changes here.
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

int CopyPatientFiles(std::string_view device, std::string_view patient, std::string_view from,
                     std::string_view to, Database* db = nullptr);
int CopySeriesFiles(std::string_view device, std::string_view series, std::string_view from,
                    std::string_view to, Database* db = nullptr);
int ComparePatientFiles(std::string_view device, std::string_view patient, std::string_view first,
                        std::string_view second, Database* db = nullptr);
int CompareSeriesFiles(std::string_view device, std::string_view series, std::string_view first,
                       std::string_view second, Database* db = nullptr);
// Deletes the files under `folder`; with a non-empty `copy_folder` only those whose copy is
// there (a file without one stops the walk; a file already gone whose copy exists is skipped).
int DeletePatientFiles(std::string_view device, std::string_view patient, std::string_view folder,
                       std::string_view copy_folder, Database* db = nullptr);
int DeleteSeriesFiles(std::string_view device, std::string_view series, std::string_view folder,
                      std::string_view copy_folder, Database* db = nullptr);
// Renames the files into `to` (one file system), never over an existing file.
int MovePatientFiles(std::string_view device, std::string_view patient, std::string_view from,
                     std::string_view to, Database* db = nullptr);
int TestReadPatientFiles(std::string_view device, std::string_view patient, std::string_view folder,
                         Database* db = nullptr);
int TestReadSeriesFiles(std::string_view device, std::string_view series, std::string_view folder,
                        Database* db = nullptr);
// Passes every file through the move-device converter when one is configured.
void RunMoveDeviceConverterForPatient(std::string_view device, std::string_view patient,
                                      Database* db = nullptr);
void RunMoveDeviceConverterForSeries(std::string_view device, std::string_view series,
                                     Database* db = nullptr);

namespace archival {

// folder + ObjectFile through the checked joiner; empty when the name is refused.
std::string PathOf(std::string_view folder, const ImageRow& row);
// Whether `b` holds the file `a` under a name of its own: a second name of it (a hard link in
// another folder), or an equal copy.
bool SecondCopy(const std::string& a, const std::string& b);

int CopyRows(const std::vector<ImageRow>& rows, std::string_view from, std::string_view to);
int CompareRows(const std::vector<ImageRow>& rows, std::string_view first, std::string_view second);
// A copy is a second name of the same file in another folder, or an equal copy (SecondCopy).
int DeleteRows(const std::vector<ImageRow>& rows, std::string_view folder,
               std::string_view copy_folder);
// Renames each file; `moved` receives the rows whose files were moved, also on failure, so the
// caller can move them back (MoveRowsBack).
int MoveRows(const std::vector<ImageRow>& rows, std::string_view from, std::string_view to,
             std::vector<ImageRow>& moved);
void MoveRowsBack(const std::vector<ImageRow>& moved, std::string_view from, std::string_view to);
// Makes the renames of MoveRows durable: each folder below (and including) `to` that received a
// file or a new folder is synced once, so that no other writer's data is waited for.
void SyncMovedFolders(const std::vector<ImageRow>& moved, std::string_view to);
int TestReadRows(const std::vector<ImageRow>& rows, std::string_view folder);
// Runs converter `number` on each row's file (its own device folder).
void RunConverterOnRows(const std::vector<ImageRow>& rows, int number, ExtendedPDU_Service* host);

// The rows of one scope with the query-failure line of `operation` ("copy", "compare", ...).
std::optional<std::vector<ImageRow>> RowsFor(Database& db, KeyLevel level, std::string_view key,
                                             std::string_view device, const char* failure);

// Creates the folder levels of `path` below `folder` (outermost first) / removes the emptied
// ones (deepest first); the folder itself stays.
void MakeFoldersBelow(std::string_view folder, const std::string& path);
void PruneFoldersBelow(std::string_view folder, const std::string& path);

}  // namespace archival
}  // namespace tarvo
