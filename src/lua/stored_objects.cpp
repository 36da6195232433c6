// Script functions that delete, change or copy stored images selected by a query object:
// dicomdelete, newdicomdelete, newdicommodify and newdicomcopy.
#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "query/db_query.h"
#include "runtime/log.h"
#include "store/db_delete.h"
#include "store/modify.h"
#include "store/remove.h"

namespace tarvo::lua {
namespace {

// A missing or non-numeric argument gives 0, which the progress lines take as "do not report"; a
// fraction is cut, so 2.9 becomes 2.
int ProcessNumber(lua_State* L, int index) {
  return isnumber(L, index) ? static_cast<int>(tonumber(L, index)) : 0;
}

// Runs the script over every image the query finds, each changed object stored in place of the
// old image (copy false) or beside it (copy true).
void ModifyDicomObjects(const DICOMObject& query, std::string_view script, int process, bool copy) {
  ExtendedPDU_Service host;  // never connected; its Lua state closes with it
  host.SetCallingAETitle("modifier");
  host.SetCalledAETitle("modifier");
  // The query runs on a clone, as QueryOnImage takes a changeable identifier and the caller's
  // object is const.
  std::unique_ptr<DICOMDataObject> identifier = CloneDICOMObject(&query);
  QueryResults results;
  if (!identifier) return;
  QueryDatabase db;
  (void)QueryOnImage(*identifier, results, db.ok() ? db.get() : nullptr);
  // The query is handed null when the connection failed, but the loop below dereferences db for
  // each file lookup, so the run must end here.
  if (!db.ok()) {
    DebugSink.Printf("***Unable to connect to SQL\n");
    return;
  }
  if (results.records.empty()) return;
  const int total = static_cast<int>(results.records.size());
  if (process) ProgressSink.Printf("Process=%d, Type='modifydicom', Active=1\n", process);
  for (int i = 0; i < total; ++i) {
    const DICOMDataObject& result = *results.records[static_cast<std::size_t>(i)];
    const VR* sop = result.GetVR(tag::SOPInstanceUID);
    // A result without a SOP instance UID ends the whole loop, not just its own turn; the closing
    // Active=0 line is still printed.
    if (!sop || sop->empty()) break;
    std::string patient = result.GetString(tag::PatientID);
    // DICOM pads text of odd length with one space; the lookup gets the value without it, so
    // "1234567 " becomes "1234567".
    if (!patient.empty() && patient.back() == ' ') patient.pop_back();
    std::string file, device;
    if (GetObjectFileAndDevice(sop, file, device, *db, patient.c_str())) {
      ConsoleSink.Printf("Modifying object: [%s:%s]\n", device.c_str(), file.c_str());
      std::string folder;
      (void)GetDeviceDirectory(device, folder);
      // With an empty script the object is located and logged but left as it is. The copy flag is
      // passed on inverted: newdicommodify gives true, newdicomcopy false.
      if (!script.empty())
        (void)ModifyPATIDofImageFile(folder + file, std::nullopt, !copy, script, &host);
    } else {
      DebugSink.Printf("***Unable to locate FILENAME for image\n");
    }
    // Current counts from 0, so three images report 0, 1 and 2 of Total=3, including any that
    // could not be located.
    if (process) ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, total, i);
  }
  if (process) ProgressSink.Printf("Process=%d, Active=0\n", process);
}

// Any userdata argument yields one result, an empty array, whatever came of the removal; other
// arguments yield no result at all.
int DicomDelete(lua_State* L) {
  if (!isuserdata(L, 1)) return 0;
  if (DICOMObject* query = ObjectAt(L, 1)) {
    if (std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query))
      (void)RemoveFromPACS(*copy, false);
  }
  PushOwnedArray(L, std::make_unique<SequenceItems>());
  return 1;
}

// Unlike dicomdelete it takes a process number as second argument and returns nothing to the
// script.
int NewDicomDelete(lua_State* L) {
  if (!isuserdata(L, 1)) return 0;
  DICOMObject* query = ObjectAt(L, 1);
  if (!query) return 0;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query);
  if (copy) (void)RemoveImagesByQuery(*copy, ProcessNumber(L, 2));
  return 0;
}

// Shared body of the next two functions: query at argument 1, script text at 2, optional process
// number at 3.
int Modify(lua_State* L, bool copy) {
  if (!isuserdata(L, 1)) return 0;
  DICOMObject* query = ObjectAt(L, 1);
  if (!query) return 0;
  const std::string script = text_or_empty(L, 2);
  ModifyDicomObjects(*query, script, ProcessNumber(L, 3), copy);
  return 0;
}

int NewDicomModify(lua_State* L) { return Modify(L, false); }
int NewDicomCopy(lua_State* L) { return Modify(L, true); }

}  // namespace

void RegisterStoredObjectFunctions(lua_State* L) {
  Register(L, "dicomdelete", &DicomDelete);
  Register(L, "newdicomdelete", &NewDicomDelete);
  Register(L, "newdicommodify", &NewDicomModify);
  Register(L, "newdicomcopy", &NewDicomCopy);
}

}  // namespace tarvo::lua
