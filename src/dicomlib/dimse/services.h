#pragma once
// The service classes: each joins the request and response message classes of one DIMSE
// service and carries its provider (SCP) and user (SCU) steps. The actual work (storing,
// searching, loading the next object to send, resolving a move destination) is left to
// hooks that the server's subclasses implement.
//
// Ownership: the objects a search returns are owned by the list; the steps release each one
// as soon as it is answered. A storage hook is handed the received data set as a
// `std::unique_ptr`: it may take it (leaving the pointer empty, as the server's store does),
// replace it, or leave it to the caller; the default hooks leave it.
// Threads: a service object belongs to the thread of its association.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dicomlib/dimse/messages.h"

namespace tarvo {

class AAssociateRQ;
class DataSetSink;

using DICOMDataObjectList = std::vector<std::unique_ptr<DICOMDataObject>>;

// ---- Verification ----

class Verification : public CEchoRQ, public CEchoRSP {
 public:
  bool GetUID(UID& uid) override;
  // True for a C-ECHO-RQ or -RSP of the Verification class; nothing is sent.
  bool Read(PDU_Service* pdu, DICOMCommandObject* command);
  // Recognises a C-ECHO and answers a request with status 0 (the request is emptied).
  bool ReadAndAnswer(PDU_Service* pdu, DICOMCommandObject* command);
  // Sends a C-ECHO-RQ; true when a C-ECHO-RSP came back.
  bool Write(PDU_Service* pdu);
};

// ---- Storage ----

class StandardStorage : public CStoreRQ, public CStoreRSP {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;
  // The storage hook: its result (low 16 bits) is the C-STORE-RSP status.
  virtual std::uint32_t StoreObject(DICOMCommandObject* command,
                                    std::unique_ptr<DICOMDataObject>& data, PDU_Service* pdu);
  // Serves a C-STORE-RQ of this object's SOP class. The data set is read into `data` (made
  // when empty) and handed to the hook; what the hook leaves there stays the caller's.
  bool Read(PDU_Service* pdu, DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& data);
  bool Read(PDU_Service* pdu, DICOMCommandObject* command);
  // Sends `data` and reads the answer into `answer`; true for a C-STORE-RSP with success or a
  // warning (0xB000, 0xB006, 0xB007: the object was stored).
  bool Write(PDU_Service* pdu, DICOMDataObject* data, const VR* move_originator_id,
             const char* move_originator_ae, DICOMCommandObject* answer);
  bool Send(PDU_Service* pdu, DICOMDataObject* data);
};

// Serves C-STORE of any SOP class; has no UID of its own.
class UnknownStorage : public CStoreRQ, public CStoreRSP {
 public:
  bool GetUID(UID&) override { return false; }
  virtual std::uint32_t StoreObject(DICOMCommandObject* command,
                                    std::unique_ptr<DICOMDataObject>& data, PDU_Service* pdu);
  // Asked before the data set of `command` is read: where its fragments go as they arrive,
  // besides the object (none by default). The sink stays the storage's; it lives at least
  // until the hook has run.
  virtual DataSetSink* ArrivingSink(DICOMCommandObject*, PDU_Service*) { return nullptr; }
  // Reads the data set of a C-STORE-RQ into `data` (made when empty), calls the hook and
  // answers on the context the request arrived on. True also for a C-STORE-RSP (nothing is
  // done). After a failed read `data` holds what was read; after the hook, what it left.
  // A request whose SOP class is not the accepted class of its context is answered 0x0122
  // with nothing stored (false); one that names no class or announces no data set aborts the
  // association (false).
  bool Read(PDU_Service* pdu, DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& data);
  bool Read(PDU_Service* pdu, DICOMCommandObject* command);
};

// A storage class whose SOP class is set at run time (to the object's (0008,0016)).
class RunTimeClassStorage : public StandardStorage {
 public:
  bool GetUID(UID& uid) override {
    uid = ClassUID;
    return true;
  }
  bool GetSOPClassUID(UID& uid) override { return GetUID(uid); }
  bool SetUID(const UID& uid) {
    ClassUID = uid;
    return true;
  }
  UID ClassUID;
};

// Sends `data` with C-STORE through `storage`'s SOP class (on `context_id` when not 0); true
// for success or a warning.
bool SendCStore(StandardStorage* storage, PDU_Service* pdu, DICOMDataObject* data,
                const VR* move_originator_id = nullptr, const char* move_originator_ae = nullptr,
                std::uint8_t context_id = 0);

// One line for the user log: "\"op\",\"calling title\"".
void WriteUserLogLine(const char* operation, const AAssociateRQ& request);

// ---- Query ----

class StandardQuery : public CFindRQ, public CFindRSP {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;
  virtual bool QueryConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                                  DICOMDataObject* query) = 0;
  virtual bool ResultConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                                   DICOMDataObject* result) = 0;
  virtual bool SearchOn(DICOMDataObject* query, DICOMDataObjectList& results) = 0;
  virtual bool CallBack(DICOMCommandObject* response, DICOMDataObject* data) = 0;

  // The whole C-FIND as provider: true when it served the command.
  bool Read(PDU_Service* pdu, DICOMCommandObject* command);
  // The whole C-FIND as user; matches are appended to `results` when given. True when the
  // exchange ended with a final response that is not a failure.
  bool Write(PDU_Service* pdu, DICOMDataObject* query, DICOMDataObjectList* results = nullptr);

  // The Query/Retrieve Level of the query being answered (at most 10 characters).
  std::string QueryLevel;
};

