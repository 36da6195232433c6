/*
 * Stages the files of patients marked for archiving in a cache folder, and later checks or deletes
 * the staged, burned and mirrored copies. ArchiveToJukebox picks the cache device by the summed
 * size, reads the rows of the whole selection and hands them to StageToCache, which drives a
 * MoveSet through making, syncing, comparing, re-pointing and deleting in that order.
 * VerifyJukebox and VerifyAndDeleteCache find the staging folder again through FindStagingFolder
 * and share CompareCD. What one call leaves for the next is in the image rows and the folders, so
 * the calls may run in different processes.
 */
#include "archival/jukebox.h"

#include <string>
#include <vector>

#include "archival/archive_db.h"
#include "archival/image_files.h"
#include "archival/move_set.h"
#include "archival/selection.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace tarvo {
namespace {

using archival::ImageRow;
using archival::KeyLevel;
using archival::RunDatabase;

// Returns 0, the failure result, so that a caller can log and leave in one statement. `format` may
// hold at most one %s; without one the value is passed and ignored.
int Fail(const char* format, const std::string& value = {}) {
  ConsoleSink.Printf(format, value.c_str());
  return 0;
}

struct JukeboxName {
  int jukebox = 0;
  int cd = 0;
};

// The jukebox and CD numbers of "JUKEBOXn.cd", with the refusal lines.
std::optional<JukeboxName> ReadJukeboxName(std::string_view device) {
  const std::string name(device);
  if (!text::StartsWithNoCase(device, "JUKEBOX")) {
    Fail("Archival: *** to-device (%s) should have been a JUKEBOX device\n", name);
    return std::nullopt;
  }
  // "JUKEBOX2.5" gives jukebox 2 and CD 5. DeviceKindOf is called for the number it stores; the
  // kind it returns is not needed after the prefix test above.
  JukeboxName parsed;
  (void)DeviceKindOf(device, &parsed.jukebox);
  // The default of -1 tells a missing number from CD 0, which is accepted.
  parsed.cd = NumberAfterDot(device, 0, -1);
  if (parsed.cd < 0) {
    Fail("Archival: *** to-device (%s) has no CD number specified\n", name);
    return std::nullopt;
  }
  return parsed;
}

// Cache 0, jukebox 2 and CD 5 give "CACHE0.2.5". Staging and the later search both take the name
// from here, so a change of its form would hide folders that are already staged.
std::string CacheName(int cache, const JukeboxName& name) {
  return "CACHE" + std::to_string(cache) + "." + std::to_string(name.jukebox) + "." +
         std::to_string(name.cd);
}

// A lone "/" stays, as cutting it would leave an empty path.
std::string WithoutSlash(std::string folder) {
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

// One patient with the rows read once for the whole run; linking, comparing and deleting all work
// on this same list.
struct PatientRows {
  std::string patient;
  std::vector<ImageRow> rows;
};

// The patients' files get names in the cache folder (second names on one file system, else
// copies), are compared, the rows that did not change meanwhile are re-pointed at once, and
// only then do their on-line names go (archival/move_set.h). At no moment does a row name a
// folder without its file; a failure before the re-pointing takes the new names away again
// and leaves every row as it was.
int StageToCache(Database& db, const std::vector<PatientRows>& units,
                 const std::string& from_folder, const std::string& cache_folder,
                 std::string_view jukebox, bool link) {
  archival::MoveSet set(db, from_folder, cache_folder, std::string(jukebox), "Archival: ");
  // For failures before Settle: no row is re-pointed yet, so the names this run made can go again.
  // The destructor of MoveSet does not undo, hence the explicit call.
  auto undo = [&](const char* format, const std::string& value = {}) {
    set.Undo();
    return Fail(format, value);
  };
  // Each step runs over all patients before the next step starts, so a failure with the last
  // patient still finds the rows of the first one unchanged.
  for (const PatientRows& unit : units) {
    const auto made = set.Make(unit.rows, link);
    // Make reports kNoLinks only while the set has no entry, so nothing needs undoing before the
    // run starts over with copies. The second call passes false for `link` and cannot come here
    // again, which limits the recursion to one level.
    if (made == archival::MoveSet::Made::kNoLinks)
      return StageToCache(db, units, from_folder, cache_folder, jukebox, false);
    if (made != archival::MoveSet::Made::kDone)
      return undo("Archival: *** could not copy image data for patient: %s\n", unit.patient);
    if (!link)
      ConsoleSink.Printf("Archival: copied image data for patient: %s\n", unit.patient.c_str());
  }
  set.Sync();
  for (const PatientRows& unit : units) {
    if (!set.Compare(unit.rows))
      return undo("Archival: *** error comparing data for patient: %s\n", unit.patient);
    if (!link)
      ConsoleSink.Printf("Archival: compared image data for patient: %s\n", unit.patient.c_str());
  }
  // Settle undoes its own work when it fails, so undo() is not called here. One call covers all
  // patients.
  if (!set.Settle(db)) return Fail("Archival: *** could not set new device name\n");
  const std::string name(jukebox);
  // The rows name the jukebox device now, so a failure below must not undo: the new names are the
  // ones the rows need. It ends the loop with 0, and the on-line files of the later patients stay
  // beside their copies.
  for (const PatientRows& unit : units) {
    DebugSink.Printf("To delete: %s %s from %s\n", name.c_str(), unit.patient.c_str(),
                     from_folder.c_str());
    if (!set.DeleteSources(unit.rows))
      return Fail("Archival: *** error deleting data for patient: %s\n", unit.patient);
    ConsoleSink.Printf(link ? "Archival: moved data of patient: %s\n"
                            : "Archival: deleted on-line image data for patient: %s\n",
                       unit.patient.c_str());
  }
  return 1;
}

// The staging folder of a jukebox CD: the first cache device whose folder for it exists.
std::optional<std::string> FindStagingFolder(std::string_view jukebox,
                                             std::string& jukebox_folder) {
  const std::string name(jukebox);
  auto not_found = [&] {
    Fail("Archival: *** could not find cache device for: %s\n", name);
    return std::nullopt;
  };
  if (!GetDeviceDirectory(jukebox, jukebox_folder)) {
    Fail("Archival: *** invalid jukebox device: %s\n", name);
    return not_found();
  }
  const auto parsed = ReadJukeboxName(jukebox);
  if (!parsed) return not_found();
  // Cache numbers are tried from 0 up to the first one without a device folder, so a gap ends the
  // search: with only CACHE0 and CACHE2 set up, CACHE2 is not reached. For JUKEBOX1.3 the names
  // are CACHE0.1.3, CACHE1.1.3 and so on.
  for (int cache = 0;; ++cache) {
    std::string folder;
    if (!GetDeviceDirectory(CacheName(cache, *parsed), folder)) break;
    // A cache device whose folder is not on disk is passed over, as the CD may be staged on a
    // later one.
    if (IsDirectory(folder)) {
      DebugSink.Printf("Located cache directory: %s\n", folder.c_str());
      return folder;
    }
  }
  Fail("Archival: *** could not find cache directory for: %s\n", name);
  return not_found();
}

// Compares every patient of the CD between the staging and the jukebox folders.
int CompareCD(Database& db, std::string_view jukebox, const std::vector<std::string>& patients,
              const std::string& staging, const std::string& jukebox_folder) {
  for (const std::string& patient : patients) {
    // The rows are looked up under the jukebox device, where staging has put them, and name the
    // files in both folders. The first patient that fails ends the comparison.
    const auto rows = archival::RowsFor(db, KeyLevel::kPatient, patient, jukebox,
                                        "***Unable to query for image records to compare data\n");
    if (!rows || !archival::CompareRows(*rows, staging, jukebox_folder))
      return Fail("Archival: *** error comparing data for patient: %s\n", patient);
    ConsoleSink.Printf("Archival: verified jukebox data for patient: %s\n", patient.c_str());
  }
  return 1;
}

}  // namespace

int ArchiveToJukebox(std::string_view from_device, std::string_view jukebox_device) {
  const std::string from(from_device), jukebox(jukebox_device);
  // "MAG0" becomes "MAG0.Archiving"; a name that already holds the suffix is kept. The selection
  // decides which rows are taken, while the folder comes from the device as the caller gave it.
  const std::string selection =
      from.find(".Archiving") == std::string::npos ? from + ".Archiving" : from;
  std::string from_folder, jukebox_folder;
  if (!GetDeviceDirectory(from, from_folder))
    return Fail("Archival: *** invalid from-device: %s\n", from);
  if (!GetDeviceDirectory(jukebox, jukebox_folder))
    return Fail("Archival: *** invalid to-device: %s\n", jukebox);
  const auto parsed = ReadJukeboxName(jukebox);
  if (!parsed) return 0;
  RunDatabase db(nullptr);
  if (!db) return 0;
  // Runs before this move reads its rows, so that sources left by a run cut short between
  // re-pointing and deleting are dealt with first.
  archival::FinishInterruptedMoves(db.get());
  std::vector<std::string> patients;
  // A CD is filled in one run: patients already listed on the jukebox device refuse the call.
  if (MakePatientList(jukebox, patients, db.get()) > 0)
    return Fail("Archival: *** jukebox device has been used before: %s\n", jukebox);
  if (MakePatientList(selection, patients, db.get()) < 0)
    return Fail("Archival: *** could not create patient list\n");
  long long sum = 0;
  for (const std::string& patient : patients) {
    const int kb = ComputePatientSize(selection, patient, 1, db.get());
    if (kb < 0) return Fail("Archival: *** could not compute KB used for patient: %s\n", patient);
    sum += kb;
  }
  // An empty selection returns 0 like a failure, though its line carries no "***".
  if (patients.empty() || sum == 0) return Fail("Archival: Nothing to do\n");
  // 10000 KB are added as headroom before the division: 640000 KB of files ask for 650. The
  // quotient is cut, so 640999 KB ask for 650 as well.
  const int cache = MostFreeCACHEDevice(static_cast<unsigned>((sum + 10000) / 1000));
  if (cache < 0) {
    ConsoleSink.Printf("Archival: *** could not find cache drive with enough space (%lld KB)\n",
                       sum + 10000);
    return 0;
  }
  const std::string cache_name = CacheName(cache, *parsed);
  std::string cache_folder;
  if (!GetDeviceDirectory(cache_name, cache_folder))
    return Fail("Archival: *** invalid cache-device: %s\n", cache_name);
  ConsoleSink.Printf("Archival: writing to cache-device: %s\n", cache_folder.c_str());
  (void)platform::MakeFolders(WithoutSlash(cache_folder));
  // A cache folder that is the on-line folder itself would lose the only copies.
  if (SameFolder(cache_folder, from_folder))
    return Fail("Archival: *** invalid to-device: %s\n", cache_name);

  // The rows of all patients are read before the first file is linked or copied, so a query that
  // fails here leaves files and rows as they were.
  std::vector<PatientRows> units;
  for (const std::string& patient : patients) {
    auto rows = archival::RowsFor(*db, KeyLevel::kPatient, patient, selection,
                                  "***Unable to query for image records to copy data\n");
    if (!rows) return Fail("Archival: *** could not copy image data for patient: %s\n", patient);
    units.push_back({patient, std::move(*rows)});
  }
  // Hard links work within one file system only; across two the run starts with copies at once.
  return StageToCache(*db, units, from_folder, cache_folder, jukebox,
                      SameFileSystem(WithoutSlash(cache_folder), WithoutSlash(from_folder)));
}

int VerifyJukebox(std::string_view jukebox_device) {
  std::string jukebox_folder;
  const auto staging = FindStagingFolder(jukebox_device, jukebox_folder);
  if (!staging) return 0;
  RunDatabase db(nullptr);
  std::vector<std::string> patients;
  if (!db || MakePatientList(jukebox_device, patients, db.get()) < 0)
    return Fail("Archival: *** could not create patient list\n");
  return CompareCD(*db, jukebox_device, patients, *staging, jukebox_folder);
}

int VerifyAndDeleteCache(std::string_view jukebox_device) {
  const std::string jukebox(jukebox_device);
  std::string jukebox_folder;
  const auto staging = FindStagingFolder(jukebox_device, jukebox_folder);
  if (!staging) return 0;
  std::string mirror_folder;
  // MIRROR0 is optional: without a folder for it only the staged files are deleted.
  const bool mirror = GetDeviceDirectory("MIRROR0", mirror_folder) != 0;
  // Deleting the staged or mirror copy is only safe while the jukebox holds another one.
  if (SameFolder(*staging, jukebox_folder) || (mirror && SameFolder(mirror_folder, jukebox_folder)))
    return Fail("Archival: *** invalid jukebox device: %s\n", jukebox);
  RunDatabase db(nullptr);
  std::vector<std::string> patients;
  // Must come before the staged files go. A recovery deletes an on-line source only where the
  // staged target still holds the same file, so afterwards it would pass those sources over.
  if (db) archival::FinishInterruptedMoves(db.get());
  if (!db || MakePatientList(jukebox_device, patients, db.get()) < 0)
    return Fail("Archival: *** could not create patient list\n");
  // The whole CD is compared before the first delete, so one patient that differs leaves all
  // staged files in place.
  if (!CompareCD(*db, jukebox_device, patients, *staging, jukebox_folder)) return 0;
  for (const std::string& patient : patients) {
    const auto rows = archival::RowsFor(*db, KeyLevel::kPatient, patient, jukebox_device,
                                        "***Unable to query for image records to delete data\n");
    if (!rows || !archival::DeleteRows(*rows, *staging, {}))
      return Fail("Archival: *** error deleting cache data for patient: %s\n", patient);
    ConsoleSink.Printf("Archival: deleted cache data for patient: %s\n", patient.c_str());
    if (!mirror) continue;
    if (!archival::DeleteRows(*rows, mirror_folder, {}))
      return Fail("Archival: *** error deleting mirror data for patient: %s\n", patient);
    ConsoleSink.Printf("Archival: deleted mirror data for patient: %s\n", patient.c_str());
  }
  (void)platform::RemoveFolder(WithoutSlash(*staging));
  // The removal of the folder above is not checked; the result stays 1 once the files are deleted.
  return 1;
}

int VerifyMirror(std::string_view mag_device) {
  const std::string device(mag_device);
  std::string folder;
  if (!GetDeviceDirectory(device, folder))
    return Fail("Archival: *** invalid main device: %s\n", device);
  int number = 0;
  // One call gives both the kind and the number, which pairs MAG2 with MIRROR2.
  if (DeviceKindOf(device, &number) != DeviceKind::kMAG)
    return Fail("Archival: *** main device must be a MAG device: %s\n", device);
  const std::string mirror = "MIRROR" + std::to_string(number);
  std::string mirror_folder;
  if (!GetDeviceDirectory(mirror, mirror_folder))
    return Fail("Archival: *** invalid mirror device: %s\n", mirror);
  RunDatabase db(nullptr);
  std::vector<std::string> patients;
  if (!db || MakePatientList(device, patients, db.get()) < 0)
    return Fail("Archival: *** could not create patient list\n");
  // Unlike in CompareCD, a failure is noted and the walk goes on, so one run names each patient
  // whose mirror differs. A single one makes the result 0.
  int result = 1;
  for (auto patient = patients.rbegin(); patient != patients.rend(); ++patient) {
    const auto rows = archival::RowsFor(*db, KeyLevel::kPatient, *patient, device,
                                        "***Unable to query for image records to compare data\n");
    if (!rows || !archival::CompareRows(*rows, folder, mirror_folder)) {
      ConsoleSink.Printf("Archival: *** error comparing mirror data for patient: %s\n",
                         patient->c_str());
      result = 0;
    } else {
      ConsoleSink.Printf("Archival: verified mirror data for patient: %s\n", patient->c_str());
    }
  }
  return result;
}

}  // namespace tarvo
