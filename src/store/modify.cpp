#include "store/modify.h"

#include <cstdlib>

#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "store/db_common.h"
#include "store/db_delete.h"
#include "store/file_removal.h"
#include "store/save.h"
#include "store/upward.h"

namespace tarvo {

std::unique_ptr<DICOMDataObject> LoadStoredObject(std::string_view reference) {
  if (const auto upward = CurrentStoreUpward(); upward->LoadImageByReference)
    return upward->LoadImageByReference(reference);
  return LoadDICOMFile(NativePath(reference));
}

int ModifyPATIDofDDO(DICOMDataObject& object, std::string_view patient) {
  if (patient.empty()) {
    ConsoleSink.Printf("***[ModifyPATIDofDDO] Empty patient ID not allowed\n");
    return 0;
  }
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***[ModifyPATIDofDDO] Error Connecting to SQL\n");
    return 0;
  }
  if (!object.GetVR(tag::PatientID) || !object.GetVR(tag::StudyInstanceUID) ||
      !object.GetVR(tag::SeriesInstanceUID) || !object.GetVR(tag::SOPInstanceUID)) {
    ConsoleSink.Printf("***[ModifyPATIDofDDO] -FAILED: image does not contain correct UIDs\n");
    return 0;
  }
  const auto upward = CurrentStoreUpward();
  if (!upward->NewUIDsInDICOMObject || !upward->NewUIDsInDICOMObject(object, "0002,0010|")) {
    ConsoleSink.Printf("***[ModifyPATIDofDDO] -FAILED: could not change all UIDs\n");
    return 0;
  }
  object.SetStringVR(tag::PatientID, patient, vrtype::LO, false);
  const std::string p(patient);
  ConsoleSink.Printf("Modified patient ID to: %s\n", p.c_str());
  return 1;
}

namespace {

// Runs the converter `script` (a number above 1000, or script text) on the loaded `object` of
// `file`; false, logged, when converters are not configured or the script rejects the object.
bool RunChangeScript(DICOMDataObject& object, std::string_view script, ExtendedPDU_Service* host,
                     const std::string& file) {
  const auto upward = CurrentStoreUpward();
  if (!upward->ExecuteConverter) {
    ConsoleSink.Printf("***[ModifyPATIDofImageFile] %s: converters are not configured\n",
                       file.c_str());
    return false;
  }
  const int number = std::atoi(std::string(script).c_str());
  ConverterCall call;
  call.object = &object;
  call.association = host;
  call.number = number > 1000 ? number : -1;
  if (number <= 1000) call.script = script;
  const int status = upward->ExecuteConverter(call);
  if (status == kConverterDestroy || status == kConverterReject) {
    ConsoleSink.Printf("[ModifyPATIDofImageFile] %s rejected by script\n", file.c_str());
    return false;
  }
  return true;
}

// Removes `path` unless it is already gone; false when it stays.
bool RemoveIfPresent(const std::string& path) {
  return platform::RemoveFile(path) || !platform::FileExists(path);
}

// Removes the old image `file` once its changed form is stored at `new_path`: its rows where
// its SOP instance UID or patient ID changed, its file where the new one lies elsewhere, and
// its mirror copy and the folders that empties. False (with the "***" line) when a row or a
// file of it stays; rows that cannot be deleted keep their file.
bool RemoveReplacedImage(Database& db, const std::string& file, const StoredIdentity& old,
                         const StoredIdentity& now, bool old_known, const std::string& new_path) {
  auto fail = [] {
    ConsoleSink.Printf("***Could not remove image file from database\n");
    return false;
  };
  if (old_known && (old.sop != now.sop || old.patient != now.patient)) {
    // The deletion reports a failed query; a row that a failed statement left is looked for.
    std::string name, device;
    if (!DeleteFromDBByUIDs(old.patient, old.study, old.series, old.sop, db) ||
        GetObjectFileAndDevice(old.sop, name, device, db, old.patient))
      return fail();
  }
  bool removed = true;
  const std::string old_path = NormalisePath(file);
  if (!new_path.empty() && old_path != NormalisePath(new_path)) {
    removed = RemoveIfPresent(old_path);
    if (removed) ConsoleSink.Printf("Deleting file: %s\n", old_path.c_str());
  }
  const auto found = FindMAGDeviceOfPath(file);
  if (found) {
    RemoveEmptyFolders(old_path, found->folder);
    // The new store's own mirror copy (queued, maybe made already) is never the one removed.
    std::string new_mirror_path;
    if (const auto now_at = FindMAGDeviceOfPath(new_path))
      if (const std::string m = MirrorOf(now_at->device); !m.empty())
        new_mirror_path = StoredFilePath(m, now_at->name);
    if (const std::string mirror = MirrorOf(found->device); !mirror.empty()) {
      const std::string mirror_path = StoredFilePath(mirror, found->name);
      if (!mirror_path.empty() && mirror_path != NormalisePath(new_path) &&
          mirror_path != new_mirror_path) {
        if (RemoveIfPresent(mirror_path))
          ConsoleSink.Printf("Deleting mirror file: %s\n", mirror_path.c_str());
        else
          removed = false;
        RemoveEmptyFolders(mirror_path, DeviceFolder(mirror));
      }
    }
  }
  return removed || fail();
}

}  // namespace

