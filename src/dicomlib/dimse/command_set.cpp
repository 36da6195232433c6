/*
 * Reads and builds DIMSE command sets and picks the presentation context a message travels on. The
 * Put and Copy helpers push freshly allocated elements into the command, which SendMessage then
 * writes ahead of any data set. The context helpers match IDs against the lists held by the
 * PDU_Service, using 0 to mean that no context was chosen.
 */
#include "dicomlib/dimse/command_set.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "dicomlib/data/util.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace dimse {

std::uint16_t NextOddID() { return static_cast<std::uint16_t>(SharedIDCounter.NextOdd()); }

std::uint16_t Get16(const DICOMObject& object, Tag tag) { return object.GetUINT16(tag); }
std::uint16_t CommandField(const DICOMObject& command) {
  return command.GetUINT16(tag::CommandField);
}
bool AnnouncesDataSet(const DICOMObject& command) {
  // Any value other than kNoDataSet counts as an announcement, so there is no single "present"
  // value to test for.
  return command.GetUINT16(tag::CommandDataSetType) != kNoDataSet;
}

bool AffectedSOPClass(const DICOMObject& command, UID& uid) {
  const VR* vr = command.GetVR(tag::AffectedSOPClassUID);
  return vr && uid.SetFromVR(vr);
}

// A command without a usable affected class gives false, even when `uid` is empty.
bool SOPClassIs(const DICOMObject& command, const UID& uid) {
  UID affected;
  return AffectedSOPClass(command, affected) && affected == uid;
}

void PutUS(DICOMObject& command, Tag tag, std::uint16_t value) {
  // The bytes are laid out low first by hand, independent of the host: 0x0102 is stored as 02 01.
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value),
                                 static_cast<std::uint8_t>(value >> 8)};
  command.Push(VR::Copy(tag.group, tag.element, std::as_bytes(std::span(bytes))));
}

void PutUID(DICOMObject& command, Tag tag, const UID& uid) {
  // UIDs are padded with NUL, not a blank: "1.2.3" is stored as six bytes.
  command.Push(VR::Text(tag.group, tag.element, uid.view(), 0, '\0'));
}

void PutText(DICOMObject& command, Tag tag, std::string_view text, char pad) {
  command.Push(VR::Text(tag.group, tag.element, text, 0, pad));
}

void PutAETitle(DICOMObject& command, Tag tag, std::string_view title) {
  char field[17];
  // SetAETitle takes a C string, and a string_view need not be terminated, hence the copy. Titles
  // over 16 characters are cut; the element holds exactly 16 bytes, without the field's 17th.
  const std::string cut(title.substr(0, 16));
  tarvo::net::SetAETitle(field, cut.c_str());
  command.Push(
      VR::Copy(tag.group, tag.element,
               std::as_bytes(std::span(reinterpret_cast<const std::uint8_t*>(field), 16))));
}

bool CopyElement(DICOMObject& to, const DICOMObject& from, Tag source, Tag target) {
  return CopyValue(to, from.GetVR(source), target);
}

// A null `vr` pushes nothing and gives false, while a present but empty one is copied as an empty
// element. The target gets its own bytes, so `from` may go away afterwards.
bool CopyValue(DICOMObject& to, const VR* vr, Tag target) {
  if (!vr) return false;
  std::vector<std::uint8_t> value(vr->Length + (vr->Length & 1), 0);
  if (vr->Length) std::memcpy(value.data(), vr->Data, vr->Length);
  to.Push(VR::Copy(target.group, target.element, std::as_bytes(std::span(value))));
  return true;
}

bool CopyElement(DICOMObject& to, const DICOMObject& from, Tag tag) {
  return CopyElement(to, from, tag, tag);
}

// With context 0 the command goes through the overload that takes no ID. The data set is written
// only after the command succeeded, so false can also mean that the command went out and its data
// did not.
bool SendMessage(PDU_Service& pdu, DICOMCommandObject& command, const UID& uid,
                 DICOMDataObject* data, std::uint8_t context_id) {
  const bool sent = context_id ? pdu.Write(&command, uid, context_id) : pdu.Write(&command, uid);
  if (!sent) return false;
  if (!data) return true;
  return pdu.Write(data, uid, context_id);
}

// Both lists are needed: the accepted entries are matched by ID, and the class proposed under that
// ID is looked up in the request.
bool ContextCarries(PDU_Service& pdu, std::uint8_t context_id, const UID& uid) {
  if (context_id == 0 || uid.view().empty()) return false;
  const bool accepted = std::any_of(
      pdu.AcceptedPresentationContexts.begin(), pdu.AcceptedPresentationContexts.end(),
      [&](const PresentationContextAccept& a) { return a.PresentationContextID == context_id; });
  if (!accepted) return false;
  for (const auto& context : pdu.AAssociateRQ::PresentationContexts)
    if (context.PresentationContextID == context_id && context.AbsSyntax.Text() == uid.view())
      return true;
  return false;
}

// Looks only at the proposed contexts; whether the ID was accepted is for ContextCarries to tell.
UID ContextClass(PDU_Service& pdu, std::uint8_t context_id, const UID& fallback) {
  for (const auto& context : pdu.AAssociateRQ::PresentationContexts)
    if (context.PresentationContextID == context_id) return UID(context.AbsSyntax.Text());
  return fallback;
}

// Keeps the ID of the received command only if that context was proposed for `uid`. Otherwise the
// result is 0, which SendMessage accepts as no choice.
std::uint8_t ResponseContext(PDU_Service& pdu, const UID& uid) {
  const std::uint8_t id = pdu.CommandContextID;
  if (id == 0) return 0;
  for (const auto& context : pdu.AAssociateRQ::PresentationContexts)
    if (context.PresentationContextID == id && context.AbsSyntax.Text() == uid.view()) return id;
  return 0;
}

}  // namespace dimse

// Trailing blanks are trimmed before padding, so "1.2.3 " ends in NUL rather than a blank. A null
// `uid` gives an element without a value.
std::unique_ptr<VR> NewUIDVR(const UID* uid, std::uint16_t group, std::uint16_t element) {
  if (!uid) return std::make_unique<VR>(group, element, 0, false);
  std::string_view text = uid->view();
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return VR::Text(group, element, text, 0, '\0');
}

// Lists the tags of the top-level elements, four bytes each with the low byte first: (0008,0018)
// becomes 08 00 18 00. The size is therefore a multiple of four and Copy adds no padding.
std::unique_ptr<VR> BuildAttributeIdentifierList(DICOMObject* attributes) {
  constexpr Tag kList = tag::AttributeIdentifierList;
  if (!attributes) return std::make_unique<VR>(kList.group, kList.element, 0, false);
  std::vector<std::uint8_t> list;
  for (const VR& vr : *attributes) {
    // Element 0 of a group is its group length, not an attribute to list.
    if (vr.Element == 0) continue;
    list.push_back(static_cast<std::uint8_t>(vr.Group));
    list.push_back(static_cast<std::uint8_t>(vr.Group >> 8));
    list.push_back(static_cast<std::uint8_t>(vr.Element));
    list.push_back(static_cast<std::uint8_t>(vr.Element >> 8));
  }
  if (list.empty()) return std::make_unique<VR>(kList.group, kList.element, 0, false);
  return VR::Copy(kList.group, kList.element, std::as_bytes(std::span(list)));
}

}  // namespace tarvo
