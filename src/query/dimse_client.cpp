/*
 * Sets up associations and builds and sends the command sets for requests this server issues
 * itself. A caller opens the association, fills a command with MakeRequest, adds further elements
 * with the Put functions and hands it to Send; Get16 and AnnouncesData then read the peer's
 * answers. No state is kept here between calls.
 */
#include "query/dimse_client.h"

#include <cstring>

#include "dicomlib/data/uid.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo::dimse_client {

bool Open(PDU_Service& pdu, std::string_view called, const std::string& address,
          const std::string& port, std::initializer_list<std::string_view> syntaxes,
          int timeout_seconds) {
  const auto settings = tarvo::CurrentSettings();
  // Syntaxes left from an earlier use of the same `pdu` would otherwise be proposed again.
  pdu.ClearAbstractSyntaxes();
  // An AE title holds at most 16 characters, so both titles are cut.
  pdu.SetCallingAETitle(settings->MyACRNema.substr(0, 16).c_str());
  pdu.SetCalledAETitle(std::string(called.substr(0, 16)).c_str());
  pdu.SetApplicationContext(UID(kApplicationContext));
  for (const std::string_view syntax : syntaxes) pdu.AddAbstractSyntax(UID(syntax));
  if (timeout_seconds > 0) pdu.SetTimeOut(timeout_seconds);
  return pdu.Connect(address.c_str(), port.c_str());
}

void PutUS(DICOMObject& command, Tag tag, uint16_t value) {
  auto vr = std::make_unique<VR>(tag.group, tag.element, 2, true);
  if (vr->Data) {
    auto* b = static_cast<unsigned char*>(vr->Data);
    // Low byte first: 0x0102 is stored as 02 01.
    b[0] = static_cast<unsigned char>(value & 0xFF);
    b[1] = static_cast<unsigned char>(value >> 8);
  }
  vr->TypeCode = vrtype::US;
  // Push adds an element, so the old one goes first to keep the tag single.
  command.DeleteVR(tag);
  command.Push(std::move(vr));
}

void PutText(DICOMObject& command, Tag tag, std::string_view text, char pad) {
  command.DeleteVR(tag);
  command.Push(VR::Text(tag.group, tag.element, text, 0, pad));
}

void PutAETitle(DICOMObject& command, Tag tag, std::string_view title) {
  PutText(command, tag, tarvo::text::PaddedAETitle(title), ' ');
}

void MakeRequest(DICOMCommandObject& command, std::string_view sop_class, uint16_t field,
                 uint16_t message_id, bool with_data) {
  PutText(command, tag::AffectedSOPClassUID, sop_class, '\0');
  PutUS(command, tag::CommandField, field);
  PutUS(command, tag::MessageID, message_id);
  if (field != kCEchoRQ) PutUS(command, tag::Priority, dimse::kPriorityMedium);
  PutUS(command, tag::CommandDataSetType, with_data ? kDataSet : kNoDataSet);
}

bool Send(PDU_Service& pdu, DICOMCommandObject& command, std::string_view sop_class,
          DICOMDataObject* data) {
  const UID uid(sop_class);
  // The data set is tried only after its command went out.
  if (!pdu.Write(&command, uid)) return false;
  return !data || pdu.Write(data, uid);
}

std::optional<uint16_t> Get16(const DICOMObject& command, Tag tag) {
  const VR* vr = command.GetVR(tag);
  if (!vr || vr->empty()) return std::nullopt;
  return command.GetUINT16(tag);
}

bool AnnouncesData(const DICOMObject& command) {
  const auto type = Get16(command, tag::CommandDataSetType);
  // A missing type counts as data following.
  return !type || *type != kNoDataSet;
}

}  // namespace tarvo::dimse_client