int ModifyPATIDofImageFile(std::string_view file_name, const std::optional<std::string>& patient,
                           bool replace, std::string_view script, ExtendedPDU_Service* host) {
  const std::string file(file_name);
  if (patient && patient->empty()) {
    ConsoleSink.Printf("***[ModifyPATIDofImageFile] Empty patient ID not allowed\n");
    return 0;
  }
  const auto found = FindMAGDeviceOfPath(file);
  if (!found && !CurrentDevices()->MAG.empty()) {
    ConsoleSink.Printf("***File to modify does not exist or is not on a MAG device: %s\n",
                       LogText(file).c_str());
    return 0;
  }
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("***Error Connecting to SQL\n");
    return 0;
  }
  auto object = LoadStoredObject(file);
  if (!object) {
    ConsoleSink.Printf("***[ModifyPATIDofImageFile] %s -FAILED: Error on Load\n", file.c_str());
    return 0;
  }
  const StoredIdentity old = IdentityOf(*object);

  if (!script.empty()) {
    if (!RunChangeScript(*object, script, host, file)) return 0;
  } else if (patient && !ModifyPATIDofDDO(*object, *patient)) {
    return 0;
  }
  return StoreChangedImage(db, file, std::move(object), old, replace, host, "Modified image: %s\n");
}

StoredIdentity IdentityOf(const DICOMDataObject& object) {
  StoredIdentity id;
  id.sop = ValueText(object.GetVR(tag::SOPInstanceUID));
  id.patient = ValueText(object.GetVR(tag::PatientID));
  if (!id.patient.empty() && id.patient.back() == ' ') id.patient.pop_back();
  id.study = ValueText(object.GetVR(tag::StudyInstanceUID));
  id.series = ValueText(object.GetVR(tag::SeriesInstanceUID));
  return id;
}

int StoreChangedImage(Database& db, std::string_view file_name,
                      std::unique_ptr<DICOMDataObject> object, const StoredIdentity& old,
                      bool replace, ExtendedPDU_Service* host, const char* stored_line) {
  const std::string file(file_name);
  const StoredIdentity now = IdentityOf(*object);

  // The old image's row and file, noted before the changed object may replace them.
  std::string old_name, old_device;
  const bool old_known = GetObjectFileAndDevice(old.sop, old_name, old_device, db, old.patient);

  const SaveResult saved =
      SaveToDisk(db, std::move(object),
                 {.association = host, .fallback_device = false, .run_converters = false});
  const std::string& new_path = saved.path;
  if (!saved.Accepted()) {
    ConsoleSink.Printf("***Error entering object into server: %s\n", file.c_str());
    return 0;
  }
  ConsoleSink.Printf(stored_line, new_path.c_str());
  if (!replace) return 1;

  // The old image goes only now that the changed one is stored.
  return RemoveReplacedImage(db, file, old, now, old_known, new_path) ? 1 : 0;
}

}  // namespace tarvo
