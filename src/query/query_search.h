// The server's C-FIND service classes: the hooks and the search step that the
// toolkit's C-FIND provider calls for each request.
//
// The provider reads the identifier, then calls QueryConverterHook (false:
// status 0xC011), SearchOn (false: status 0xC001) and, for each result in
// list order, ResultConverterHook (false: the result is not sent). A counted
// entry of a count-only query reaches ResultConverterHook as null and, when
// accepted, is answered without an identifier.
//
// One object of each class per association; the objects are used by that
// association's thread only. The result-hook skip second is shared by all
// associations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/dimse/services.h"
#include "query/query_results.h"

namespace tarvo {

class ExtendedPDU_Service;

class ServerQuery {
 public:
  virtual ~ServerQuery() = default;

  // The SOP class the class serves.
  virtual std::string_view SOPClassUID() const = 0;
  // The name in its log lines ("PatientRootQuery", ...).
  virtual const char* Name() const = 0;

  // Runs the Query (WorkListQuery) converters, which may change the
  // identifier; false only when they answer 2 (destroy).
  virtual bool QueryConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                                  DICOMDataObject* identifier);
  // Runs the QueryResult (ModalityWorkListQueryResult) converters on one
  // result; false only when they answer 2. `result` may be null.
  virtual bool ResultConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                                   DICOMDataObject* result);
  // Fills `results` from the database engine of the query level and the
  // virtual servers the identifier's mask selects; false when the level is
  // not served or the engine failed. Consumes the identifier.
  virtual bool SearchOn(DICOMDataObject& identifier, QueryResults& results);
  bool CallBack() { return true; }

  // The level of the last request (at most 10 characters), for (0008,0052)
  // of every response, and its number of results.
  std::string Level;
  uint32_t RecordCount = 0;

 protected:
  // The engine of `level` for this class: 0 patient ... 3 image, -1 not served.
  virtual int EngineFor(std::string_view level) const = 0;
};

class PatientRootSearch : public ServerQuery {
 public:
  std::string_view SOPClassUID() const override { return sop::kPatientRootFind; }
  const char* Name() const override { return "PatientRootQuery"; }

 protected:
  int EngineFor(std::string_view level) const override;
};

class StudyRootSearch : public ServerQuery {
 public:
  std::string_view SOPClassUID() const override { return sop::kStudyRootFind; }
  const char* Name() const override { return "StudyRootQuery"; }

 protected:
  int EngineFor(std::string_view level) const override;
};

class PatientStudyOnlySearch : public ServerQuery {
 public:
  std::string_view SOPClassUID() const override { return sop::kPatientStudyOnlyFind; }
  const char* Name() const override { return "PatientStudyOnlyQuery"; }

 protected:
  int EngineFor(std::string_view level) const override;
};

class WorkListSearch : public ServerQuery {
 public:
  std::string_view SOPClassUID() const override { return sop::kModalityWorklistFind; }
  const char* Name() const override { return "ModalityWorkListQuery"; }
  bool QueryConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                          DICOMDataObject* identifier) override;
  bool ResultConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                           DICOMDataObject* result) override;
  bool SearchOn(DICOMDataObject& identifier, QueryResults& results) override;

 protected:
  int EngineFor(std::string_view) const override { return -1; }
};

}  // namespace tarvo
