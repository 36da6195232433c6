/*
 * Builds and sends the command sets of the DIMSE requests and responses, and tests and completes
 * the ones received. A writer checks its arguments, asks the service class for its SOP class
 * through `GetUID`, fills a local command object and hands it to the association, with a data set
 * where the message has one. Requests draw a new MessageID; responses repeat the request's, so the
 * peer can pair them. The N-services go through two shared writers driven by small form tables,
 * while the C-services share only their opening elements. The one state kept here is the
 * process-wide event report handler, which the waiting N-GET consults between reads.
 */
#include "dicomlib/dimse/messages.h"

#include <atomic>
#include <cstring>
#include <optional>

#include "dicomlib/net/pdu_service.h"

namespace tarvo {

using dimse::AnnouncesDataSet;
using dimse::CommandField;
using dimse::kDataSetFollows;
using dimse::kNoDataSet;
using dimse::PutUS;

namespace dimse {

// Only tests, and leaves any data set that follows unread on the association. A null command is
// simply not a match, so a caller can try one message class after another on the same command.
bool Recognise(const DICOMCommandObject* command, std::uint16_t field, bool needs_data) {
  if (!command || CommandField(*command) != field) return false;
  return !needs_data || AnnouncesDataSet(*command);
}

// The result mixes two outcomes: false means either that the command is not this message or that
// reading its data set failed.
bool Complete(const DICOMCommandObject* command, PDU_Service* pdu, DICOMDataObject* data,
              std::uint16_t field, bool needs_data) {
  if (!command || CommandField(*command) != field) return false;
  // With nothing announced there is nothing to read, and the answer depends on the class: a
  // C-STORE-RQ with DataSetType 0x0101 is rejected, a C-ECHO-RQ with the same value is accepted.
  if (!AnnouncesDataSet(*command)) return !needs_data;
  // The command matched, but without an association or a target the announced data set stays
  // unread; true then says nothing about the data having arrived.
  if (!pdu || !data) return true;
  return pdu->Read(data);
}

}  // namespace dimse

namespace {

// One handler for the whole process, not one per association. It is atomic because it may be
// installed on one thread while an N-GET waits on another; null means none is installed.
std::atomic<NEventReportHandler> event_report_handler{nullptr};

// The request's MessageID, or 0.
std::uint16_t RequestID(const DICOMCommandObject& request) {
  return request.GetUINT16(tag::MessageID);
}

// The start of every C-service request: SOP class, CommandField, DataSetType, MessageID
// (drawn after GetUID succeeded) and, with `priority`, medium Priority.
void StartRequest(DICOMCommandObject& command, const UID& uid, std::uint16_t field,
                  std::uint16_t data_set_type, bool priority) {
  // The caller must already have a valid UID: nothing here can fail or report back.
  dimse::PutUID(command, tag::AffectedSOPClassUID, uid);
  PutUS(command, tag::CommandField, field);
  PutUS(command, tag::CommandDataSetType, data_set_type);
  PutUS(command, tag::MessageID, dimse::NextOddID());
  if (priority) PutUS(command, tag::Priority, dimse::kPriorityMedium);
}

// The start of the C-FIND, C-MOVE and C-GET responses: copies of the request's class and
// retired title elements, CommandField, MessageIDBeingRespondedTo, DataSetType, Status.
void StartMultiResponse(DICOMCommandObject& response, const DICOMCommandObject& request,
                        std::uint16_t field, std::uint16_t data_set_type, std::uint16_t status) {
  // Copies, not moves: a C-FIND or C-MOVE is answered several times from the same request, so it
  // must still hold its elements for the next response. An element the request lacks is left out
  // of the response.
  dimse::CopyElement(response, request, tag::AffectedSOPClassUID);
  dimse::CopyElement(response, request, tag::Initiator);
  dimse::CopyElement(response, request, tag::Receiver);
  PutUS(response, tag::CommandField, field);
  PutUS(response, tag::MessageIDBeingRespondedTo, RequestID(request));
  PutUS(response, tag::CommandDataSetType, data_set_type);
  PutUS(response, tag::Status, status);
}

// Shared by C-MOVE and C-GET, whose responses differ only in CommandField. True means that a
// response was built and handed over; the outcome of the send is not passed on.
bool WriteSubOperationResponse(DIMSEMessage& message, PDU_Service* pdu, DICOMCommandObject* request,
                               std::uint16_t field, std::uint16_t status, std::uint16_t remaining,
                               std::uint16_t completed, std::uint16_t failed, std::uint16_t warning,
                               std::uint8_t context_id) {
  UID uid;
  if (!pdu || !request || !message.GetUID(uid)) return false;
  DICOMCommandObject response;
  StartMultiResponse(response, *request, field, kNoDataSet, status);
  PutUS(response, tag::NumberOfRemainingSuboperations, remaining);
  PutUS(response, tag::NumberOfCompletedSuboperations, completed);
  PutUS(response, tag::NumberOfFailedSuboperations, failed);
  PutUS(response, tag::NumberOfWarningSuboperations, warning);
  // Zero means the caller chose no context, so the last received command's is tried. That is right
  // only while the request is still the last command; once C-STORE responses have come in on the
  // same association, the caller has to pass the context it saved.
  if (context_id == 0) context_id = dimse::ResponseContext(*pdu, uid);
  dimse::SendMessage(*pdu, response, uid, nullptr, context_id);
  return true;
}

// The parts in which the six N-service requests differ.
struct NRequestForm {
  // CommandField value of the request.
  std::uint16_t field;
  Tag sop_class;  // (0000,0002) or (0000,0003)
  Tag instance;   // (0000,1000) or (0000,1001)
  enum DataSet { kNever, kAlwaysAnnounced, kWhenGiven } data_set;
  std::optional<Tag> type_id;  // Event or Action Type ID, always present when the form has it
};
// The forms follow the standard's split: N-EVENT-REPORT and N-CREATE name an affected class and
// instance, the other four a requested one. Mixing up the pair puts the UIDs in elements where the
// peer does not look for them.
constexpr NRequestForm kNEventReport{dimse::command::kNEventReportRQ, tag::AffectedSOPClassUID,
                                     tag::AffectedSOPInstanceUID, NRequestForm::kWhenGiven,
                                     tag::EventTypeID};
constexpr NRequestForm kNGet{dimse::command::kNGetRQ, tag::RequestedSOPClassUID,
                             tag::RequestedSOPInstanceUID, NRequestForm::kNever, std::nullopt};
constexpr NRequestForm kNSet{dimse::command::kNSetRQ, tag::RequestedSOPClassUID,
                             tag::RequestedSOPInstanceUID, NRequestForm::kAlwaysAnnounced,
                             std::nullopt};
constexpr NRequestForm kNAction{dimse::command::kNActionRQ, tag::RequestedSOPClassUID,
                                tag::RequestedSOPInstanceUID, NRequestForm::kWhenGiven,
                                tag::ActionTypeID};
constexpr NRequestForm kNCreate{dimse::command::kNCreateRQ, tag::AffectedSOPClassUID,
                                tag::AffectedSOPInstanceUID, NRequestForm::kAlwaysAnnounced,
                                std::nullopt};
constexpr NRequestForm kNDelete{dimse::command::kNDeleteRQ, tag::RequestedSOPClassUID,
                                tag::RequestedSOPInstanceUID, NRequestForm::kNever, std::nullopt};

// Writes any of the six requests from its form. `type_id` is ignored unless the form has a type
// element, so callers without one pass 0. `attribute_list` is used up by the call; only N-GET
// gives one.
bool WriteNRequest(DIMSEMessage& message, PDU_Service* pdu, const NRequestForm& form,
                   const UID* instance, DICOMDataObject* data, std::uint16_t type_id,
                   std::unique_ptr<VR> attribute_list = nullptr) {
  if (!pdu) return false;
  const std::uint16_t id = dimse::NextOddID();  // drawn before GetUID, as the N writers do
  UID uid;
  if (!message.GetUID(uid)) return false;
  // A form that never has a data set drops one passed by mistake, so that the DataSetType below
  // and what is sent agree.
  if (form.data_set == NRequestForm::kNever) data = nullptr;
  // For an N-ACTION with information this gives 0x0102, without it 0x0101; an N-GET gives 0x0101
  // whatever was passed.
  const bool announced = form.data_set == NRequestForm::kAlwaysAnnounced ||
                         (form.data_set == NRequestForm::kWhenGiven && data);
  DICOMCommandObject command;
  command.Push(NewUIDVR(&uid, form.sop_class));
  PutUS(command, tag::CommandField, form.field);
  PutUS(command, tag::MessageID, id);
  PutUS(command, tag::CommandDataSetType, announced ? kDataSetFollows : kNoDataSet);
  // Without an instance the element is left out altogether, not sent empty.
  if (instance) command.Push(NewUIDVR(instance, form.instance));
  if (form.type_id) PutUS(command, *form.type_id, type_id);
  if (attribute_list) command.Push(std::move(attribute_list));
  // No context is passed: a request answers nothing, so it goes out on the context found for its
  // class.
  return dimse::SendMessage(*pdu, command, uid, data);
}

// The parts in which the six N-service responses differ.
struct NResponseForm {
  // CommandField value of the response.
  std::uint16_t field;
  // When false, a data set given to the writer is dropped and 0x0101 is sent; N-DELETE is the one
  // that uses this.
  bool data_allowed;
  // Event or Action Type ID element. Its value comes from the writer's argument and is not copied
  // from the request.
  std::optional<Tag> type_id;
};

// Writes any of the six responses. The request is only read, so it stays usable afterwards, unlike
// in the C-ECHO and C-STORE responses. The result is that of the send.
bool WriteNResponse(DIMSEMessage& message, PDU_Service* pdu, DICOMCommandObject* request,
                    const NResponseForm& form, const UID* instance, std::uint16_t status,
                    std::uint16_t type_id, DICOMDataObject* data) {
  if (!pdu || !request) return false;
  UID uid;
  if (!message.GetUID(uid)) return false;
  if (!form.data_allowed) data = nullptr;
  DICOMCommandObject response;
  response.Push(NewUIDVR(&uid, tag::AffectedSOPClassUID));
  PutUS(response, tag::CommandField, form.field);
  PutUS(response, tag::MessageIDBeingRespondedTo, RequestID(*request));
  PutUS(response, tag::CommandDataSetType, data ? kDataSetFollows : kNoDataSet);
  PutUS(response, tag::Status, status);
  // The caller's instance wins over the one in the request. An N-CREATE that let the server choose
  // the UID needs this, since its request holds none to copy.
  if (instance)
    response.Push(NewUIDVR(instance, tag::AffectedSOPInstanceUID));
  else
    dimse::CopyElement(response, *request, tag::AffectedSOPInstanceUID);
  if (form.type_id) PutUS(response, *form.type_id, type_id);
  // Goes back on the request's context if that one carries the class, so this must run before
  // another command is read from the association.
  return dimse::SendMessage(*pdu, response, uid, data, dimse::ResponseContext(*pdu, uid));
}

}  // namespace

// Replaces the handler in use; null removes it. A waiting N-GET sees the change at the next
// command that it has to pass on.
void SetNEventReportHandler(NEventReportHandler handler) { event_report_handler = handler; }

// ---- C-ECHO ----

bool CEchoRQ::Write(PDU_Service* pdu) {
  UID uid;
  if (!pdu || !GetUID(uid)) return false;
  DICOMCommandObject command;
  StartRequest(command, uid, kCommandField, kNoDataSet, false);
  return dimse::SendMessage(*pdu, command, uid, nullptr);
}

// Reuses the request's own elements instead of copying them. The checks come first, so a call that
// returns false there leaves the request whole.
bool CEchoRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                     std::unique_ptr<VR> extra, std::string_view error_comment) {
  UID uid;
  if (!pdu || !request || !GetUID(uid)) return false;
  DICOMCommandObject response;
  // Whatever the response needs must be taken out before the `Reset` below, which deletes the
  // rest. The DataSetType is passed back as received.
  if (auto vr = request->TakeVR(tag::AffectedSOPClassUID)) response.Push(std::move(vr));
  if (auto vr = request->TakeVR(tag::CommandDataSetType)) response.Push(std::move(vr));
  if (auto vr = request->TakeVR(tag::MessageID)) {
    // Only the element number changes; the group stays 0000 and the value is kept, so the ID
    // returns exactly as the peer sent it.
    vr->Element = tag::MessageIDBeingRespondedTo.element;
    response.Push(std::move(vr));
  }
  request->Reset();
  PutUS(response, tag::CommandField, kCommandField);
  PutUS(response, tag::Status, status);
  if (!error_comment.empty()) dimse::PutText(response, tag::ErrorComment, error_comment, ' ');
  if (extra) response.Push(std::move(extra));
  return dimse::SendMessage(*pdu, response, uid, nullptr, dimse::ResponseContext(*pdu, uid));
}

