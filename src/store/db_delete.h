// Removing the database rows of one stored object, and finding where its file lies.
//
// All work on a connection the caller owns and has opened; none touches a file. Every value
// in a condition is a quoted literal matched exactly: an identifier taken from a row or an
// object never acts as a pattern. Row deletions hold RowWorkLock, so a parent that gains a
// child on another thread is not deleted under it, and empty the recent-update ring whether
// or not they succeed.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

class DICOMDataObject;
class Database;
class VR;

// Deletes the image row of `object` and then every series, study and patient row left
// without children, and the worklist rows of a patient whose row goes. The object must hold
// PatientID, StudyInstanceUID, SeriesInstanceUID and SOPInstanceUID (present, maybe empty).
// 1 when every step ran; 0 when an element is missing, a query failed or the image row could
// not be deleted.
int NewDeleteFromDB(const DICOMDataObject& object, Database& db);
int DeleteFromDB(const DICOMDataObject& object, Database& db);
// The same from four identifier texts.
int DeleteFromDBByUIDs(std::string_view patient, std::string_view study, std::string_view series,
                       std::string_view sop, Database& db);

// ObjectFile and DeviceName of the image with that SOP instance UID, narrowed by the texts
// given (null or empty: not narrowed). 1 when a row was found with both non-empty.
// `no_row` (may be null) is set when the table was read and holds no such row.
int GetObjectFileAndDevice(const VR* sop, std::string& file, std::string& device, Database& db,
                           const char* patient = nullptr, const char* study = nullptr,
                           const char* series = nullptr);
int GetObjectFileAndDevice(std::string_view sop, std::string& file, std::string& device,
                           Database& db, std::string_view patient = {}, std::string_view study = {},
                           std::string_view series = {}, bool* no_row = nullptr);

// Whether an image other than `sop` has this ObjectFile and DeviceName. kUnknown when the
// query failed: the name may not be used, and trying other names would fail the same way.
enum class NameUse { kFree, kTaken, kUnknown };
NameUse NameBelongsToAnotherImage(std::string_view device, std::string_view name,
                                  std::string_view sop, Database& db);

}  // namespace tarvo
