// Deleting stored objects (files, mirror copies, rows) and the purge of least recently used
// patients.
//
// Keys come from two kinds of callers. Operators (server commands, the command line, scripts)
// may leave keys empty to mean "any" and may use the wildcards * and ?; a request whose keys
// are all empty is refused, since it would delete the whole archive. Identifiers taken from
// rows or objects (the purge, the store's replacement of a file, DeleteImageFile) are matched
// exactly, an empty one included: they can never select another object.
//
// Exact keys are looked up here; a wildcard deletion, and one by further keys of a query
// object, goes through the query engine (StoreUpward::QueryOnImage) and is refused while none
// is configured.
//
// Threads: any; each call opens its own connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

class DICOMDataObject;

// The four keys of a deletion. An absent key (nullopt) selects any value.
struct ImageKeys {
  std::optional<std::string> patient, study, series, sop;
};

// How a deletion runs.
struct RemoveOptions {
  bool rows_only = false;  // the files and mirror copies stay; only the rows go
  bool exact = false;      // the keys are matched literally
  int process = 0;         // the number of its progress lines (0 none)
  // The log lines of RemoveFromPACS, else those of RemoveImagesByQuery.
  bool pacs_messages = true;
  // When given (an operator's deletion), receives the number of images whose rows went, and
  // each image whose rows alone go gets a console line too.
  int* removed = nullptr;
  // An image whose row names a JUKEBOX or CACHE device stays, file and rows (the purge of MAG
  // space); `kept`, when given, receives their number.
  bool keep_archived = false;
  int* kept = nullptr;
};

// Removes every image the keys match: its rows, then (unless `rows_only`) its file and mirror
// copy; an image whose rows cannot be deleted keeps its file. 1 when all were handled (also
// none), 0 when the database cannot be opened, the keys are refused, an image lacked its
// identifiers or its rows could not be deleted.
int RemoveImages(const ImageKeys& keys, const RemoveOptions& options);

// The query object form: PatientID, StudyInstanceUID, SeriesInstanceUID and SOPInstanceUID
// (empty or missing: any) are looked up as above; any further key (a date or range, a
// modality, ...) sends the whole query to the query engine, and a key that no table holds is
// refused with a "***" line. No key at all is refused as above.
int RemoveFromPACS(DICOMDataObject& query, bool rows_only);
int RemoveImagesByQuery(const DICOMDataObject& query, int process);

// Operator deletions; text forms as the server commands give them ("PAT:UID" split at the last
// ':'). 0 for an empty text, one that leaves every key empty, a study, series or image text
// whose UID is empty ("PAT:" names nothing, not all of the patient's), or a deletion that
// failed. The console log gets a line for each image (the file, or the rows only) and the count
// at the end.
// A key may hold the wildcards * and ?: "*" alone selects every patient, study and so on.
// `deleted`, when given, receives the number of images removed.
int DeletePatient(std::string_view text, bool rows_only, int process);
int DeleteStudy(std::string_view text, bool rows_only, int process, int* deleted = nullptr);
int DeleteSeries(std::string_view text, bool rows_only, int process, int* deleted = nullptr);
int DeleteImage(std::string_view text, bool rows_only, int process);

// Loads the object named (file or reference) and removes the image with its SOP instance UID
// and patient ID. 1 when it was loaded and its deletion ran.
int DeleteImageFile(std::string_view reference, bool rows_only);

// Deletes patients, least recently used first, until the most free MAG device has more
// than need + 5 MB (need 0 means 10). Deletes nothing when more than the need is free at its
// first measure, and never on a free space that could not be read. Of each patient only the
// images on MAG devices go (with their mirror copies): those on a JUKEBOX or CACHE device stay,
// with their rows, and a console line counts them.
// 1 when it ended normally, 0 when the database failed.
int PurgeOldestPatients(int need);

// One patient of the listing: its ID and its sort value.
struct PatientListEntry {
  std::string patient, sort;
};
// <0, 0, >0: patient IDs ascending, then sort values descending, each over at most 128
// characters and without regard to the case of A to Z.
int ComparePatientAndSortKey(const PatientListEntry& a, const PatientListEntry& b);
// The sort values alone, ascending, likewise.
int CompareSortKey(const PatientListEntry& a, const PatientListEntry& b);

// Patients in least recently used order (max > 0) or most recently used first (max < 0), at
// most |max|, each once, keyed by its largest sort value; only those with an image on
// `device` (may hold wildcards; empty: all). -1 on a database failure.
int ListPatientsOnDevice(std::vector<std::string>& list, int max, std::string_view device,
                         std::string_view sort_column);

// Makes the out-of-space thread of the device layer run PurgeOldestPatients. Idempotent.
void InstallOutOfSpacePurge();

}  // namespace tarvo