// ---- C-STORE ----

bool CStoreRQ::Write(PDU_Service* pdu, DICOMDataObject* data, const VR* move_originator_id,
                     const char* move_originator_ae, std::uint8_t context_id) {
  // Unlike the other C-service requests, this one can be told its context: an object may have to
  // go out on the context whose transfer syntax suits it, when several carry the same class.
  UID uid;
  if (!pdu || !data || !GetUID(uid)) return false;
  DICOMCommandObject command;
  StartRequest(command, uid, kCommandField, kDataSetFollows, true);
  // The instance UID comes from the object itself, so command and data set name the same instance.
  dimse::CopyElement(command, *data, tag::SOPInstanceUID, tag::AffectedSOPInstanceUID);
  if (move_originator_ae && *move_originator_ae) {
    // `strnlen` looks at no more than 16 characters, the longest AE title, so a fixed 16-byte
    // field without a terminator can be passed.
    const std::string_view title(move_originator_ae, strnlen(move_originator_ae, 16));
    dimse::PutText(command, tag::MoveOriginatorApplicationEntityTitle, title, ' ');
  }
  // Adds nothing when `move_originator_id` is null, as for a store that no C-MOVE caused.
  dimse::CopyValue(command, move_originator_id, tag::MoveOriginatorMessageID);
  return dimse::SendMessage(*pdu, command, uid, data, context_id);
}

