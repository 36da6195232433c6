/*
 * Applies one action to many stored images by turning the caller's keys into a file list or a
 * query object and leaving the work to the store and query modules. ModifyImages walks a list of
 * files, the two deletions hand a query to the removal functions, and CloneDBForPatient asks
 * another server first for its patients and then for the images of each. The functions share no
 * state.
 */
#include "uidmods/batch.h"

#include <optional>
#include <string>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "query/query_results.h"
#include "query/retrieve_classes.h"
#include "query/virtual_query.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "store/modify.h"
#include "store/remove.h"
#include "uidmods/image_list.h"

namespace tarvo {
namespace {

// Sets a key when given: UIDs padded with a zero byte, other texts with a blank.
void Key(DICOMDataObject& query, Tag t, std::string_view value, uint16_t type) {
  // An empty value leaves the key out of the query altogether, unlike the empty keys that
  // DeleteStudiesOnDate sets.
  if (value.empty()) return;
  query.SetStringVR(t, value, type, type != vrtype::UI);
}

}  // namespace

int ModifyImages(std::string_view patient, std::string_view study, std::string_view series,
                 std::string_view sop, std::string_view script, ExtendedPDU_Service* host,
                 int replace, int process) {
  if (process) ProgressSink.Printf("Process=%d, Type='modifydata', Active=1\n", process);
  // The list is complete before the first change, so objects that the loop stores beside the old
  // ones are not picked up in the same run.
  const std::vector<std::string> lines = ListImageFiles("local", patient, study, series, sop);
  const int total = static_cast<int>(lines.size());
  for (int i = 0; i < total; ++i) {
    if (!script.empty())
      (void)ModifyPATIDofImageFile(lines[i], std::nullopt, replace == 1, script, host);
    // Current is the index from 0: three images report 0, 1 and 2, each after its image is done.
    if (process) ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", process, total, i);
  }
  if (process) ProgressSink.Printf("Process=%d, Active=0\n", process);
  return 1;
}

int DeleteImagesByKeys(std::string_view patient, std::string_view study, std::string_view series,
                       std::string_view modality, std::string_view date, std::string_view sop,
                       std::string_view image_type) {
  DICOMDataObject query;
  Key(query, tag::PatientID, patient, vrtype::LO);
  Key(query, tag::StudyInstanceUID, study, vrtype::UI);
  Key(query, tag::SeriesInstanceUID, series, vrtype::UI);
  Key(query, tag::SOPInstanceUID, sop, vrtype::UI);
  Key(query, tag::Modality, modality, vrtype::CS);
  Key(query, tag::StudyDate, date, vrtype::DA);
  // The image type is used at its own length.
  if (!image_type.empty()) query.SetStringVR(tag::ImageType, image_type, vrtype::CS, false);
  return RemoveFromPACS(query, false);
}

int DeleteStudiesOnDate(std::string_view date, bool rows_only, int process) {
  // An empty date key would match every study, so it is turned away before a query exists.
  if (date.empty()) return 0;
  const std::string d(date);
  ConsoleSink.Printf(rows_only ? "Deleting database entries for studies on date: %s\n"
                               : "Deleting studies on date: %s\n",
                     d.c_str());
  DICOMDataObject query;
  query.SetStringVR(tag::StudyDate, date, vrtype::DA);
  // In a DICOM query an empty key matches anything and asks for its value, so only the date
  // narrows this one.
  query.SetStringVR(tag::PatientID, "", vrtype::LO);
  query.SetStringVR(tag::StudyInstanceUID, "", vrtype::UI, false);
  query.SetStringVR(tag::SeriesInstanceUID, "", vrtype::UI, false);
  query.SetStringVR(tag::SOPInstanceUID, "", vrtype::UI, false);
  if (rows_only)
    (void)RemoveFromPACS(query, true);
  else
    (void)RemoveImagesByQuery(query, process);
  return 1;
}

void CloneDBForPatient(std::string_view ae) {
  const std::string title(ae);
  DICOMDataObject query;
  query.SetStringVR(tag::PatientID, "", vrtype::LO);
  query.SetStringVR(tag::QueryRetrieveLevel, "PATIENT", vrtype::CS);
  QueryResults patients;
  (void)VirtualQuery(query, "PATIENT", 0, patients, title.c_str());
  for (const auto& record : patients.records) {
    if (!record || !record->GetVR(tag::PatientID)) continue;
    const std::string patient(text::TrimRight(record->GetString(tag::PatientID, 64), " "));
    ConsoleSink.Printf("cloning db for patient id=%s\n", patient.c_str());
    // One image query per patient, each with a fresh object that holds just that patient's ID and
    // the level.
    DICOMDataObject images;
    images.SetStringVR(tag::PatientID, patient, vrtype::LO);
    images.SetStringVR(tag::QueryRetrieveLevel, "IMAGE", vrtype::CS);
    (void)VirtualQueryToDB(images, 0, title.c_str());
  }
  ConsoleSink.Printf("clone db done\n");
}

}  // namespace tarvo