// ---- Retrieve ----

// The hooks shared by both retrieve bases.
class RetrieveHooks {
 public:
  virtual ~RetrieveHooks() = default;
  virtual bool RetrieveConverterHook(PDU_Service* pdu, DICOMCommandObject* request,
                                     DICOMDataObject* identifier) = 0;
  virtual bool SearchOn(DICOMDataObject* identifier, DICOMDataObjectList& results) = 0;
  virtual bool CallBack(DICOMCommandObject* response, DICOMDataObject* data) = 0;
};

class StandardRetrieve : public CMoveRQ, public CMoveRSP, public RetrieveHooks {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;
  // Loads the object for `entry` into `object` and gives the storage class to send it with.
  virtual bool RetrieveOn(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                          StandardStorage*& storage) = 0;
  // Resolves a move destination (at most 16 characters) into the title to call from (17
  // characters of room), the peer's host and port (64 each).
  virtual bool QualifyOn(const char* destination, char* calling, char* host, char* port) = 0;

  // The whole C-MOVE as provider.
  bool Read(PDU_Service* pdu, DICOMCommandObject* command);
  // The whole C-MOVE as user: true when the final response has status 0.
  bool Write(PDU_Service* pdu, DICOMDataObject* identifier, const char* destination);
};

class StandardRetrieveVEK : public CMoveRQ,
                            public CMoveRSP,
                            public CGetRQ,
                            public CGetRSP,
                            public RetrieveHooks {
 public:
  bool GetUID(UID& uid) override { return GetSOPClassUID(uid); }
  virtual bool GetSOPClassUID(UID& uid) = 0;
  virtual bool RetrieveOn(DICOMDataObject* entry, std::unique_ptr<DICOMDataObject>& object,
                          StandardStorage*& storage, DICOMCommandObject* request,
                          DICOMDataObjectList* results, void* read_ahead) = 0;
  // As StandardRetrieve's, and `compression` (64 characters) gets the code to send with.
  virtual bool QualifyOn(const char* destination, char* calling, char* host, char* port,
                         char* compression) = 0;

  bool Write(PDU_Service* pdu, DICOMDataObject* identifier, const char* destination);
  // The whole C-GET as user: the objects the peer sends back are appended to `results`.
  // True when the final C-GET-RSP has status 0.
  bool WriteGet(PDU_Service* pdu, DICOMDataObject* identifier, DICOMDataObjectList* results);
};

// Converts an object received by a C-GET to uncompressed form; installed by the image
// compression layer. Without one, objects are kept as received.
using GetObjectConverter = void (*)(DICOMDataObject* object);
void SetGetObjectConverter(GetObjectConverter converter);

// ---- Concrete SOP classes ----

template <typename Base, const char* kClassUID>
class FixedClass : public Base {
 public:
  bool GetUID(UID& uid) override {
    uid = UID(kClassUID);
    return true;
  }
  bool GetSOPClassUID(UID& uid) override { return GetUID(uid); }
};

