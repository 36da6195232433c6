#include "uidmods/merge.h"

#include <memory>

#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "platform/clock.h"
#include "query/db_query.h"
#include "query/query_results.h"
#include "query/virtual_query.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "store/db_common.h"
#include "store/modify.h"
#include "uidmods/image_list.h"
#include "uidmods/object_uids.h"
#include "uidmods/uid_changes.h"
#include "uidmods/upward.h"

namespace tarvo {
namespace {

constexpr int kMergeSeriesConverter = 1700;
constexpr int kMergeStudiesConverter = 1800;

}  // namespace

std::string NewMergeMark() {
  const auto seconds = static_cast<std::uint32_t>(platform::WallTime());
  const auto tick = static_cast<int>(platform::TickCountMs() % 1000);
  const auto count = static_cast<unsigned>(NextUIDCount() % 100);
  return "mergst." + std::to_string(seconds) + "." + std::to_string(tick) + "." +
         std::to_string(count);
}

int MergeUIDs(const std::vector<std::string>& old_uids, std::string_view mod_type,
              std::string& new_uid) {
  std::lock_guard hold(UIDModsLock());
  Database db;
  if (!OpenImageDatabase(db)) {
    DebugSink.Printf("***Unable to connect to SQL\n");
    return 0;
  }
  new_uid = GenReplacingUID();
  const std::string type(mod_type.substr(0, kMaxModTypeLength));
  DebugSink.Printf("NewUID for merging %s = %s\n", type.c_str(), new_uid.c_str());
  AllOrNothing transaction(db);
  const std::uint64_t generation = UIDChangeCache::Instance().Generation();
  bool no_stage = false;
  const std::string stage = Literal(kMergeStage, db);
  for (const std::string& old : old_uids) {
    if (old.size() > kMaxOldUIDLength) {
      DebugSink.Printf("***MergeUIDs: UID of %zu characters refused\n", old.size());
      return 0;
    }
    const std::string by_uid = "OldUID = " + Literal(old, db);
    std::string where = by_uid;
    if (!no_stage) where.append(" AND Stage = ").append(stage);
    if (!db.Query("UIDMODS", "NewUID", where)) {
      no_stage = true;
      where = by_uid;
      if (!db.Query("UIDMODS", "NewUID", where)) {
        DebugSink.Printf("***Unable to query UIDMODS table\n");
        return 0;
      }
    }
    char buffer[256] = {};
    long long length = 0;
    const bool found =
        db.BindField(1, kBindText, buffer, sizeof buffer, &length) && db.NextRecord();
    // An earlier merge of this UID is replaced, not kept.
    if (found && !DeleteUIDModsRows(db, where)) {
      DebugSink.Printf("***Unable to add entry to UIDMODS table\n");
      return 0;
    }
    std::string columns = "MODTime, OldUID, MODType, NewUID";
    std::string values = std::to_string(static_cast<std::uint32_t>(platform::WallTime())) + ", " +
                         Literal(old, db) + ", " + Literal(type, db) + ", " + Literal(new_uid, db);
    if (!no_stage) {
      columns += ", Stage";
      values += ", " + stage;
    }
    if (!db.AddRecord("UIDMODS", columns, values)) {
      DebugSink.Printf("***Unable to add entry to UIDMODS table\n");
      return 0;
    }
    DebugSink.Printf("OldUID = %s, NewUID = %s\n", old.c_str(), new_uid.c_str());
  }
  if (!transaction.Commit()) return 0;
  // The ring is asked before the table, so it must not keep answering a replaced mapping; it
  // learns the new ones only once their rows are kept.
  for (const std::string& old : old_uids)
    UIDChangeCache::Instance().Insert(old, kMergeStage, new_uid, generation);
  return 1;
}

int MergeUIDofDDO(DICOMDataObject* object, std::string_view level, std::string_view mod_type,
                  Database* given) {
  std::unique_ptr<Database> own;
  if (!given) {
    own = std::make_unique<Database>();
    if (!OpenImageDatabase(*own)) {
      ConsoleSink.Printf("***[MergeUIDofDDO] Error Connecting to SQL\n");
      return 0;
    }
    given = own.get();
  }
  if (!object) {
    ConsoleSink.Printf("***[MergeUIDofDDO] -FAILED: No image passed\n");
    return 0;
  }
  if (!object->GetVR(tag::PatientID) || !object->GetVR(tag::StudyInstanceUID) ||
      !object->GetVR(tag::SeriesInstanceUID) || !object->GetVR(tag::SOPInstanceUID)) {
    ConsoleSink.Printf("***[MergeUIDofDDO -FAILED: image does not contain correct UIDs\n");
    return 0;
  }
  const std::string_view kept = level == kSeriesLevel ? "0002,0010|0020,000d|" : "0002,0010|";
  if (!NewUIDsInDICOMObject(*object, kept, mod_type, kMergeStage, given)) {
    ConsoleSink.Printf("***[MergeUIDofDDO] -FAILED: could not change all UIDs\n");
    return 0;
  }
  return 1;
}

int MergeUIDofImageFile(std::string_view file_name, std::string_view level, std::string_view script,
                        std::string_view mod_type, ExtendedPDU_Service* host) {
  const std::string file(file_name);
  if (!FindMAGDeviceOfPath(file)) {
    ConsoleSink.Printf("***File to merge does not exist or is not on a MAG device\n");
    return 0;
  }
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return 0;
  }
  std::unique_ptr<DICOMDataObject> object = LoadStoredObject(file);
  if (!object) {
    ConsoleSink.Printf("***[MergeUIDofImageFile] %s -FAILED: Error on Load\n", file.c_str());
    return 0;
  }
  const StoredIdentity old = IdentityOf(*object);
  if (!MergeUIDofDDO(object.get(), level, mod_type, &db)) {
    ConsoleSink.Printf("***[MergeUIDofImageFile] %s -FAILED: merging UID\n", file.c_str());
    return 0;
  }
  const int converter = level == kSeriesLevel ? kMergeSeriesConverter : kMergeStudiesConverter;
  bool refused = false;
  if (ConverterRejects(RunConverter(*object, converter, {}, host)) ||
      (!script.empty() &&
       (ConverterRejects(RunConverter(*object, -1, script, host, &refused)) || refused))) {
    ConsoleSink.Printf("[MergeUIDofImageFile] %s script rejected merge\n", file.c_str());
    return 0;
  }
  return StoreChangedImage(db, file, std::move(object), old, true, host, "Merged image: %s\n");
}

