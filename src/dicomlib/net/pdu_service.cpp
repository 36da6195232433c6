// The association object: construction, destruction, the dictionary attachment, the
// receive time-out and the look-up of presentation contexts. Reading, writing, the
// requester and the acceptor live in their own sources.
#include "dicomlib/net/pdu_service.h"

#include <cstring>

namespace tarvo {

PDU_Service::PDU_Service() {
  // The Buffer default is little endian; every PDU field travels big endian.
  SetIncomingByteOrder(2);
  SetOutgoingByteOrder(2);
}

PDU_Service::~PDU_Service() {
  if (Link.Connected) Close();
  ProposedAbstractSyntaxes.clear();
  AcceptedPresentationContexts.clear();
  if (AttachedRTC && OwnsAttachedRTC) delete AttachedRTC;
  AttachedRTC = nullptr;
}

std::int32_t PDU_Service::ReceiveRaw(std::uint8_t* into, std::uint32_t max) {
  return Link.Receive(into, max);
}

bool PDU_Service::SendRaw(const std::uint8_t* data, std::uint32_t count) {
  return Link.Send(data, count);
}

bool PDU_Service::AttachRTC(RTC* dictionary, bool owned) {
  if (AttachedRTC && OwnsAttachedRTC && AttachedRTC != dictionary) delete AttachedRTC;
  AttachedRTC = dictionary;
  OwnsAttachedRTC = owned ? 1 : 0;
  return true;
}

void PDU_Service::DetachRTC() {
  if (AttachedRTC && OwnsAttachedRTC) delete AttachedRTC;
  AttachedRTC = nullptr;
}

bool PDU_Service::SetTimeOut(std::int32_t seconds) {
  Link.SetTimeOut(seconds);
  return true;
}

std::uint16_t PDU_Service::DictionaryType(std::uint16_t group, std::uint16_t element) const {
  return AttachedRTC ? AttachedRTC->GetTypeCode(group, element) : 0;
}

std::uint8_t PDU_Service::GetPresentationContextID(const UID& abstract) {
  for (const PresentationContext& context : AAssociateRQ::PresentationContexts)
    // Texts compare up to their first zero byte, so a NUL pad does not count.
    if (std::strcmp(context.AbsSyntax.Value.c_str(), abstract.c_str()) == 0)
      return context.PresentationContextID;
  return 0;
}

bool PDU_Service::IsAbstractSyntaxAccepted(const UID& abstract) {
  const std::uint8_t id = GetPresentationContextID(abstract);
  if (id == 0) return false;
  for (const PresentationContextAccept& accepted : AcceptedPresentationContexts)
    if (accepted.PresentationContextID == id) return true;
  return false;
}

int GetAcceptedPresentationContext(PDU_Service& service, std::uint8_t pcid, UID& uid) {
  for (const PresentationContextAccept& accepted : service.AcceptedPresentationContexts) {
    if (accepted.PresentationContextID != pcid) continue;
    uid = accepted.TrnSyntax.Value;
    return 1;
  }
  return 0;
}

}  // namespace tarvo