bool CStoreRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                      std::uint8_t context_id) {
  if (!pdu || !request) return false;
  UID uid;
  // A service class with no SOP class of its own can still answer: the class is read from the
  // request. If that element is present but cannot be taken as a UID, an empty one is used and the
  // response is still sent. Only its absence ends the call.
  if (!GetUID(uid)) {
    const VR* affected = request->GetVR(tag::AffectedSOPClassUID);
    if (!affected) return false;
    if (!uid.SetFromVR(affected)) uid.Clear();
  }
  // Read now because `Reset` below empties the request; afterwards the response would carry 0.
  const std::uint16_t id = RequestID(*request);
  DICOMCommandObject response;
  if (auto vr = request->TakeVR(tag::AffectedSOPClassUID)) response.Push(std::move(vr));
  if (auto vr = request->TakeVR(tag::AffectedSOPInstanceUID)) response.Push(std::move(vr));
  // The retired initiator and receiver titles come back with their roles swapped.
  auto initiator = request->TakeVR(tag::Initiator);
  auto receiver = request->TakeVR(tag::Receiver);
  // Each title is renamed only after both are out of the request. The comma makes rename and push
  // one statement under the `if`, so a missing title skips both.
  if (initiator) initiator->Element = tag::Receiver.element, response.Push(std::move(initiator));
  if (receiver) receiver->Element = tag::Initiator.element, response.Push(std::move(receiver));
  request->Reset();
  PutUS(response, tag::CommandField, kCommandField);
  PutUS(response, tag::MessageIDBeingRespondedTo, id);
  PutUS(response, tag::CommandDataSetType, kNoDataSet);
  PutUS(response, tag::Status, status);
  // On the request's context the answer is routed by that context's class: the same as the
  // request's, except in the refusal of a request that named another.
  pdu->Write(&response, context_id ? dimse::ContextClass(*pdu, context_id, uid) : uid, context_id);
  return true;
}

