// The macro values of a run of ExecuteConverter: the caller's modality, station name and SOP
// instance UID where given, else the object's elements (the patient ID always the object's); titles
// from the association; the object's file name as the store would name it.
#pragma once

#include <optional>
#include <string>

#include "convert/run_context.h"
#include "dicomlib/data/tags.h"

namespace tarvo::convert {

class LiveValues : public MacroValues {
 public:
  LiveValues(DICOMDataObject* object, ExtendedPDU_Service* association, const char* modality,
             const char* station, const char* sop, const char* patient);

  DICOMDataObject* Object() override { return object_; }
  std::string Modality() override;
  std::string StationName() override;
  std::string SOPInstanceUID() override;
  std::string PatientID() override;
  std::string CalledAE() override;
  std::string CallingAE() override;
  std::string ObjectFile() override;

 private:
  std::string Given(const std::optional<std::string>& given, Tag t) const;

  DICOMDataObject* object_;
  ExtendedPDU_Service* association_;
  std::optional<std::string> modality_, station_, sop_;
  std::optional<std::string> called_, calling_;  // read from the association on first use
  std::string file_;                             // computed on first use, kept for the run
};

// The called or calling AE title of an association: 16 characters at most, trailing blanks
// removed when the first character is above blank; empty without an association.
std::string AssociationTitle(ExtendedPDU_Service* association, bool called);

// Number of converter runs active on this thread (nested ones included).
int NestedRuns();

}  // namespace tarvo::convert
