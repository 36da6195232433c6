/*
 * Chooses the patients of a device whose files fit an amount in KB, and marks them by changing the
 * device name in their image rows. SelectForArchival first refuses when marked patients exist,
 * then has GatherPatientsForArchival list, recompress and size the candidates, marks those kept
 * and sizes them again under the marked name. The mark in the database is the only state that
 * outlives a call, and ResetArchiveFlags takes it away again. The steps of a run share one
 * connection, handed down as `lent`.
 */
#include "archival/selection.h"

#include <cmath>
#include <set>

#include "archival/image_files.h"
#include "archival/upward.h"
#include "codec/recompress.h"
#include "devices/device_dir.h"
#include "platform/files.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"
#include "store/remove.h"

namespace tarvo {
namespace {

using archival::KeyLevel;
using archival::RunDatabase;

constexpr int kListSlots = 10000;
// Appended to the device name. ResetArchiveFlags finds marked rows by the leading dot, so a mark
// without it would not be undone.
constexpr char kMark[] = ".Archiving";

// The SQL back ends join the four tables in one query.
int PatientsByJoin(Database& db, std::string_view device, std::vector<std::string>& list) {
  const std::string image = archival::ImageTableName(), series = archival::SeriesTableName(),
                    study = archival::StudyTableName(), patient = archival::PatientTableName();
  const std::string tables = image + ", " + series + ", " + study + ", " + patient;
  const std::string columns = patient + ".PatientID, " + patient + ".AccessTime";
  // Links image to series, series to study and study to patient, so a patient is found through the
  // whole chain; PatientsByScan goes by ImagePat instead.
  const std::string where = image + ".DeviceName " + archival::DeviceCondition(device, db) +
                            " and " + study + ".PatientID = " + patient + ".PatientID and " +
                            image + ".SeriesInst = " + series + ".SeriesInst and " + series +
                            ".StudyInsta = " + study + ".StudyInsta";
  if (!db.QueryDistinct(tables, columns, where, patient + ".AccessTime")) return -1;
  char id[256] = {};
  std::uint32_t access = 0;
  if (!db.BindField(1, kBindText, id, sizeof id, nullptr) ||
      !db.BindField(2, kBindULong, &access, sizeof access, nullptr))
    return -1;
  std::set<std::string> seen;
  // Runs to the last record even when the list is full; the patients beyond the limit are passed
  // over.
  while (db.NextRecord()) {
    if (list.size() >= static_cast<std::size_t>(kListSlots)) continue;
    // A patient whose rows differ in AccessTime is listed once, at its first place.
    if (seen.insert(id).second) list.emplace_back(id);
  }
  return static_cast<int>(list.size());
}

// The dBase engine cannot join: one pass over the device's image rows gives the patients, the
// patient table their order.
int PatientsByScan(Database& db, std::string_view device, std::vector<std::string>& list) {
  const std::string image = archival::ImageTableName(), patient = archival::PatientTableName();
  if (!db.Query(image, image + ".ImagePat",
                image + ".DeviceName " + archival::DeviceCondition(device, db)))
    return -1;
  char id[256] = {};
  if (!db.BindField(1, kBindText, id, sizeof id, nullptr)) return -1;
  std::set<std::string> on_device;
  while (db.NextRecord()) on_device.insert(id);
  // Spares the walk through the whole patient table when the device holds no images.
  if (on_device.empty()) return 0;
  if (!db.Query(patient, "PatientID", "", patient + ".AccessTime")) return -1;
  if (!db.BindField(1, kBindText, id, sizeof id, nullptr)) return -1;
  while (db.NextRecord() && list.size() < static_cast<std::size_t>(kListSlots)) {
    // The erase is both the test and the guard against duplicates: a patient ID that comes a
    // second time is no longer in the set.
    if (on_device.erase(id)) list.emplace_back(id);
  }
  return static_cast<int>(list.size());
}

std::string MagName(std::size_t n) { return "MAG" + std::to_string(n); }

}  // namespace

namespace archival {

int ComputeScopeSize(Database& db, KeyLevel level, std::string_view key, std::string_view device,
                     int measure) {
  const auto rows = RowsFor(db, level, key, device,
                            "***Unable to query for image records to compute total size\n");
  if (!rows) return -1;
  double total = 0;
  for (const ImageRow& row : *rows) {
    if (!measure) {
      total += 1;
      continue;
    }
    // An empty path means the file was not found; the name put together below then serves the log
    // line only.
    const std::string path = StoredFilePath(row.device, row.object_file);
    const auto size = path.empty() ? std::nullopt : platform::FileSize(path);
    if (!size) {
      const std::string shown = path.empty() ? DeviceFolder(row.device) + row.object_file : path;
      ConsoleSink.Printf("***Unable to determine size of file: '%s'\n", shown.c_str());
      continue;
    }
    DebugSink.Printf("%s = %d KB\n", path.c_str(), static_cast<int>(*size / 1024));
    // Summed with fractions, so small files add up: three of 400 bytes make 1.17 KB, where whole
    // KB for each would give 0.
    total += static_cast<double>(*size) / 1024.0;
  }
  // Rounds to about the nearest whole number: 1.17 gives 1 and 1.5 gives 2, while a row count of 3
  // stays 3. A patient with a single 400-byte file comes out as 0.
  const int result = static_cast<int>(total + 0.512);
  if (total > 0) {
    if (measure)
      DebugSink.Printf("Total Size = %d KB\n", result);
    else
      DebugSink.Printf("Total files = %d\n", static_cast<int>(std::lround(total)));
  }
  return result;
}

// Works through the distinct device names in the scope, so a pattern such as "MAG?" gives one
// update for MAG0 and another for MAG1. A failure returns at once with the earlier updates in
// place; the caller has to undo them, as SelectForArchival does.
int MarkForArchival(Database& db, KeyLevel level, std::string_view key, std::string_view device) {
  const RowScope scope{level, std::string(key), std::string(device)};
  const auto devices = DevicesOfScope(db, scope);
  if (!devices) return 0;
  for (const std::string& name : *devices) {
    if (name.find(kMark) != std::string::npos) continue;  // marked already
    // The name is matched as it stands, even when it holds a wildcard character.
    RowScope exact{level, std::string(key), name};
    exact.exact_device = true;
    if (!UpdateScopeDevice(db, exact, name + kMark)) return 0;
  }
  return 1;
}

void UndoAllMarks(Database* db) { (void)ResetArchiveFlags(db); }

}  // namespace archival

int MakePatientList(std::string_view device, std::vector<std::string>& list, Database* lent) {
  list.clear();
  RunDatabase db(lent);
  if (!db) return -1;
  const int count =
      db->JoinsTables() ? PatientsByJoin(*db, device, list) : PatientsByScan(*db, device, list);
  // A failure can come after some patients were added; the caller gets an empty list and not a
  // part of one.
  if (count < 0) list.clear();
  return count;
}

int ComputePatientSize(std::string_view device, std::string_view patient, int measure,
                       Database* lent) {
  RunDatabase db(lent);
  if (!db) return -1;
  return archival::ComputeScopeSize(*db, KeyLevel::kPatient, patient, device, measure);
}

void RecompressPatientForArchival(std::string_view device, std::string_view patient,
                                  std::string_view mode, ExtendedPDU_Service* host,
                                  Database* lent) {
  RunDatabase db(lent, " for archive recompression");
  if (!db) return;
  if (CurrentDevices()->ArchiveConverter0Length > 0) {
    const auto rows =
        archival::RowsFor(*db, KeyLevel::kPatient, patient, device,
                          "***Unable to query for image records to modify for archival\n");
    // When this lookup fails, the recompression below is left out too.
    if (!rows) return;
    archival::RunConverterOnRows(*rows, kArchiveConverter, host);
  }
  if (mode.empty() || text::EqualsNoCase(mode, "as") || text::EqualsNoCase(mode, "is")) return;
  // Looked up afresh, so this pass works on the rows as the database has them after the converter
  // has run.
  const auto rows =
      archival::RowsFor(*db, KeyLevel::kPatient, patient, device,
                        "***Unable to query for image records to recompress for archival\n");
  if (!rows) return;
  for (const archival::ImageRow& row : *rows) {
    const std::string path = StoredFilePath(row.device, row.object_file);
    // The result is ignored: a file that cannot be recompressed does not stop the rest of the
    // patient's files, and the caller is not told.
    if (!path.empty()) (void)codec::recompressFile(path, mode, host);
  }
}

int GatherPatientsForArchival(std::string_view device, int amount, std::vector<std::string>& list,
                              std::string_view sort_column, ExtendedPDU_Service* host,
                              Database* lent) {
  RunDatabase db(lent);
  if (!db) return -1;
  // The sign carries the direction to ListPatientsOnDevice, the magnitude the limit on the list.
  const int max = amount > 0 ? kListSlots : -kListSlots;
  if (ListPatientsOnDevice(list, max, device, sort_column) < 0) return -1;
  // Widened before the sign is turned, because the negative of the smallest int does not fit in an
  // int.
  const long long limit = amount < 0 ? -static_cast<long long>(amount) : amount;
  // With the largest int as amount the patients are measured in rows instead of KB, so no file
  // sizes are read.
  const int measure = amount == 2147483647 ? 0 : 1;
  const std::string mode = CurrentSettings()->ArchiveCompression;
  long long total = 0;
  std::size_t kept = 0;
  int misses = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string patient = list[i];
    // Comes before the sizing, since recompression can change the sizes that are held against the
    // limit.
    RecompressPatientForArchival(device, patient, mode, host, db.get());
    const int size = ComputePatientSize(device, patient, measure, db.get());
    // A patient that does not fit is passed over and smaller ones may still follow: with a limit
    // of 1000 and sizes 600, 500 and 300, the first and third are kept, 900 in all. Misses are
    // counted over the whole walk, not in a row.
    if (total + size > limit) {
      if (++misses == 10) break;
      continue;
    }
    // Packs the kept patients at the front of the same list. `kept` never passes `i`, so no
    // patient still to be looked at is overwritten.
    list[kept] = patient;
    total += size;
    // A patient of size 0 does not move the index, so the next one that fits takes its place.
    if (size >= 1) ++kept;
  }
  list.resize(kept);
  return static_cast<int>(kept);
}

