/*
 * Deletes images by keys or by query, and frees disk space by deleting whole patients, oldest
 * first. A deletion first gathers its images, by lookup in the tables (FindImages) or through the
 * query engine (QueryImages), with those of one series side by side. RemoveFound() then passes
 * them singly to RemoveOne(), which deletes the rows first and, unless only rows are wanted, the
 * file and its mirror copy after. The functions that take text or a file build keys for
 * RemoveImages(), and the purge calls it once for each patient it picks.
 */
#include "store/remove.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "database/database.h"
#include "database/layout.h"
#include "database/sql_value.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "platform/file_lock.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "store/db_delete.h"
#include "store/file_removal.h"
#include "store/instance_turn.h"
#include "store/upward.h"

namespace tarvo {

namespace {

// The identifiers of one image to delete, copied out of the query results so that the deletions do
// not run while a result is still being read.
struct Image {
  std::string sop, series, patient, study;
};

bool HasWildcard(const std::optional<std::string>& key) {
  return key && key->find_first_of("*?") != std::string::npos;
}

// DICOM pads text of odd length with a blank; one is taken off so that the value compares equal to
// the trimmed text of the database.
std::string KeyText(const DICOMDataObject& o, Tag t) {
  std::string v = ValueText(o.GetVR(t), 64);
  if (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

// One text column of the rows of `table` matching `where`.
bool Column(Database& db, const std::string& table, const std::string& column,
            const std::string& where, const std::string& order, std::vector<std::string>& out) {
  if (!db.Query(table, column, where, order)) return false;
  char b[256] = {};
  long long l = 0;
  if (!db.BindField(1, kBindText, b, 256, &l)) return false;
  while (db.NextRecord()) {
    out.emplace_back(text::TrimRight(b, " "));
    // Emptied after each row, so that a field which writes nothing into the buffer does not repeat
    // the value of the row before.
    b[0] = 0;
  }
  return true;
}

// Exact lookup of the images that the keys select, one table at a time (the dBase engine
// answers joined queries only partly).
bool FindImages(const ImageKeys& keys, bool exact, Database& db, std::vector<Image>& out) {
  // An empty key counts only in an exact lookup, where it selects rows whose value is empty.
  // Otherwise it is the same as an absent key.
  auto given = [&](const std::optional<std::string>& key) {
    return key && (exact || !key->empty());
  };
  const bool image_pat = HasPatientColumn(ImageLayout);
  std::vector<std::string> series_list;
  if (given(keys.study)) {
    // The image rows are selected by series, so a study is first turned into the list of its
    // series. A series key given as well must belong to that study, or nothing is found.
    std::string where = "DICOMSeries.StudyInsta = " + Literal(*keys.study, db);
    if (given(keys.series)) where += " AND DICOMSeries.SeriesInst = " + Literal(*keys.series, db);
    if (!Column(db, SeriesTable(), "DICOMSeries.SeriesInst", where, "", series_list)) return false;
    if (series_list.empty()) return true;
  } else if (given(keys.series)) {
    series_list.push_back(*keys.series);
  } else {
    // One empty entry makes the loop below run once. Its condition on the series is then left out,
    // unless a series or study key was given and the empty value is really meant.
    series_list.push_back({});  // any series
  }
  std::map<std::string, std::string> study_of;
  for (const std::string& series : series_list) {
    std::string where;
    auto add = [&](const std::string& term) { where += (where.empty() ? "" : " AND ") + term; };
    if (given(keys.patient) && image_pat)
      add("DICOMImages.ImagePat = " + Literal(*keys.patient, db));
    if (!series.empty() || given(keys.series) || given(keys.study))
      add("DICOMImages.SeriesInst = " + Literal(series, db));
    if (given(keys.sop)) add("DICOMImages.SopInstanc = " + Literal(*keys.sop, db));
    // The order by series keeps the images of one series together, which RemoveFound() relies on
    // to see where a series ends.
    if (!db.Query(ImageTable(),
                  "DICOMImages.SopInstanc, DICOMImages.SeriesInst" +
                      std::string(image_pat ? ", DICOMImages.ImagePat" : ""),
                  where, "DICOMImages.SeriesInst"))
      return false;
    char b[3][256] = {};
    long long l[3] = {};
    for (int i = 0; i < (image_pat ? 3 : 2); ++i)
      if (!db.BindField(i + 1, kBindText, b[i], 256, &l[i])) return false;
    // The rows are read to the end before the loop below, because Column() starts another query on
    // the same connection.
    std::vector<Image> found;
    while (db.NextRecord()) {
      found.push_back({std::string(text::TrimRight(b[0], " ")),
                       std::string(text::TrimRight(b[1], " ")),
                       std::string(text::TrimRight(b[2], " ")),
                       {}});
      for (auto& x : b) x[0] = 0;
    }
    for (Image& im : found) {
      // The study is looked up once per series and remembered: 300 images in 2 series cost 2
      // queries. A series without a row gives an empty study.
      auto it = study_of.find(im.series);
      if (it == study_of.end()) {
        std::vector<std::string> study;
        if (!Column(db, SeriesTable(), "DICOMSeries.StudyInsta",
                    "DICOMSeries.SeriesInst = " + Literal(im.series, db), "", study))
          return false;
        it = study_of.emplace(im.series, study.empty() ? std::string() : study.front()).first;
      }
      im.study = it->second;
      if (!image_pat) im.patient = keys.patient.value_or("");
      out.push_back(std::move(im));
    }
  }
  return true;
}

// The query object of the four keys (absent: empty, any).
DICOMDataObject KeysQuery(const ImageKeys& keys) {
  DICOMDataObject query;
  query.SetStringVR(tag::PatientID, keys.patient.value_or(""), vrtype::LO);
  query.SetStringVR(tag::StudyInstanceUID, keys.study.value_or(""), vrtype::UI, false);
  query.SetStringVR(tag::SeriesInstanceUID, keys.series.value_or(""), vrtype::UI, false);
  query.SetStringVR(tag::SOPInstanceUID, keys.sop.value_or(""), vrtype::UI, false);
  return query;
}

// The images the query engine finds for `query`, which holds the four keys.
bool QueryImages(const DICOMDataObject& query, std::vector<Image>& out) {
  const auto upward = CurrentStoreUpward();
  if (!upward->QueryOnImage) {
    ConsoleSink.Printf(
        "***Deletion by wildcards or further keys needs the query engine: not configured\n");
    return false;
  }
  std::vector<std::unique_ptr<DICOMDataObject>> results;
  if (!upward->QueryOnImage(query, results)) return false;
  for (const auto& r : results) {
    if (!r) continue;
    out.push_back({KeyText(*r, tag::SOPInstanceUID), KeyText(*r, tag::SeriesInstanceUID),
                   KeyText(*r, tag::PatientID), KeyText(*r, tag::StudyInstanceUID)});
  }
  // Images of one series must be neighbours in the list; the stable sort leaves the engine's order
  // within each series as it was.
  std::stable_sort(out.begin(), out.end(),
                   [](const Image& a, const Image& b) { return a.series < b.series; });
  return true;
}

// Called after the rows are gone, so a file that cannot be removed is logged and does not change
// the result of the deletion. `folders` also removes the folders left empty.
void RemoveFileAndMirror(const std::string& device, const std::string& file, bool folders,
                         bool pacs_messages) {
  bool removed = false;
  const std::string path = RemoveStoredFile(device, file, folders, removed);
  if (pacs_messages) DebugSink.Printf("IOD File being removed: %s\n", path.c_str());
  if (!path.empty() && !removed) ConsoleSink.Printf("***Could not remove IOD %s\n", path.c_str());
  const std::string mirror = MirrorOf(device);
  if (mirror.empty()) return;
  const std::string mirror_path = StoredFilePath(mirror, file);
  // A missing mirror copy is no failure, but the folders it would have emptied are still cleared.
  if (mirror_path.empty() || !platform::GetFileInfo(mirror_path)) {
    if (folders && !mirror_path.empty()) RemoveEmptyFolders(mirror_path, DeviceFolder(mirror));
    return;
  }
  RemoveStoredFile(mirror, file, folders, removed);
  if (!removed) ConsoleSink.Printf("***Could not remove mirror file %s\n", mirror_path.c_str());
}

// Splits "patient:uid" at the last ':'.
void Split(std::string_view text, std::string& patient, std::string& uid, bool& has_patient) {
  // The last colon counts, since a UID has none but a patient ID may: "A:B:1.2.3" gives patient
  // "A:B" and UID "1.2.3". Without a colon the whole text is the UID.
  const std::size_t colon = text.rfind(':');
  has_patient = colon != std::string_view::npos;
  if (!has_patient) {
    uid = std::string(text);
    return;
  }
  patient = std::string(text.substr(0, colon));
  uid = std::string(text.substr(colon + 1));
}

// `level` is 0 for a patient, 1 for a study, 2 for a series and 3 for an image. At level 0 the
// whole text is the patient ID, colons included; at the others it is "uid" or "patient:uid".
// `deleted` is set on every path, to 0 where the deletion is refused.
int DeleteLevel(std::string_view text, bool rows_only, int process, int level,
                int* deleted = nullptr) {
  if (deleted) *deleted = 0;
  if (text.empty()) return 0;
  std::string patient, uid;
  bool has_patient = false;
  ImageKeys keys;
  const char* noun;
  if (level == 0) {
    patient = std::string(text);
    keys.patient = patient;
  } else {
    Split(text, patient, uid, has_patient);
    if (has_patient) keys.patient = patient;
    std::optional<std::string>& key = level == 1 ? keys.study : level == 2 ? keys.series : keys.sop;
    if (!uid.empty()) key = uid;
  }
  // Catches a text such as ":", which holds neither a patient nor a UID.
  const bool nothing =
      (!keys.patient || keys.patient->empty()) && !keys.study && !keys.series && !keys.sop;
  if (nothing) {
    ConsoleSink.Printf("***Refused to delete with no key: '%s'\n", LogText(text).c_str());
    return 0;
  }
  // "PAT:" names no study, series or image; without its own key the deletion would take
  // all of the patient's.
  static const char* const kLevel[] = {"", "study", "series", "image"};
  if (level > 0 && uid.empty()) {
    ConsoleSink.Printf("***Refused to delete: no %s UID in '%s'\n", kLevel[level],
                       LogText(text).c_str());
    return 0;
  }
  static const char* const kRows[] = {
      "Deleting database entries for patient: %s\n", "Deleting database entries for study: %s\n",
      "Deleting database entries for series: %s\n", "Deleting database entry for image: %s\n"};
  static const char* const kFiles[] = {"Deleting patient: %s\n", "Deleting study from: %s\n",
                                       "Deleting series from: %s\n", "Deleting image from: %s\n"};
  noun = (rows_only ? kRows : kFiles)[level];
  // With "PAT:1.2.3" the line names PAT, with "1.2.3" alone it names the UID.
  const std::string shown = level == 0 || !has_patient ? std::string(text) : patient;
  ConsoleSink.Printf(noun, shown.c_str());
  // The result tells whether the deletion ran, not only that it was asked for.
  int removed = 0;
  const RemoveOptions options =
      rows_only ? RemoveOptions{.rows_only = true, .removed = &removed}
                : RemoveOptions{.process = process, .pacs_messages = false, .removed = &removed};
  // The result and the count differ: keys that match no image give 1 with a count of 0.
  const int result = RemoveImages(keys, options);
  if (deleted) *deleted = removed;
  if (result)
    ConsoleSink.Printf(
        rows_only ? "Images whose database entries were deleted: %d\n" : "Images deleted: %d\n",
        removed);
  return result;
}

std::once_flag purge_installed;

}  // namespace

namespace {

// The rows of one image: with `ends_series` also the series, study and patient rows it leaves
// without children. False when the image row could not be deleted.
bool DeleteImageRows(const Image& im, bool ends_series, Database& db) {
  // The rows above the image are dealt with once per series, at its last image in the list,
  // instead of after each image.
  if (ends_series) return DeleteFromDBByUIDs(im.patient, im.study, im.series, im.sop, db) == 1;
  std::lock_guard hold(RowWorkLock());
  // The series, and the patient where the table has that column, narrow the condition, so that a
  // row with the same SOP instance UID under another series or patient is left alone.
  std::string where = "DICOMImages.SopInstanc = " + Literal(im.sop, db) +
                      " and DICOMImages.SeriesInst = " + Literal(im.series, db);
  if (HasPatientColumn(ImageLayout))
    where += " and DICOMImages.ImagePat = " + Literal(im.patient, db);
  return db.DeleteRecord(ImageTable(), where) != 0;
}

// One image: its rows, and only once they are gone its file and mirror copy. The object's
// turn keeps a store or a move of it out meanwhile, and the file's lock a regeneration that
// would enter the file again.
enum class Removal { kRemoved, kNotFound, kRowsStay, kKept };

// Used with keep_archived: the purge must not delete what lies on these two kinds of device.
bool IsArchived(std::string_view device) {
  const DeviceKind kind = DeviceKindOf(device);
  return kind == DeviceKind::kJUKEBOX || kind == DeviceKind::kCACHE;
}
Removal RemoveOne(const Image& im, bool ends_series, Database& db, const RemoveOptions& options) {
  // Taken before the lookup: a move or store of the object that is still running finishes first,
  // and the file and device read next are the current ones.
  const InstanceTurn turn(im.sop);
  std::string file, device;
  if (!GetObjectFileAndDevice(im.sop, file, device, db, im.patient)) {
    DebugSink.Printf("***Unable to locate FILENAME for image\n");
    return Removal::kNotFound;
  }
  // Decided before anything is logged or deleted, so a kept image keeps its rows as well as its
  // file.
  if (options.keep_archived && IsArchived(device)) return Removal::kKept;
  const std::string path = StoredFilePath(device, file);
  if (options.rows_only) {
    DebugSink.Printf("IOD File being removed: %s\n", path.c_str());
    // Besides receiving the count, options.removed decides whether a rows-only deletion writes
    // this console line.
    if (options.removed)
      ConsoleSink.Printf("Removing database entry: [%s:%s]\n", device.c_str(), file.c_str());
  } else {
    ConsoleSink.Printf(
        options.pacs_messages ? "Removed file: [%s:%s]\n" : "Removing object: [%s:%s]\n",
        device.c_str(), file.c_str());
  }
  // Held until the function returns, so that it spans both the rows and the file. RegenOneFile()
  // takes the shared form of this lock and, once it gets it, finds the name gone. A rows-only
  // deletion leaves the file alone and takes none.
  const auto lock =
      options.rows_only || path.empty() ? std::nullopt : platform::FileLock::Exclusive(path);
  // The rows go first: if that fails, the file is still there and the remaining rows point to
  // something real.
  if (!DeleteImageRows(im, ends_series, db)) {
    ConsoleSink.Printf("***Unable to delete the database rows of image %s; its file stays\n",
                       LogText(im.sop).c_str());
    return Removal::kRowsStay;
  }
  if (!options.rows_only) RemoveFileAndMirror(device, file, ends_series, options.pacs_messages);
  return Removal::kRemoved;
}

// Removes the images found as `options` say (their keys are not looked at). 0 when the rows
// of an image could not be deleted.
int RemoveFound(const std::vector<Image>& images, Database& db, const RemoveOptions& options) {
  const int process = options.process;
  if (options.pacs_messages)
    DebugSink.Printf(options.rows_only ? "RemoveFromPACS %d image database entries\n"
                                       : "RemoveFromPACS %d images\n",
                     static_cast<int>(images.size()));
  else
    DebugSink.Printf("RemoveFiles %d images\n", static_cast<int>(images.size()));
  if (process) ProgressSink.Printf("Process=%d, Type='deletedicom', Active=1\n", process);
  int result = 1, gone = 0, kept = 0;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const Image& im = images[i];
    // Looks at the next image only, hence the need for a grouped list: the series A, A, B give
    // false, true, true.
    const bool ends_series = i + 1 == images.size() || images[i + 1].series != im.series;
    const Removal removal = RemoveOne(im, ends_series, db, options);
    gone += removal == Removal::kRemoved;
    kept += removal == Removal::kKept;
    // One image whose rows stay makes the whole result 0, but the loop goes on with the others.
    // Images not found or kept on purpose do not count as failures.
    if (removal == Removal::kRowsStay) result = 0;
    // Current counts from 0, so three images report 0, 1 and 2 with Total=3.
    if (process)
      ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process,
                          static_cast<int>(images.size()), static_cast<int>(i));
  }
  ClearUpdateCache();
  if (process) ProgressSink.Printf("Process=%d, Active=0\n", process);
  if (options.removed) *options.removed = gone;
  if (options.kept) *options.kept = kept;
  return result;
}

}  // namespace

int RemoveImages(const ImageKeys& keys, const RemoveOptions& options) {
  const bool exact = options.exact;
  // Set before the checks, so that the caller reads 0 after each early return.
  if (options.removed) *options.removed = 0;
  // Without any key the lookup would have no condition and select the whole image table. Empty
  // values count as no key here, as they do in FindImages().
  if (!exact && !(keys.patient && !keys.patient->empty()) &&
      !(keys.study && !keys.study->empty()) && !(keys.series && !keys.series->empty()) &&
      !(keys.sop && !keys.sop->empty())) {
    ConsoleSink.Printf("***Refused to delete with no key\n");
    return 0;
  }
  std::vector<Image> images;
  // In an exact deletion "*" and "?" are ordinary characters: a patient whose ID is "A*" is
  // deleted without touching "AB".
  const bool wild = !exact && (HasWildcard(keys.patient) || HasWildcard(keys.study) ||
                               HasWildcard(keys.series) || HasWildcard(keys.sop));
  if (wild && !QueryImages(KeysQuery(keys), images)) return 0;
  Database db;
  if (!OpenImageDatabase(db)) {
    DebugSink.Printf("***Unable to connect to SQL\n");
    return 0;
  }
  if (!wild) {
    // The lookup has a connection of its own: the dBase engine's joined query must not share
    // its state with the deletions that follow.
    Database lookup;
    if (!OpenImageDatabase(lookup) || !FindImages(keys, exact, lookup, images)) return 0;
  }
  // The result says whether the deletion ran without a row left behind; with an empty list it is
  // 1.
  return RemoveFound(images, db, options);
}

namespace {

// The patient, study, series and SOP instance keys of a query; an empty value is no key.
ImageKeys KeysOfQuery(const DICOMDataObject& query) {
  // Empty values are left out instead of being stored as empty keys, so a query whose four values
  // are all empty reaches RemoveImages() with no key and is refused there.
  ImageKeys keys;
  auto key = [&](Tag t, std::optional<std::string>& k) {
    const std::string v = KeyText(query, t);
    if (!v.empty()) k = v;
  };
  key(tag::PatientID, keys.patient);
  key(tag::StudyInstanceUID, keys.study);
  key(tag::SeriesInstanceUID, keys.series);
  key(tag::SOPInstanceUID, keys.sop);
  return keys;
}

}  // namespace

namespace {

// The retrieve level is listed with the four identifiers because it selects no images: a query
// that adds only the level still takes the direct path by keys.
bool IsLevelKey(const VR& vr) {
  const Tag t{vr.Group, vr.Element};
  return t == tag::PatientID || t == tag::StudyInstanceUID || t == tag::SeriesInstanceUID ||
         t == tag::SOPInstanceUID || t == tag::QueryRetrieveLevel;
}

// Keys beyond the four identifiers (a date, a modality, ...): those go to the query engine,
// which matches ranges and values of every level. A key that no table holds would match
// everything there, so such a deletion is refused.
bool OtherKeys(const DICOMDataObject& query, bool& refused) {
  refused = false;
  bool any = false;
  for (const VR& vr : query) {
    // Empty values ask for nothing, so they neither send the query to the engine nor cause a
    // refusal.
    if (IsLevelKey(vr) || vr.Group == 0x9999 || vr.empty()) continue;
    const Tag t{vr.Group, vr.Element};
    if (!LayoutHas(PatientLayout, t) && !LayoutHas(StudyLayout, t) && !LayoutHas(SeriesLayout, t) &&
        !LayoutHas(ImageLayout, t)) {
      ConsoleSink.Printf("***Refused to delete by key %04x,%04x: no table holds it\n", vr.Group,
                         vr.Element);
      // False alone would read as "no further keys", and the caller would then delete by the four
      // identifiers and ignore the key no table holds; the flag tells the two cases apart.
      refused = true;
      return false;
    }
    any = true;
  }
  return any;
}

// `options` match loosely and count nothing.
int RemoveByQuery(DICOMDataObject& query, const RemoveOptions& options) {
  // The query comes back holding each of the four keys, empty where it had none.
  for (const Tag t :
       {tag::PatientID, tag::StudyInstanceUID, tag::SeriesInstanceUID, tag::SOPInstanceUID})
    if (!query.GetVR(t)) query.SetStringVR(t, "", 0);
  bool refused = false;
  if (!OtherKeys(query, refused)) {
    if (refused) return 0;
    // Only the four identifiers go on from here, which loses nothing, since the query holds no
    // other key with a value.
    return RemoveImages(KeysOfQuery(query), options);
  }
  std::vector<Image> images;
  // The whole query is passed on, not just the four identifiers: a patient ID with a study date
  // must not delete the patient's other studies.
  if (!QueryImages(query, images)) return 0;
  Database db;
  if (!OpenImageDatabase(db)) {
    DebugSink.Printf("***Unable to connect to SQL\n");
    return 0;
  }
  return RemoveFound(images, db, options);
}

}  // namespace

// Works on the caller's own object, which is changed: identifiers it lacked are added with empty
// values.
int RemoveFromPACS(DICOMDataObject& query, bool rows_only) {
  return RemoveByQuery(query, {.rows_only = rows_only});
}

int RemoveImagesByQuery(const DICOMDataObject& query, int process) {
  // The shared path adds missing identifiers to its query, so a copy is used to leave the caller's
  // object as it was.
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(&query);
  return copy ? RemoveByQuery(*copy, {.process = process, .pacs_messages = false}) : 0;
}

int DeletePatient(std::string_view text, bool rows_only, int process) {
  return DeleteLevel(text, rows_only, process, 0);
}
int DeleteStudy(std::string_view text, bool rows_only, int process, int* deleted) {
  return DeleteLevel(text, rows_only, process, 1, deleted);
}
int DeleteSeries(std::string_view text, bool rows_only, int process, int* deleted) {
  return DeleteLevel(text, rows_only, process, 2, deleted);
}
int DeleteImage(std::string_view text, bool rows_only, int process) {
  return DeleteLevel(text, rows_only, process, 3);
}

int DeleteImageFile(std::string_view reference, bool rows_only) {
  const std::string ref(reference);
  std::unique_ptr<DICOMDataObject> object;
  if (const auto upward = CurrentStoreUpward(); upward->LoadImageByReference)
    object = upward->LoadImageByReference(reference);
  else
    object = LoadDICOMFile(NativePath(ref));
  if (!object) {
    ConsoleSink.Printf("***[DeleteImageFile] %s -FAILED: Error on Load\n", ref.c_str());
    return 0;
  }
  // Only the presence of the elements is tested; study and series are not used further, because
  // the lookup takes both from the database.
  if (!object->GetVR(tag::PatientID) || !object->GetVR(tag::StudyInstanceUID) ||
      !object->GetVR(tag::SeriesInstanceUID) || !object->GetVR(tag::SOPInstanceUID)) {
    ConsoleSink.Printf("***[DeleteImageFile] %s -FAILED: file does not contain correct UIDs\n",
                       ref.c_str());
    return 0;
  }
  ImageKeys keys;
  keys.patient = KeyText(*object, tag::PatientID);
  keys.sop = KeyText(*object, tag::SOPInstanceUID);
  ConsoleSink.Printf("Deleting database entry for image: %s\n", ref.c_str());
  // Exact, so that an ID read from the file which holds "*" or "?" is not taken as a pattern, and
  // an empty patient ID selects rows with an empty one.
  return RemoveImages(keys, {.rows_only = rows_only, .exact = true});
}

namespace {

// <0, 0, >0 over at most 128 characters, A to Z folded onto a to z.
int CompareNoCase(std::string_view a, std::string_view b) {
  a = a.substr(0, 128);
  b = b.substr(0, 128);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // Compared as unsigned values, so bytes above 127 sort after the ASCII characters whatever the
    // sign of char.
    const auto x = static_cast<unsigned char>(text::LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(text::LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // Where one text begins the other, the shorter comes first: "abc" against "ABCD" gives -1, "abc"
  // against "ABC" gives 0.
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

// Patients in rising order, and within one patient the largest sort value first, so that the first
// entry of each patient is the one to keep.
int ComparePatientAndSortKey(const PatientListEntry& a, const PatientListEntry& b) {
  const int patients = CompareNoCase(a.patient, b.patient);
  return patients != 0 ? patients : -CompareNoCase(a.sort, b.sort);
}

namespace {

// The patients with at least one image row on a device that `device` (which may hold
// wildcards) names. False when the query failed.
bool PatientsWithImagesOn(Database& db, std::string_view device, std::set<std::string>& out) {
  std::string condition;
  // The condition brings its own operator, which is why only the column name stands before it in
  // the query.
  MakeValueCondition(device, condition, db);
  if (!db.QueryDistinct(ImageTable(), "ImagePat", "DICOMImages.DeviceName " + condition, ""))
    return false;
  char id[129] = {};
  long long length = 0;
  if (!db.BindField(1, kBindText, id, 129, &length)) return false;
  while (db.NextRecord()) {
    out.insert(std::string(text::TrimRight(id, " ")));
    id[0] = 0;
  }
  return true;
}

}  // namespace

int CompareSortKey(const PatientListEntry& a, const PatientListEntry& b) {
  return CompareNoCase(a.sort, b.sort);
}

// Fills `list` with at most |max| patient IDs, smallest sort value first, or largest first when
// `max` is negative. An empty `device` lists patients wherever their images are. Returns the
// number listed, or -1 when the database cannot be opened or a query fails; 0 for `max` gives an
// empty list.
int ListPatientsOnDevice(std::vector<std::string>& list, int max, std::string_view device,
                         std::string_view sort_column) {
  list.clear();
  Database db;
  if (!OpenImageDatabase(db)) return -1;
  const std::string sort = sort_column.empty() ? "AccessTime" : std::string(sort_column);
  if (!db.Query(StudyTable(), "PatientID, " + sort, "")) return -1;
  char id[129] = {}, value[129] = {};
  long long l1 = 0, l2 = 0;
  if (!db.BindField(1, kBindText, id, 129, &l1) || !db.BindField(2, kBindText, value, 129, &l2))
    return -1;
  std::vector<PatientListEntry> entries;
  while (db.NextRecord()) {
    entries.push_back({std::string(text::TrimRight(id, " ")), value});
    id[0] = value[0] = 0;
  }
  // Each patient once, with its largest sort value; letter case does not tell patients apart.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return ComparePatientAndSortKey(a, b) < 0; });
  // Takes the first entry of each patient. P1/2020, p1/2023 and P2/2021 were sorted to p1/2023,
  // P1/2020, P2/2021, which leaves p1/2023 and P2/2021; the sort below then puts P2 before p1.
  std::vector<PatientListEntry> ordered;
  for (PatientListEntry& entry : entries) {
    // The start value is empty too, so rows without a patient ID equal it and are not listed.
    const std::string_view last =
        ordered.empty() ? std::string_view() : std::string_view(ordered.back().patient);
    if (CompareNoCase(entry.patient, last) != 0) ordered.push_back(std::move(entry));
  }
  // Sort values are compared as text, character by character, not as numbers.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return CompareSortKey(a, b) < 0; });
  if (max < 0) std::reverse(ordered.begin(), ordered.end());
  // Widened before the sign is turned, because the smallest int has no positive counterpart of its
  // own type.
  const std::size_t limit = static_cast<std::size_t>(max < 0 ? -static_cast<long long>(max) : max);
  std::set<std::string> on_device;
  const bool filter = !device.empty();
  if (filter && !PatientsWithImagesOn(db, device, on_device)) return -1;
  for (const PatientListEntry& entry : ordered) {
    if (list.size() >= limit) break;
    // Tested before the patient is added, so those without images on the device do not use up the
    // limit.
    if (filter && !on_device.count(entry.patient)) continue;
    list.push_back(entry.patient);
  }
  return static_cast<int>(list.size());
}

// Deletes patients until more than `need` MB are free. 1 does not promise that space: it is also
// returned when no patient qualified, when the free space could not be measured, and when the
// purge gave up.
int PurgeOldestPatients(int need) {
  if (need == 0) need = 10;
  const auto table = CurrentDevices();
  // A purge starts deleting only while the free space is not above the need (so a measure that
  // moved between the caller's check and ours deletes nothing); once started it goes on until
  // more than need + 5 MB are free.
  bool deleting = false;
  auto reached = [&](unsigned& free, bool& substitute) {
    const FreeSpaceReading r = MaxMAGFreeSpaceReading();
    free = r.mb;
    substitute = r.substitute;
    // With a need of 50, a reading of 50 starts the purge. From then on 55 is still too little and
    // 56 ends it. The signed type keeps the comparison right whatever the sign of `need`.
    return static_cast<long long>(r.mb) > need + (deleting ? 5 : 0);
  };
  // A substitute is no measurement, and deleting by it could go on without end, as the figure need
  // not move when files go.
  auto stop_on_substitute = [&](unsigned free) {
    ConsoleSink.Printf(
        "***DISK SPACE: %d MB / NEED %d MB - free space not measured, no patient deleted\n",
        static_cast<int>(free), need);
    return 1;
  };
  auto remove_patient = [&](const std::string& patient) {
    // Set before the first deletion and never reset, so the higher limit holds for all later
    // checks, across the passes too.
    deleting = true;
    ImageKeys keys;
    keys.patient = patient;
    int kept = 0;
    // The result is not looked at: if some rows stay, the purge measures the space again and goes
    // on with the next patient. Exact, so that an ID with "*" in it cannot take other patients
    // along.
    RemoveImages(keys, {.exact = true, .keep_archived = true, .kept = &kept});
    if (kept)
      ConsoleSink.Printf("DISK SPACE: kept %d images of patient %s on JUKEBOX or CACHE devices\n",
                         kept, patient.c_str());
  };
  unsigned free = 0;
  bool substitute = false;
  // With a sort column configured, a single list of up to 1000 patients with images on MAG0 is
  // worked through, smallest value first, and the passes below are not used.
  if (!table->LRUSort.empty()) {
    std::vector<std::string> list;
    if (ListPatientsOnDevice(list, 1000, "MAG0", table->LRUSort) <= 0) return 1;
    for (const std::string& patient : list) {
      if (reached(free, substitute)) return 1;
      if (substitute) return stop_on_substitute(free);
      ConsoleSink.Printf("DISK SPACE: %d MB / NEED %d MB - Deleting patient on %s: %s\n",
                         static_cast<int>(free), need, table->LRUSort.c_str(), patient.c_str());
      remove_patient(patient);
      // Measured again straight after the deletion, so that the purge ends as soon as enough is
      // free.
      if (reached(free, substitute)) return 1;
    }
    return 1;
  }
  // Each pass reads the patients afresh, by rising access time, so that those left over or stored
  // meanwhile get their turn. The fixed number of passes ends the purge when deleting does not
  // free enough.
  for (int pass = 0; pass < 10; ++pass) {
    Database db;
    if (!OpenImageDatabase(db)) return 0;
    if (!db.Query(PatientTable(), "AccessTime, PatientID", "", "AccessTime")) return 0;
    unsigned access = 0;
    char id[256] = {};
    long long l1 = 0, l2 = 0;
    if (!db.BindField(1, kBindULong, &access, 4, &l1) || !db.BindField(2, kBindText, id, 256, &l2))
      return 0;
    // The IDs are copied first, because the device query below runs on the same connection and the
    // deletions change the table being read.
    std::vector<std::string> patients;
    while (db.NextRecord()) {
      patients.emplace_back(text::TrimRight(id, " "));
      id[0] = 0;
    }
    // Only a patient with images on a MAG device frees the space that is short: one kept on
    // a jukebox alone stays, with its archived files.
    // (A layout without the image's patient column cannot tell, and purges as before.)
    const bool by_device = HasPatientColumn(ImageLayout);
    std::set<std::string> on_mag;
    if (by_device && !PatientsWithImagesOn(db, "MAG*", on_mag)) return 0;
    for (const std::string& patient : patients) {
      // Skipped before the space is measured and before the log line, which would otherwise
      // announce a deletion that does not happen.
      if (by_device && !on_mag.count(patient)) continue;
      if (reached(free, substitute)) return 1;
      if (substitute) return stop_on_substitute(free);
      ConsoleSink.Printf("DISK SPACE: %d MB / NEED %d MB - Deleting patient: %s\n",
                         static_cast<int>(free), need, patient.c_str());
      remove_patient(patient);
      if (reached(free, substitute)) return 1;
    }
  }
  // Called only to bring the figure in the last line up to date; its result no longer matters.
  reached(free, substitute);
  ConsoleSink.Printf("DISK SPACE: %d MB / NEED %d MB - but stopping\n", static_cast<int>(free),
                     need);
  return 1;
}

void InstallOutOfSpacePurge() {
  // Registers the purge as the handler for a full disk once per process, however often and from
  // whichever thread this is called.
  std::call_once(purge_installed, [] { SetOutOfSpacePurge(PurgeOldestPatients); });
}

}  // namespace tarvo
