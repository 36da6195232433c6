#pragma once
// Building and reading DIMSE command sets (group 0000): the shared steps of every message
// class. Command sets are always encoded in implicit VR little endian, so their elements carry
// no VR type; 16-bit values are two bytes, low byte first.

#include <cstdint>
#include <memory>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/uid.h"

namespace tarvo {

class PDU_Service;

namespace dimse {

// CommandField (0000,0100) of the requests; a response has the request's value with
// kResponseBit set.
namespace command {
inline constexpr std::uint16_t kCStoreRQ = 0x0001;
inline constexpr std::uint16_t kCGetRQ = 0x0010;
inline constexpr std::uint16_t kCFindRQ = 0x0020;
inline constexpr std::uint16_t kCMoveRQ = 0x0021;
inline constexpr std::uint16_t kCEchoRQ = 0x0030;
inline constexpr std::uint16_t kCCancelRQ = 0x0FFF;
inline constexpr std::uint16_t kNEventReportRQ = 0x0100;
inline constexpr std::uint16_t kNGetRQ = 0x0110;
inline constexpr std::uint16_t kNSetRQ = 0x0120;
inline constexpr std::uint16_t kNActionRQ = 0x0130;
inline constexpr std::uint16_t kNCreateRQ = 0x0140;
inline constexpr std::uint16_t kNDeleteRQ = 0x0150;
inline constexpr std::uint16_t kResponseBit = 0x8000;
inline constexpr std::uint16_t ResponseTo(std::uint16_t request) { return request | kResponseBit; }
inline constexpr std::uint16_t kCStoreRSP = ResponseTo(kCStoreRQ);
inline constexpr std::uint16_t kCGetRSP = ResponseTo(kCGetRQ);
inline constexpr std::uint16_t kCFindRSP = ResponseTo(kCFindRQ);
inline constexpr std::uint16_t kCMoveRSP = ResponseTo(kCMoveRQ);
inline constexpr std::uint16_t kCEchoRSP = ResponseTo(kCEchoRQ);
inline constexpr std::uint16_t kNEventReportRSP = ResponseTo(kNEventReportRQ);
inline constexpr std::uint16_t kNGetRSP = ResponseTo(kNGetRQ);
inline constexpr std::uint16_t kNSetRSP = ResponseTo(kNSetRQ);
inline constexpr std::uint16_t kNActionRSP = ResponseTo(kNActionRQ);
inline constexpr std::uint16_t kNCreateRSP = ResponseTo(kNCreateRQ);
inline constexpr std::uint16_t kNDeleteRSP = ResponseTo(kNDeleteRQ);
}  // namespace command

// DataSetType (0000,0800): no data set follows, or one does.
inline constexpr std::uint16_t kNoDataSet = 0x0101;
inline constexpr std::uint16_t kDataSetFollows = 0x0102;
// Priority (0000,0700) of every request the toolkit sends.
inline constexpr std::uint16_t kPriorityMedium = 0x0000;

// Statuses the toolkit's own steps send.
namespace status {
inline constexpr std::uint16_t kSuccess = 0x0000;
inline constexpr std::uint16_t kPending = 0xFF00;
inline constexpr std::uint16_t kSubOperationsStopped = 0xFE00;
inline constexpr std::uint16_t kQueryFailed = 0xC001;
inline constexpr std::uint16_t kNoMoveDestination = 0xC001;
inline constexpr std::uint16_t kEmptyMoveDestination = 0xC002;
inline constexpr std::uint16_t kUnknownMoveDestination = 0xC003;
inline constexpr std::uint16_t kSearchFailed = 0xC004;
inline constexpr std::uint16_t kSubAssociationFailed = 0xC005;
inline constexpr std::uint16_t kQueryRefused = 0xC011;
inline constexpr std::uint16_t kRetrieveRefused = 0xC013;
// The command's SOP class is not one its presentation context was accepted for.
inline constexpr std::uint16_t kSOPClassNotSupported = 0x0122;
inline constexpr std::uint16_t kRefusedNotAuthorized = 0x0124;
// The request was understood and could not be carried out; an Error Comment may say why.
inline constexpr std::uint16_t kProcessingFailure = 0x0110;
// Warnings of a C-STORE-RSP: the object was stored (coerced, elements discarded, data set
// not matching its SOP class).
inline constexpr std::uint16_t kCoercionOfDataElements = 0xB000;
inline constexpr std::uint16_t kElementsDiscarded = 0xB006;
inline constexpr std::uint16_t kDataSetDoesNotMatchSOPClass = 0xB007;
inline constexpr bool IsStoredStatus(std::uint16_t s) {
  return s == kSuccess || s == kCoercionOfDataElements || s == kElementsDiscarded ||
         s == kDataSetDoesNotMatchSOPClass;
}
// The two 01xx statuses that are warnings: attributes not recognised, or a value out of range
// (the request was carried out).
inline constexpr std::uint16_t kAttributeListError = 0x0107;
inline constexpr std::uint16_t kAttributeValueOutOfRange = 0x0116;
// A failure or refusal (Axxx, Cxxx) or an 01xx failure; the 01xx warnings are not.
inline constexpr bool IsFailure(std::uint16_t s) {
  if (s == kAttributeListError || s == kAttributeValueOutOfRange) return false;
  return (s & 0xF000) == 0xA000 || (s & 0xF000) == 0xC000 || (s & 0xFF00) == 0x0100;
}
}  // namespace status

// An odd number from the process-wide counter that presentation contexts share: the
// MessageID of a request (low 16 bits). Safe from any thread.
std::uint16_t NextOddID();

// The 16-bit value of an element (first byte for a 1-byte value; 0 when absent or empty).
std::uint16_t Get16(const DICOMObject& object, Tag tag);
std::uint16_t CommandField(const DICOMObject& command);
// True unless DataSetType is 0x0101 (an absent element announces a data set).
bool AnnouncesDataSet(const DICOMObject& command);
// The Affected SOP Class UID as a UID (a pad dropped); false when absent or too long.
bool AffectedSOPClass(const DICOMObject& command, UID& uid);
// True when the command's Affected SOP Class UID is `uid` (the SOP class check).
bool SOPClassIs(const DICOMObject& command, const UID& uid);

void PutUS(DICOMObject& command, Tag tag, std::uint16_t value);
// The UID's characters, padded with one zero byte to even length.
void PutUID(DICOMObject& command, Tag tag, const UID& uid);
// `text`, padded to even length with `pad`.
void PutText(DICOMObject& command, Tag tag, std::string_view text, char pad);
// An AE title field of exactly 16 bytes: the title (cut to 16) padded with spaces, or zero
// bytes when PadAEWithZeros is set.
void PutAETitle(DICOMObject& command, Tag tag, std::string_view title);
// A copy of `from`'s element `source` as `target` (an odd length padded with one zero byte);
// false when `from` has no such element.
bool CopyElement(DICOMObject& to, const DICOMObject& from, Tag source, Tag target);
bool CopyElement(DICOMObject& to, const DICOMObject& from, Tag tag);
// A copy of `value`'s value as `target` (padded as above); false without a value element.
bool CopyValue(DICOMObject& to, const VR* value, Tag target);

// Sends a command set, then its data set when given; both on context `context_id` when not 0
// (responses answer on their request's context), else on the context found for `uid`.
bool SendMessage(PDU_Service& pdu, DICOMCommandObject& command, const UID& uid,
                 DICOMDataObject* data, std::uint8_t context_id = 0);

// True when `context_id` names a presentation context that was accepted for abstract syntax
// `uid`: what a peer may send a message of that SOP class on.
bool ContextCarries(PDU_Service& pdu, std::uint8_t context_id, const UID& uid);

// The abstract syntax proposed for context `context_id`, or `fallback` when none was: what a
// message sent on that context is routed by, whatever class its command names.
UID ContextClass(PDU_Service& pdu, std::uint8_t context_id, const UID& fallback);

// The context a response to the last command received goes back on: that command's context
// when it carries `uid`, else 0 (the context found for `uid`).
std::uint8_t ResponseContext(PDU_Service& pdu, const UID& uid);

}  // namespace dimse

// A command element of `group`, `element` from a UID: its characters without trailing spaces,
// padded with zero bytes to even length; length 0 and no value when `uid` is null.
std::unique_ptr<VR> NewUIDVR(const UID* uid, std::uint16_t group, std::uint16_t element);
inline std::unique_ptr<VR> NewUIDVR(const UID* uid, Tag tag) {
  return NewUIDVR(uid, tag.group, tag.element);
}

// The Attribute Identifier List (0000,1005) of the attributes in `attributes`: group and
// element of each (element number not 0), 16 bits each low byte first, in tag order. The
// object keeps its elements. Length 0 without an object.
std::unique_ptr<VR> BuildAttributeIdentifierList(DICOMObject* attributes);

}  // namespace tarvo
