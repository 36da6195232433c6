// The server's C-FIND, C-MOVE and C-GET service classes as the toolkit's
// service classes: each forwards the toolkit's hooks to the search and
// retrieve logic of this component (query_search.h, retrieve_classes.h).
//
// The association builds one object of each class; the retrieve classes
// share the association's ReadAheadState, handed to RetrieveOn by the
// toolkit's provider step (its read-ahead argument).
#pragma once

#include <memory>
#include <string>

#include "dicomlib/dimse/services.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/query_search.h"
#include "query/read_ahead.h"
#include "query/retrieve_classes.h"

namespace tarvo {

template <class Toolkit, class Search>
class ServerQueryClass : public Toolkit {
 public:
  bool QueryConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                          DICOMDataObject* query) override {
    return search_.QueryConverterHook(dynamic_cast<ExtendedPDU_Service*>(pdu), request, query);
  }
  bool ResultConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                           DICOMDataObject* result) override {
    return search_.ResultConverterHook(dynamic_cast<ExtendedPDU_Service*>(pdu), request, result);
  }
  // Counted matches of a count-only query become null entries, which the
  // provider answers without an identifier.
  bool SearchOn(DICOMDataObject* query, DICOMDataObjectList& results) override {
    QueryResults found;
    const bool ok = query && search_.SearchOn(*query, found);
    this->QueryLevel = search_.Level;
    for (auto& record : found.records) results.push_back(std::move(record));
    results.resize(results.size() + found.counted);
    return ok;
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }
  // The number of results of the last request, for the association's log line.
  uint32_t RecordCount() const { return search_.RecordCount; }

 private:
  Search search_;
};

class MyPatientRootQuery : public ServerQueryClass<PatientRootQuery, PatientRootSearch> {};
class MyStudyRootQuery : public ServerQueryClass<StudyRootQuery, StudyRootSearch> {};
class MyPatientStudyOnlyQuery
    : public ServerQueryClass<PatientStudyOnlyQuery, PatientStudyOnlySearch> {};
class MyModalityWorkListQuery : public ServerQueryClass<ModalityWorkListQuery, WorkListSearch> {};

// The shared part of the retrieve classes.
class RetrieveForwarder {
 protected:
  RetrieveForwarder(const char* name, std::string_view uid, RetrieveKind kind, bool patient_root)
      : logic_(name, uid, kind, patient_root) {}
  bool ConverterHook(PDU_Service* pdu, DICOMCommandObject* request, DICOMDataObject* identifier);
  bool Search(DICOMDataObject* identifier, DICOMDataObjectList& results);
  bool Give(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
            StandardStorage*& storage, DICOMCommandObject* request, DICOMDataObjectList* results,
            void* read_ahead);
  bool Qualify(const char* destination, char* calling, char* host, char* port, char* compression);

  ServerRetrieve logic_;
  RunTimeClassStorage storage_;
  ReadAheadState own_state_;  // for the standard classes, which get none
  DICOMCommandObject no_request_;
  size_t next_ = 0;  // where the next entry is looked for in the list
};

template <class Toolkit>
class ServerRetrieveClassVEK : public Toolkit, protected RetrieveForwarder {
 public:
  ServerRetrieveClassVEK(const char* name, std::string_view uid, RetrieveKind kind, bool patient)
      : RetrieveForwarder(name, uid, kind, patient) {}
  bool RetrieveConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                             DICOMDataObject* identifier) override {
    return ConverterHook(pdu, request, identifier);
  }
  bool SearchOn(DICOMDataObject* identifier, DICOMDataObjectList& results) override {
    return Search(identifier, results);
  }
  bool RetrieveOn(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                  StandardStorage*& storage, DICOMCommandObject* request,
                  DICOMDataObjectList* results, void* read_ahead) override {
    return Give(entry, object, storage, request, results, read_ahead);
  }
  bool QualifyOn(const char* destination, char* calling, char* host, char* port,
                 char* compression) override {
    return Qualify(destination, calling, host, port, compression);
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }
};

