// Changing the patient ID (or, through a script, anything else) of stored objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class DICOMDataObject;
class Database;
class ExtendedPDU_Service;

// Gives the object the new patient ID and new UIDs (through the UID change table, so that the
// objects of one study stay together). 1 when changed.
int ModifyPATIDofDDO(DICOMDataObject& object, std::string_view patient);

// Changes the stored file `file` (a full path inside a MAG device folder): a new patient ID,
// or the converter `script` (a number above 1000, or script text). The changed object is
// stored through SaveToDisk without import converters and export queues. With `replace`, the
// old image (rows, file, mirror copy, emptied folders) is removed once the changed object is
// stored; a failed store leaves the old image as it was. 1 when the changed object was stored.
int ModifyPATIDofImageFile(std::string_view file, const std::optional<std::string>& patient,
                           bool replace, std::string_view script, ExtendedPDU_Service* host);

// The identifiers of a stored object: patient ID (one trailing blank removed), study, series and
// SOP instance UID.
struct StoredIdentity {
  std::string patient, study, series, sop;
};
StoredIdentity IdentityOf(const DICOMDataObject& object);

// Stores the changed `object` (SaveToDisk without import converters and export queues) in
// place of the stored image `file` (a full path) whose identifiers were `old`, and logs
// `stored_line` (a format with one %s) with the new path. With `replace` the old image (rows,
// file, mirror copy, emptied folders inside the device) goes once the new one is stored; a
// failed store leaves it as it was ("***Error entering object into server: %s"). 1 stored (and,
// with `replace`, the old image removed); 0 also when the new one is stored but a row or file
// of the old one could not be removed ("***Could not remove image file from database").
int StoreChangedImage(Database& db, std::string_view file, std::unique_ptr<DICOMDataObject> object,
                      const StoredIdentity& old, bool replace, ExtendedPDU_Service* host,
                      const char* stored_line);

// Loads a stored object by file name (or, through the query engine, by reference).
std::unique_ptr<DICOMDataObject> LoadStoredObject(std::string_view reference);

}  // namespace tarvo
