#include "query/association_services.h"

namespace tarvo {

AssociationQueryServices::AssociationQueryServices() : retrieve_(MakeRetrieveClasses()) {}

AssociationQueryServices::~AssociationQueryServices() { ReleaseReadAheadState(read_ahead_); }

bool AssociationQueryServices::ServeFind(ExtendedPDU_Service& association,
                                         DICOMCommandObject& request, int& records,
                                         const char*& name) {
  struct Entry {
    StandardQuery* query;
    const char* name;
    uint32_t (*count)(AssociationQueryServices&);
  };
  const Entry entries[] = {
      {&patient_root_, "PatientRoot",
       [](AssociationQueryServices& s) { return s.patient_root_.RecordCount(); }},
      {&study_root_, "StudyRoot",
       [](AssociationQueryServices& s) { return s.study_root_.RecordCount(); }},
      {&patient_study_only_, "PatientStudyOnly",
       [](AssociationQueryServices& s) { return s.patient_study_only_.RecordCount(); }},
      {&worklist_, "Modality Work List",
       [](AssociationQueryServices& s) { return s.worklist_.RecordCount(); }},
  };
  for (const Entry& e : entries)
    if (e.query->Read(&association, &request)) {
      records = static_cast<int>(e.count(*this));
      name = e.name;
      return true;
    }
  return false;
}

ServerRetrieve* AssociationQueryServices::RetrieveClass(std::string_view sop_class, bool get) {
  for (const auto& r : retrieve_) {
    if (r->SOPClassUID() != sop_class || r->Kind() == RetrieveKind::kStandardMove) continue;
    if ((r->Kind() == RetrieveKind::kGet) == get) return r.get();
  }
  return nullptr;
}

}  // namespace tarvo
