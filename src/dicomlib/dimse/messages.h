#pragma once
// The 22 DIMSE message classes: request and response of C-ECHO, C-STORE, C-FIND, C-MOVE,
// C-GET, N-EVENT-REPORT, N-GET, N-SET, N-ACTION, N-CREATE and N-DELETE.
//
// A message class holds no data. Its `Read` recognises a received command set (and, in the
// completing form, reads the data set that follows); its `Write` builds a command set from its
// arguments and the SOP class that the concrete service class gives through `GetUID`, and
// sends it with its data set. A service class derives from the request and the response class
// of its service and overrides `GetUID` once for all its parts.
//
// All classes share one mechanism (DIMSEMessageOf): only the CommandField, whether the
// request must carry a data set, and each writer's elements differ.

#include <cstdint>
#include <memory>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/command_set.h"

namespace tarvo {

class PDU_Service;

class DIMSEMessage {
 public:
  virtual ~DIMSEMessage() = default;
  // Writes the SOP class of the service into `uid`; false when it has none to give.
  virtual bool GetUID(UID& uid) = 0;
};

namespace dimse {
// The recognising and completing reads shared by every message class.
bool Recognise(const DICOMCommandObject* command, std::uint16_t field, bool needs_data);
bool Complete(const DICOMCommandObject* command, PDU_Service* pdu, DICOMDataObject* data,
              std::uint16_t field, bool needs_data);
}  // namespace dimse

template <std::uint16_t kField, bool kNeedsData = false>
class DIMSEMessageOf : public DIMSEMessage {
 public:
  static constexpr std::uint16_t kCommandField = kField;
  // True when the command set is this message (a request that must carry a data set and
  // announces none is not).
  bool Read(DICOMCommandObject* command) { return dimse::Recognise(command, kField, kNeedsData); }
  // The same test, then the data set that follows read into `data` (when both the
  // association and the data object are given and a data set is announced).
  bool Read(DICOMCommandObject* command, PDU_Service* pdu, DICOMDataObject* data) {
    return dimse::Complete(command, pdu, data, kField, kNeedsData);
  }
};

class CEchoRQ : public DIMSEMessageOf<dimse::command::kCEchoRQ> {
 public:
  bool Write(PDU_Service* pdu);
};

class CEchoRSP : public DIMSEMessageOf<dimse::command::kCEchoRSP> {
 public:
  // Takes (0000,0002) and (0000,0800) out of `request` and turns its MessageID into
  // MessageIDBeingRespondedTo; the rest of the request is deleted. `extra` (a server
  // command's answer) goes into the response, and a non-empty `error_comment` as (0000,0902).
  bool Write(PDU_Service* pdu, DICOMCommandObject* request,
             std::uint16_t status = dimse::status::kSuccess, std::unique_ptr<VR> extra = nullptr,
             std::string_view error_comment = {});
};

class CStoreRQ : public DIMSEMessageOf<dimse::command::kCStoreRQ, true> {
 public:
  // Sent on `context_id` when not 0, else on the context the encoder finds for the class.
  bool Write(PDU_Service* pdu, DICOMDataObject* data, const VR* move_originator_id = nullptr,
             const char* move_originator_ae = nullptr, std::uint8_t context_id = 0);
};

class CStoreRSP : public DIMSEMessageOf<dimse::command::kCStoreRSP> {
 public:
  // Empties `request`; without a UID of its own the SOP class comes from the request.
  // Sent on `context_id` when not 0. True once there was something to answer.
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
             std::uint8_t context_id);
  bool Write(PDU_Service* pdu, DICOMCommandObject* request) {
    return Write(pdu, request, dimse::status::kSuccess, 0);
  }
};

class CFindRQ : public DIMSEMessageOf<dimse::command::kCFindRQ, true> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* identifier);
};

class CFindRSP : public DIMSEMessageOf<dimse::command::kCFindRSP> {
 public:
  // The request is left intact. A result without (0008,0052) gets `level` there. Answers on
  // the request's context.
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
             DICOMDataObject* result, const char* level);
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, DICOMDataObject* result,
             const char* level) {
    return Write(pdu, request, result ? dimse::status::kPending : dimse::status::kSuccess, result,
                 level);
  }
};

class CMoveRQ : public DIMSEMessageOf<dimse::command::kCMoveRQ, true> {
 public:
  // The destination is cut to 16 characters.
  bool Write(PDU_Service* pdu, DICOMDataObject* identifier, const char* destination);
};

class CMoveRSP : public DIMSEMessageOf<dimse::command::kCMoveRSP> {
 public:
  // Sent on `context_id` when not 0, else on the request's context.
  bool WriteCMoveRSP(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                     std::uint16_t remaining, std::uint16_t completed, std::uint16_t failed,
                     std::uint16_t warning, std::uint8_t context_id = 0);
};

