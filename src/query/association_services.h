// The query and retrieve services of one association: its four C-FIND
// classes, its twelve retrieve classes and the read-ahead state they share.
//
// The association service builds one per association and, for each command:
// StopReadAhead() before reading it (a retrieve cut short leaves its thread
// running), ResetReadAheadFlags() once it has been read, then ServeFind() for
// a C-FIND or RetrieveClass() for a C-MOVE or C-GET, whose retrieve step
// calls the class's hooks with ReadAhead() as state. One thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "query/read_ahead.h"
#include "query/retrieve_classes.h"
#include "query/server_classes.h"

namespace tarvo {

class AssociationQueryServices {
 public:
  AssociationQueryServices();
  ~AssociationQueryServices();

  // Serves a C-FIND through the class of its SOP class; false when none
  // takes it. `records` gets its number of results and `name` the class's log
  // name ("PatientRoot", "StudyRoot", "PatientStudyOnly", "Modality Work List").
  bool ServeFind(ExtendedPDU_Service& association, DICOMCommandObject& request, int& records,
                 const char*& name);

  // The class that serves a C-MOVE (`get` false) or C-GET of `sop_class`:
  // the private class first, then the generic one; null when none does.
  ServerRetrieve* RetrieveClass(std::string_view sop_class, bool get);

  ReadAheadState& ReadAhead() { return read_ahead_; }
  void StopReadAhead() { ReleaseReadAheadState(read_ahead_); }
  void ResetReadAheadFlags() { tarvo::ResetReadAheadFlags(read_ahead_); }

 private:
  MyPatientRootQuery patient_root_;
  MyStudyRootQuery study_root_;
  MyPatientStudyOnlyQuery patient_study_only_;
  MyModalityWorkListQuery worklist_;
  std::vector<std::unique_ptr<ServerRetrieve>> retrieve_;
  ReadAheadState read_ahead_;
};

}  // namespace tarvo