// ---- C-FIND ----

bool CFindRQ::Write(PDU_Service* pdu, DICOMDataObject* identifier) {
  UID uid;
  if (!pdu || !identifier || !GetUID(uid)) return false;
  DICOMCommandObject command;
  StartRequest(command, uid, kCommandField, kDataSetFollows, true);
  return dimse::SendMessage(*pdu, command, uid, identifier);
}

// Called once per match with a result, then once without one to end the query. A result may be
// changed here, by the level added below.
bool CFindRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                     DICOMDataObject* result, const char* level) {
  UID uid;
  if (!pdu || !request || !GetUID(uid)) return false;
  DICOMCommandObject response;
  StartMultiResponse(response, *request, kCommandField, result ? kDataSetFollows : kNoDataSet,
                     status);
  // A level already in the result is kept. The element has to be added before sending, as the data
  // set goes out with the response.
  if (result && !result->GetVR(tag::QueryRetrieveLevel) && level)
    result->SetStringVR(tag::QueryRetrieveLevel, level, 0, false);
  // 0 here means only that the request's context does not carry this class; another one still may,
  // which the next test finds out.
  std::uint8_t context = dimse::ResponseContext(*pdu, uid);
  // `route` is what the message is sent by. It differs from the service's class only in the
  // fallback below; the class element in the response remains the request's.
  UID route = uid;
  if (context == 0 && pdu->GetPresentationContextID(uid) == 0) {
    // No context carries the class at all (a request refused for it): the request's own.
    context = pdu->CommandContextID;
    route = dimse::ContextClass(*pdu, context, uid);
  }
  dimse::SendMessage(*pdu, response, route, result, context);
  return true;
}