class CGetRQ : public DIMSEMessageOf<dimse::command::kCGetRQ, true> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* identifier);
};

class CGetRSP : public DIMSEMessageOf<dimse::command::kCGetRSP> {
 public:
  // A C-GET's sub-operations change the last command's context: the retrieve service passes
  // the C-GET-RQ's context as `context_id`.
  bool WriteCGetRSP(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                    std::uint16_t remaining, std::uint16_t completed, std::uint16_t failed,
                    std::uint16_t warning, std::uint8_t context_id = 0);
};

// ---- N-services ----

// The print manager that answers event reports arriving while an N-GET waits (print
// management implements it).
class AbstractPrintManagementMeta;
// Offers a command that arrived while an N-GET waited to the print manager; true when it was
// an event report and has been answered. Installed by print management; without it every
// such command ends the wait.
using NEventReportHandler = bool (*)(AbstractPrintManagementMeta* manager, PDU_Service* pdu,
                                     DICOMCommandObject* command);
void SetNEventReportHandler(NEventReportHandler handler);

class NEventReportRQ : public DIMSEMessageOf<dimse::command::kNEventReportRQ> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* information, const UID* instance,
             std::uint16_t event_type);
  bool Write(PDU_Service* pdu, const UID* instance, std::uint16_t event_type) {
    return Write(pdu, nullptr, instance, event_type);
  }
};

class NGetRQ : public DIMSEMessageOf<dimse::command::kNGetRQ> {
 public:
  // Sends the request and waits for the N-GET-RSP, whose data set goes into `attributes`;
  // other commands meanwhile go to the print manager.
  bool Write(PDU_Service* pdu, const UID* instance, DICOMObject* attributes,
             AbstractPrintManagementMeta* manager);
  // Sends the request only.
  bool Write(PDU_Service* pdu, DICOMObject* attributes, const UID* instance);
  // Recognises an N-GET-RQ and puts one empty element per listed attribute into `attributes`.
  bool Read(DICOMCommandObject* command, PDU_Service* pdu, DICOMObject* attributes);
  bool Read(DICOMCommandObject* command) { return DIMSEMessageOf::Read(command); }
};

class NSetRQ : public DIMSEMessageOf<dimse::command::kNSetRQ> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* modifications, const UID* instance);
  bool Write(PDU_Service* pdu, const UID* instance) { return Write(pdu, nullptr, instance); }
};

class NActionRQ : public DIMSEMessageOf<dimse::command::kNActionRQ> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* information, const UID* instance,
             std::uint16_t action_type);
  bool Write(PDU_Service* pdu, const UID* instance, std::uint16_t action_type) {
    return Write(pdu, nullptr, instance, action_type);
  }
};

class NCreateRQ : public DIMSEMessageOf<dimse::command::kNCreateRQ> {
 public:
  bool Write(PDU_Service* pdu, DICOMDataObject* attributes, const UID* instance);
  bool Write(PDU_Service* pdu, const UID* instance) { return Write(pdu, nullptr, instance); }
};

class NDeleteRQ : public DIMSEMessageOf<dimse::command::kNDeleteRQ> {
 public:
  bool Write(PDU_Service* pdu, const UID* instance);
  // Never reads a data set.
  bool Read(DICOMCommandObject* command, PDU_Service*) { return Read(command); }
  bool Read(DICOMCommandObject* command) { return DIMSEMessageOf::Read(command); }
};

class NGetRSP : public DIMSEMessageOf<dimse::command::kNGetRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t status, DICOMDataObject* data = nullptr);
};
class NSetRSP : public DIMSEMessageOf<dimse::command::kNSetRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t status, DICOMDataObject* data = nullptr);
};
class NCreateRSP : public DIMSEMessageOf<dimse::command::kNCreateRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t status, DICOMDataObject* data = nullptr);
};
class NDeleteRSP : public DIMSEMessageOf<dimse::command::kNDeleteRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t status);
};
class NActionRSP : public DIMSEMessageOf<dimse::command::kNActionRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t action_type, std::uint16_t status, DICOMDataObject* data = nullptr);
};
class NEventReportRSP : public DIMSEMessageOf<dimse::command::kNEventReportRSP> {
 public:
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t status, std::uint16_t event_type, DICOMDataObject* data = nullptr);
  bool Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
             std::uint16_t event_type, DICOMDataObject* data) {
    return Write(pdu, request, instance, dimse::status::kSuccess, event_type, data);
  }
};

}  // namespace tarvo