int SelectForArchival(std::string_view device, int amount, ExtendedPDU_Service* host) {
  // A pattern keeps its wildcard: "MAG?" gives "MAG?.Archiving", which covers the marked rows of
  // each matching device.
  const std::string mark = std::string(device) + kMark;
  RunDatabase db(nullptr);
  if (!db) return 0;
  std::vector<std::string> list;
  if (MakePatientList(mark, list, db.get()) > 0) {
    ConsoleSink.Printf("Archival: *** Patients were already selected for archiving\n");
    return 0;
  }
  const int n =
      GatherPatientsForArchival(device, amount, list, CurrentDevices()->LRUSort, host, db.get());
  if (n < 0) {
    ConsoleSink.Printf("Archival: *** could not create patient list\n");
    return 0;
  }
  for (const std::string& patient : list) {
    if (!archival::MarkForArchival(*db, KeyLevel::kPatient, patient, device)) {
      ConsoleSink.Printf("Archival: *** could not set device name to archiving for patient: %s\n",
                         patient.c_str());
      // Takes back the marks of the patients done before this one as well, so a failed run leaves
      // no partial selection behind.
      archival::UndoAllMarks(db.get());
      return 0;
    }
    ConsoleSink.Printf("Archival: set archive flag for patient: %s\n", patient.c_str());
  }
  long long sum = 0;
  for (const std::string& patient : list) {
    // Asks under the marked name, so the KB reported are those of the rows that now carry the
    // mark.
    const int kb = ComputePatientSize(mark, patient, 1, db.get());
    if (kb < 0) {
      ConsoleSink.Printf("Archival: *** could not compute KB used for patient: %s\n",
                         patient.c_str());
      archival::UndoAllMarks(db.get());
      return 0;
    }
    ConsoleSink.Printf("Archival: %6d KB will be written for patient: %s\n", kb, patient.c_str());
    sum += kb;
  }
  if (sum != 0) {
    ConsoleSink.Printf("Archival: total archive amount: %lld KB\n", sum);
    return 1;
  }
  ConsoleSink.Printf("Archival: nothing to do\n");
  return 0;
}

