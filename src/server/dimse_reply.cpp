#include "server/dimse_reply.h"

#include "dicomlib/data/uid.h"
#include "dicomlib/data/vr.h"

namespace tarvo {
void PutUS(DICOMObject& object, Tag t, int value) {
  const auto v = static_cast<std::uint16_t>(value);
  const std::byte bytes[2] = {static_cast<std::byte>(v & 0xFF), static_cast<std::byte>(v >> 8)};
  object.Push(VR::Copy(t.group, t.element, bytes, vrtype::US));
}

void PutUID(DICOMObject& object, Tag t, std::string_view uid) {
  object.SetStringVR(t, uid, vrtype::UI, false);
}

std::uint16_t CommandField(const DICOMObject& request) {
  return request.GetVR(tag::CommandField) ? request.GetUINT16(tag::CommandField) : command::kNone;
}

std::string UidOf(const DICOMObject& object, Tag t) {
  std::string uid = object.GetString(t);
  while (!uid.empty() && (uid.back() == ' ' || uid.back() == '\0')) uid.pop_back();
  return uid;
}

bool AnnouncesDataSet(const DICOMObject& request) {
  return !request.GetVR(tag::CommandDataSetType) ||
         request.GetUINT16(tag::CommandDataSetType) != command::kNoDataSet;
}

bool ReadAnnouncedDataSet(PDU_Service& pdu, const DICOMObject& request, DICOMDataObject& data) {
  if (!AnnouncesDataSet(request)) return true;
  return pdu.Read(&data);
}

bool WriteResponse(PDU_Service& pdu, const DICOMObject& request, std::uint16_t status,
                   std::unique_ptr<VR> extra) {
  const std::uint16_t field = CommandField(request);
  const std::string sop_class = UidOf(request, tag::AffectedSOPClassUID);
  DICOMCommandObject response;
  PutUID(response, tag::AffectedSOPClassUID, sop_class);
  PutUS(response, tag::CommandField, static_cast<std::uint16_t>(field | command::kResponseBit));
  PutUS(response, tag::MessageIDBeingRespondedTo, request.GetUINT16(tag::MessageID));
  if (field != command::kCEchoRQ)
    PutUS(response, tag::CommandDataSetType, command::kNoDataSet);
  else if (request.GetVR(tag::CommandDataSetType))
    PutUS(response, tag::CommandDataSetType, request.GetUINT16(tag::CommandDataSetType));
  PutUS(response, tag::Status, status);
  if (field == command::kCStoreRQ)
    PutUID(response, tag::AffectedSOPInstanceUID, UidOf(request, tag::AffectedSOPInstanceUID));
  if (extra) response.Push(std::move(extra));
  return pdu.Write(&response, UID(std::string_view(sop_class)));
}

}  // namespace tarvo