int MergeStudiesOrSeries(std::string_view ae, std::string_view patient, std::string_view study,
                         std::string_view modality, std::string_view series_description,
                         std::string_view script, ExtendedPDU_Service* host) {
  const std::string mark = NewMergeMark();
  DICOMDataObject query;
  query.SetStringVR(tag::QueryRetrieveLevel, "SERIES", vrtype::CS);
  if (!patient.empty()) query.SetStringVR(tag::PatientID, patient, vrtype::LO);
  if (!study.empty()) query.SetStringVR(tag::StudyInstanceUID, study, vrtype::UI, false);
  if (!modality.empty()) query.SetStringVR(tag::Modality, modality, vrtype::CS);
  if (!series_description.empty())
    query.SetStringVR(tag::SeriesDescription, series_description, vrtype::LO);
  query.SetStringVR(tag::SeriesInstanceUID, "", vrtype::UI, false);
  QueryResults results;
  const std::string source(ae);
  if (ae == "local")
    (void)QueryOnSeries(query, results);
  else
    (void)VirtualQuery(query, "SERIES", 0, results, source.c_str());
  std::vector<std::string> series;
  for (const auto& record : results.records) {
    if (!record) continue;
    std::string uid(text::TrimRight(record->GetString(tag::SeriesInstanceUID, 64), " "));
    while (!uid.empty() && uid.back() == '\0') uid.pop_back();
    if (!uid.empty()) series.push_back(std::move(uid));
  }
  std::string merged;
  (void)MergeUIDs(series, mark, merged);
  for (const std::string& uid : series) {
    for (const std::string& line : ListImageFiles(ae, patient, "", uid, ""))
      (void)MergeUIDofImageFile(line, kSeriesLevel, script, mark, host);
  }
  (void)DeleteUIDChanges(mark);
  return 1;
}

}  // namespace tarvo