template <class Toolkit>
class ServerRetrieveClass : public Toolkit, protected RetrieveForwarder {
 public:
  ServerRetrieveClass(const char* name, std::string_view uid, bool patient)
      : RetrieveForwarder(name, uid, RetrieveKind::kStandardMove, patient) {}
  bool RetrieveConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                             DICOMDataObject* identifier) override {
    return ConverterHook(pdu, request, identifier);
  }
  bool SearchOn(DICOMDataObject* identifier, DICOMDataObjectList& results) override {
    results_ = &results;
    return Search(identifier, results);
  }
  bool RetrieveOn(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                  StandardStorage*& storage) override {
    return Give(entry, object, storage, nullptr, results_, nullptr);
  }
  bool QualifyOn(const char* destination, char* calling, char* host, char* port) override {
    char compression[64];
    return Qualify(destination, calling, host, port, compression);
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override { return true; }

 private:
  DICOMDataObjectList* results_ = nullptr;
};

// The arguments are class names, which cannot stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TARVO_RETRIEVE_CLASS(NAME, BASE, TEMPLATE, UID, KIND, PATIENT) \
  class NAME : public TEMPLATE<BASE> {                                 \
   public:                                                             \
    NAME() : TEMPLATE<BASE>(#NAME, UID, KIND, PATIENT) {}              \
  };
// NOLINTEND(bugprone-macro-parentheses)
TARVO_RETRIEVE_CLASS(MyPatientRootRetrieveVEK, PatientRootRetrieveVEK, ServerRetrieveClassVEK,
                     sop::kPatientRootMovePrivate, RetrieveKind::kPrivateMove, true)
TARVO_RETRIEVE_CLASS(MyStudyRootRetrieveVEK, StudyRootRetrieveVEK, ServerRetrieveClassVEK,
                     sop::kStudyRootMovePrivate, RetrieveKind::kPrivateMove, false)
TARVO_RETRIEVE_CLASS(MyPatientStudyOnlyRetrieveVEK, PatientStudyOnlyRetrieveVEK,
                     ServerRetrieveClassVEK, sop::kPatientStudyOnlyMovePrivate,
                     RetrieveKind::kPrivateMove, false)
TARVO_RETRIEVE_CLASS(MyPatientRootRetrieveGeneric, PatientRootRetrieveGeneric,
                     ServerRetrieveClassVEK, sop::kPatientRootMove, RetrieveKind::kGenericMove,
                     true)
TARVO_RETRIEVE_CLASS(MyStudyRootRetrieveGeneric, StudyRootRetrieveGeneric, ServerRetrieveClassVEK,
                     sop::kStudyRootMove, RetrieveKind::kGenericMove, false)
TARVO_RETRIEVE_CLASS(MyPatientStudyOnlyRetrieveGeneric, PatientStudyOnlyRetrieveGeneric,
                     ServerRetrieveClassVEK, sop::kPatientStudyOnlyMove, RetrieveKind::kGenericMove,
                     false)
TARVO_RETRIEVE_CLASS(MyPatientRootGetGeneric, PatientRootGetGeneric, ServerRetrieveClassVEK,
                     sop::kPatientRootGet, RetrieveKind::kGet, true)
TARVO_RETRIEVE_CLASS(MyStudyRootGetGeneric, StudyRootGetGeneric, ServerRetrieveClassVEK,
                     sop::kStudyRootGet, RetrieveKind::kGet, false)
TARVO_RETRIEVE_CLASS(MyPatientStudyOnlyGetGeneric, PatientStudyOnlyGetGeneric,
                     ServerRetrieveClassVEK, sop::kPatientStudyOnlyGet, RetrieveKind::kGet, false)
#undef TARVO_RETRIEVE_CLASS

// The standard C-MOVE classes (never offered a request; they behave like the
// generic ones, with a read-ahead state of their own).
class MyPatientRootRetrieve : public ServerRetrieveClass<PatientRootRetrieve> {
 public:
  MyPatientRootRetrieve()
      : ServerRetrieveClass("MyPatientRootRetrieve", sop::kPatientRootMove, true) {}
};
class MyStudyRootRetrieve : public ServerRetrieveClass<StudyRootRetrieve> {
 public:
  MyStudyRootRetrieve() : ServerRetrieveClass("MyStudyRootRetrieve", sop::kStudyRootMove, false) {}
};
class MyPatientStudyOnlyRetrieve : public ServerRetrieveClass<PatientStudyOnlyRetrieve> {
 public:
  MyPatientStudyOnlyRetrieve()
      : ServerRetrieveClass("MyPatientStudyOnlyRetrieve", sop::kPatientStudyOnlyMove, false) {}
};

}  // namespace tarvo