// ---- C-MOVE and C-GET ----

bool CMoveRQ::Write(PDU_Service* pdu, DICOMDataObject* identifier, const char* destination) {
  UID uid;
  if (!pdu || !destination || !identifier || !GetUID(uid)) return false;
  DICOMCommandObject command;
  StartRequest(command, uid, kCommandField, kDataSetFollows, true);
  // Fixed 16-byte field: "ARCHIVE" goes out as its 7 characters and 9 bytes of padding.
  dimse::PutAETitle(command, tag::MoveDestination, destination);
  return dimse::SendMessage(*pdu, command, uid, identifier);
}

bool CMoveRSP::WriteCMoveRSP(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                             std::uint16_t remaining, std::uint16_t completed, std::uint16_t failed,
                             std::uint16_t warning, std::uint8_t context_id) {
  return WriteSubOperationResponse(*this, pdu, request, kCommandField, status, remaining, completed,
                                   failed, warning, context_id);
}

bool CGetRQ::Write(PDU_Service* pdu, DICOMDataObject* identifier) {
  UID uid;
  if (!pdu || !identifier || !GetUID(uid)) return false;
  DICOMCommandObject command;
  StartRequest(command, uid, kCommandField, kDataSetFollows, true);
  return dimse::SendMessage(*pdu, command, uid, identifier);
}

// Pass the saved context of the C-GET-RQ: the C-STORE responses received meanwhile replace the
// last command's context, which is what a 0 here would fall back on.
bool CGetRSP::WriteCGetRSP(PDU_Service* pdu, DICOMCommandObject* request, std::uint16_t status,
                           std::uint16_t remaining, std::uint16_t completed, std::uint16_t failed,
                           std::uint16_t warning, std::uint8_t context_id) {
  return WriteSubOperationResponse(*this, pdu, request, kCommandField, status, remaining, completed,
                                   failed, warning, context_id);
}

// ---- N-service requests ----

bool NEventReportRQ::Write(PDU_Service* pdu, DICOMDataObject* information, const UID* instance,
                           std::uint16_t event_type) {
  return WriteNRequest(*this, pdu, kNEventReport, instance, information, event_type);
}

// `attributes` serves only as a list of tags here; its values are not sent.
bool NGetRQ::Write(PDU_Service* pdu, DICOMObject* attributes, const UID* instance) {
  return WriteNRequest(*this, pdu, kNGet, instance, nullptr, 0,
                       BuildAttributeIdentifierList(attributes));
}

// Blocks until the response arrives, a read fails or a command is not handled; there is no time
// limit in the loop itself. `attributes` is both input and output: first the tags to ask for, then
// the elements returned.
bool NGetRQ::Write(PDU_Service* pdu, const UID* instance, DICOMObject* attributes,
                   AbstractPrintManagementMeta* manager) {
  // Must come before the loop, which clears `attributes`: the identifier list is built from it. A
  // null association also ends the call here, so `pdu` can be used freely below.
  if (!Write(pdu, attributes, instance)) return false;
  while (true) {
    // Removes the requested tags, so that what the caller finds afterwards came from the peer. A
    // failed wait therefore leaves the object without its original elements.
    if (attributes) attributes->Reset();
    DICOMCommandObject command;
    if (!pdu->Read(&command)) return false;
    if (CommandField(command) == NGetRSP::kCommandField) {
      // A failure status is a failed request, whatever attributes came with it.
      const bool good = !dimse::status::IsFailure(command.GetUINT16(tag::Status));
      // Nothing to collect: the status alone decides. 0xC001 gives false, while the warning 0x0107
      // gives true, as the request was carried out.
      if (!AnnouncesDataSet(command) || !attributes) return good;
      DICOMDataObject returned;
      if (pdu->Read(&returned)) {
        // Moves the elements over one at a time. Element number 0 is a group length, which
        // described the received encoding and not an attribute, so it is dropped.
        while (auto vr = returned.Pop())
          if (vr->Element != 0) attributes->Push(std::move(vr));
        return good;
      }
    }
    // Loaded once into a local, so that the null test and the call use the same pointer even if
    // the handler is replaced in between.
    const NEventReportHandler handler = event_report_handler.load();
    // True means the event report was answered, and the wait goes on; false ends the N-GET, even
    // though its response may still come.
    if (!handler || !handler(manager, pdu, &command)) return false;
  }
}