namespace sop {
inline constexpr char kVerification[] = "1.2.840.10008.1.1";
inline constexpr char kPatientRootFind[] = "1.2.840.10008.5.1.4.1.2.1.1";
inline constexpr char kPatientRootMove[] = "1.2.840.10008.5.1.4.1.2.1.2";
inline constexpr char kPatientRootGet[] = "1.2.840.10008.5.1.4.1.2.1.3";
inline constexpr char kStudyRootFind[] = "1.2.840.10008.5.1.4.1.2.2.1";
inline constexpr char kStudyRootMove[] = "1.2.840.10008.5.1.4.1.2.2.2";
inline constexpr char kStudyRootGet[] = "1.2.840.10008.5.1.4.1.2.2.3";
inline constexpr char kPatientStudyOnlyFind[] = "1.2.840.10008.5.1.4.1.2.3.1";
inline constexpr char kPatientStudyOnlyMove[] = "1.2.840.10008.5.1.4.1.2.3.2";
inline constexpr char kPatientStudyOnlyGet[] = "1.2.840.10008.5.1.4.1.2.3.3";
inline constexpr char kModalityWorklistFind[] = "1.2.840.10008.5.1.4.31";
inline constexpr char kPatientRootMovePrivate[] = "1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.1.2";
inline constexpr char kStudyRootMovePrivate[] = "1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.2.2";
inline constexpr char kPatientStudyOnlyMovePrivate[] =
    "1.2.999.0.7.5501127.4.246.2207.5.1.4.1.2.3.2";
inline constexpr char kCRImage[] = "1.2.840.10008.5.1.4.1.1.1";
inline constexpr char kCTImage[] = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr char kUSMultiframeImage[] = "1.2.840.10008.5.1.4.1.1.3";
inline constexpr char kMRImage[] = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr char kNMImage[] = "1.2.840.10008.5.1.4.1.1.5";
inline constexpr char kUSImage[] = "1.2.840.10008.5.1.4.1.1.6";
inline constexpr char kSCImage[] = "1.2.840.10008.5.1.4.1.1.7";
inline constexpr char kStandaloneOverlay[] = "1.2.840.10008.5.1.4.1.1.8";
inline constexpr char kStandaloneCurve[] = "1.2.840.10008.5.1.4.1.1.9";
inline constexpr char kStandaloneModalityLUT[] = "1.2.840.10008.5.1.4.1.1.10";
inline constexpr char kStandaloneVOILUT[] = "1.2.840.10008.5.1.4.1.1.11";
inline constexpr char kPrivateImage2[] = "1.2.840.113619.4.2";
inline constexpr char kPrivateImage3[] = "1.2.840.113619.4.3";
}  // namespace sop

class PatientRootQuery : public FixedClass<StandardQuery, sop::kPatientRootFind> {};
class StudyRootQuery : public FixedClass<StandardQuery, sop::kStudyRootFind> {};
class PatientStudyOnlyQuery : public FixedClass<StandardQuery, sop::kPatientStudyOnlyFind> {};
class ModalityWorkListQuery : public FixedClass<StandardQuery, sop::kModalityWorklistFind> {};

class PatientRootRetrieve : public FixedClass<StandardRetrieve, sop::kPatientRootMove> {};
class StudyRootRetrieve : public FixedClass<StandardRetrieve, sop::kStudyRootMove> {};
class PatientStudyOnlyRetrieve : public FixedClass<StandardRetrieve, sop::kPatientStudyOnlyMove> {};

class PatientRootRetrieveVEK
    : public FixedClass<StandardRetrieveVEK, sop::kPatientRootMovePrivate> {};
class StudyRootRetrieveVEK : public FixedClass<StandardRetrieveVEK, sop::kStudyRootMovePrivate> {};
class PatientStudyOnlyRetrieveVEK
    : public FixedClass<StandardRetrieveVEK, sop::kPatientStudyOnlyMovePrivate> {};
class PatientRootRetrieveGeneric : public FixedClass<StandardRetrieveVEK, sop::kPatientRootMove> {};
class StudyRootRetrieveGeneric : public FixedClass<StandardRetrieveVEK, sop::kStudyRootMove> {};
class PatientStudyOnlyRetrieveGeneric
    : public FixedClass<StandardRetrieveVEK, sop::kPatientStudyOnlyMove> {};
class PatientRootGetGeneric : public FixedClass<StandardRetrieveVEK, sop::kPatientRootGet> {};
class StudyRootGetGeneric : public FixedClass<StandardRetrieveVEK, sop::kStudyRootGet> {};
class PatientStudyOnlyGetGeneric
    : public FixedClass<StandardRetrieveVEK, sop::kPatientStudyOnlyGet> {};

class CRImageStorage : public FixedClass<StandardStorage, sop::kCRImage> {};
class CTImageStorage : public FixedClass<StandardStorage, sop::kCTImage> {};
class USMultiframeImageStorage : public FixedClass<StandardStorage, sop::kUSMultiframeImage> {};
class MRImageStorage : public FixedClass<StandardStorage, sop::kMRImage> {};
class NMImageStorage : public FixedClass<StandardStorage, sop::kNMImage> {};
class USImageStorage : public FixedClass<StandardStorage, sop::kUSImage> {};
class SCImageStorage : public FixedClass<StandardStorage, sop::kSCImage> {};
class StandaloneOverlayStorage : public FixedClass<StandardStorage, sop::kStandaloneOverlay> {};
class StandaloneCurveStorage : public FixedClass<StandardStorage, sop::kStandaloneCurve> {};
class StandaloneModalityLUTStorage
    : public FixedClass<StandardStorage, sop::kStandaloneModalityLUT> {};
class StandaloneVOILUTStorage : public FixedClass<StandardStorage, sop::kStandaloneVOILUT> {};
class PrivateImageStorage2 : public FixedClass<StandardStorage, sop::kPrivateImage2> {};
class PrivateImageStorage3 : public FixedClass<StandardStorage, sop::kPrivateImage3> {};

}  // namespace tarvo