int ResetArchiveFlags(Database* lent) {
  RunDatabase db(lent);
  const std::size_t count = CurrentDevices()->MAG.size();
  for (std::size_t n = 0; n < count; ++n) {
    const std::string name = MagName(n);
    ConsoleSink.Printf("Resetting archive flag on device: %s\n", name.c_str());
    // The dot in the pattern keeps devices apart: "MAG1.*" matches "MAG1.Archiving" but neither
    // "MAG1" nor "MAG10.Archiving". The empty patient means every row of the device. Without a
    // connection each device logs its failure, and one failed device does not stop the next.
    if (!db || !UpdateImageDevice(name + ".*", "", name, db.get())) {
      const std::string set = "DeviceName = '" + name + "'";
      ConsoleSink.Printf("Archival: *** could not restore device name (%s)\n", set.c_str());
    }
  }
  return 1;
}

int UpdateImageDevice(std::string_view device, std::string_view patient,
                      std::string_view new_device, Database* lent) {
  RunDatabase db(lent);
  if (!db) return 0;
  archival::RowScope scope{KeyLevel::kPatient, std::string(patient), std::string(device)};
  // Turns the empty patient into an explicit flag for the whole device, which is how
  // ResetArchiveFlags reaches all patients at once.
  scope.whole_device = patient.empty();
  return archival::UpdateScopeDevice(*db, scope, new_device);
}

}  // namespace tarvo
