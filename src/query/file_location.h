// Where the stored file of an image lies (through the storage devices and the
// image table), and loading stored objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "database/database.h"
#include "dicomlib/data/object.h"

namespace tarvo {

// The full native name of a stored file on the device that holds it (the
// recorded one or any other); nothing when no device holds it.
std::optional<std::string> LocateImageFile(std::string_view device, std::string_view name);

// The recorded file and device of an image, narrowed by the patient, study
// and series when given (each compared exactly).
struct StoredFile {
  std::string file, device;
};
std::optional<StoredFile> GetImageFileFromDB(Database& db, std::string_view sop_instance,
                                             std::string_view patient_id = {},
                                             std::string_view study = {},
                                             std::string_view series = {});

// Loads a stored object named by `reference`:
//   an existing file named by an absolute path, or any other file name: read directly;
//   [patient ID] and a separator ('|', '?', '*' or ':', the last one found in
//     this order of preference) and a SOP Instance UID: looked up in the image table;
//   study UID "\" series UID "\" SOP Instance UID: looked up in the image table, and
//     when missing and virtual server 0 is configured, moved here by this
//     server's own C-MOVE first.
// The caller owns the result; null when not found or not readable.
// (The toolkit's ::LoadImageByReference reaches this one through the data
// services that the server installs.)
namespace query {
std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference);
}  // namespace query

}  // namespace tarvo
