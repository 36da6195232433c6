/*
 * Checks stored images by loading and decoding them in memory, one file at a time or for a whole
 * device. The device check resolves the folder first, then lists the patients from the database
 * and hands the image rows of each to archival::TestReadRows. A single file reports its failure as
 * a reason text, a device as console lines.
 */
#include "archival/test_read.h"

#include "archival/archive_db.h"
#include "archival/image_files.h"
#include "archival/selection.h"
#include "codec/recompress.h"
#include "devices/device_dir.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace tarvo {

int TestReadFile(const std::string& file, std::string& reason) {
  PDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  // The name picks the reader: a ".dcm" ending in any case goes through the PDU service, every
  // other name to LoadDICOMFile. A name that is only ".dcm" has four characters and takes the
  // second way.
  std::unique_ptr<DICOMDataObject> object = file.size() >= 5 && text::EndsWithNoCase(file, ".dcm")
                                                ? ReadDICOMFile(pdu, file)
                                                : LoadDICOMFile(file, kKeepAll);
  if (!object) {
    reason = "failed to read";
    return 0;
  }
  const struct {
    Tag key;
    const char* reason;
  } required[] = {{tag::PatientID, "PatientID missing"},
                  {tag::StudyInstanceUID, "StudyInstanceUID missing"},
                  {tag::SeriesInstanceUID, "SeriesInstanceUID missing"},
                  {tag::SOPInstanceUID, "SOPInstanceUID missing"}};
  for (const auto& element : required) {
    // Presence is enough here, so an element with an empty value passes.
    if (!object->GetVR(element.key)) {
      reason = element.reason;
      return 0;
    }
  }
  if (!codec::recompress(object, "un", "", false, nullptr)) {
    reason = "decompression or CRC error";
    return 0;
  }
  return 1;
}

int TestReadDevice(std::string_view device) {
  const std::string name(device);
  std::string folder;
  if (!GetDeviceDirectory(device, folder)) {
    ConsoleSink.Printf("Archival: *** invalid device to test read: %s\n", name.c_str());
    return 0;
  }
  archival::RunDatabase db(nullptr);
  std::vector<std::string> patients;
  // The database is tested before db.get() is used. Zero patients is no error and leaves the
  // result at 1.
  if (!db || MakePatientList(device, patients, db.get()) < 0) {
    ConsoleSink.Printf("Archival: *** could not create patient list\n");
    return 0;
  }
  int result = 1;
  for (auto patient = patients.rbegin(); patient != patients.rend(); ++patient) {
    const auto rows = archival::RowsFor(*db, archival::KeyLevel::kPatient, *patient, device,
                                        "***Unable to query for image records to compare data\n");
    if (!rows || !archival::TestReadRows(*rows, folder)) {
      ConsoleSink.Printf("Archival: *** error test reading data for patient: %s\n",
                         patient->c_str());
      // One bad patient lowers the result, but the remaining patients are still read.
      result = 0;
    } else {
      ConsoleSink.Printf("Archival: test read all data for patient: %s\n", patient->c_str());
    }
  }
  return result;
}

}  // namespace tarvo