// The association is not used, because an N-GET-RQ carries its list in the command set and has no
// data set.
bool NGetRQ::Read(DICOMCommandObject* command, PDU_Service*, DICOMObject* attributes) {
  if (!Read(command)) return false;
  const VR* list = command->GetVR(tag::AttributeIdentifierList);
  // A request without a list, or with an empty one, is still a valid N-GET-RQ; `attributes` then
  // gets nothing.
  if (!list || !attributes || list->Length == 0 || !list->Data) return true;
  const auto bytes = list->bytes();
  // Four bytes make one tag. A length of 10 gives two entries, and the last 2 bytes are ignored
  // rather than read past the end.
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {  // whole entries only
    // Widened before the shift, so the high byte is kept. Bytes 10 00 20 00 (hex) give group
    // 0x0010 and element 0x0020.
    const auto b = [&](std::size_t i) { return std::to_integer<std::uint16_t>(bytes[at + i]); };
    attributes->Push(std::make_unique<VR>(static_cast<std::uint16_t>(b(0) | (b(1) << 8)),
                                          static_cast<std::uint16_t>(b(2) | (b(3) << 8)), 0,
                                          false));
  }
  return true;
}

bool NSetRQ::Write(PDU_Service* pdu, DICOMDataObject* modifications, const UID* instance) {
  return WriteNRequest(*this, pdu, kNSet, instance, modifications, 0);
}

bool NActionRQ::Write(PDU_Service* pdu, DICOMDataObject* information, const UID* instance,
                      std::uint16_t action_type) {
  return WriteNRequest(*this, pdu, kNAction, instance, information, action_type);
}

bool NCreateRQ::Write(PDU_Service* pdu, DICOMDataObject* attributes, const UID* instance) {
  return WriteNRequest(*this, pdu, kNCreate, instance, attributes, 0);
}

bool NDeleteRQ::Write(PDU_Service* pdu, const UID* instance) {
  return WriteNRequest(*this, pdu, kNDelete, instance, nullptr, 0);
}

// ---- N-service responses ----

bool NGetRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                    std::uint16_t status, DICOMDataObject* data) {
  return WriteNResponse(*this, pdu, request, {kCommandField, true, std::nullopt}, instance, status,
                        0, data);
}
bool NSetRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                    std::uint16_t status, DICOMDataObject* data) {
  return WriteNResponse(*this, pdu, request, {kCommandField, true, std::nullopt}, instance, status,
                        0, data);
}
bool NCreateRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                       std::uint16_t status, DICOMDataObject* data) {
  return WriteNResponse(*this, pdu, request, {kCommandField, true, std::nullopt}, instance, status,
                        0, data);
}
bool NDeleteRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                       std::uint16_t status) {
  return WriteNResponse(*this, pdu, request, {kCommandField, false, std::nullopt}, instance, status,
                        0, nullptr);
}
// Action type comes before status here, while the event report response below takes status first.
// Both are 16-bit integers, so swapped arguments compile without a warning.
bool NActionRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                       std::uint16_t action_type, std::uint16_t status, DICOMDataObject* data) {
  return WriteNResponse(*this, pdu, request, {kCommandField, true, tag::ActionTypeID}, instance,
                        status, action_type, data);
}
// The overload without a status sends success, and takes the event type in the position where this
// one takes the status.
bool NEventReportRSP::Write(PDU_Service* pdu, DICOMCommandObject* request, const UID* instance,
                            std::uint16_t status, std::uint16_t event_type, DICOMDataObject* data) {
  return WriteNResponse(*this, pdu, request, {kCommandField, true, tag::EventTypeID}, instance,
                        status, event_type, data);
}

}  // namespace tarvo
