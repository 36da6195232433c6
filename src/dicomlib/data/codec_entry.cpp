// The codec's entry points: decoding a received message of a presentation context,
// encoding for the context of an abstract syntax, and the byte-order wrappers.
#include <cstring>
#include <string_view>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

namespace {

// Records the transfer syntax a message arrived in as (0002,0010).
bool RecordTransferSyntax(DICOMObject* object, std::string_view uid) {
  const auto length = static_cast<std::uint32_t>(uid.size());
  if (VR* existing = object->GetVR(0x0002, 0x0010)) {
    if (!existing->ReAlloc(length)) return false;  // ReAlloc zeroes: an odd UID ends in NUL
    std::memcpy(existing->Data, uid.data(), length);
    return true;
  }
  void* data = VR::AllocateValue(length + 1);  // zeroed: the copy keeps its terminating NUL
  if (!data) {
    DicomError(1, "VR: out of memory allocating %d bytes\n", length + 1);
    return false;
  }
  std::memcpy(data, uid.data(), length);
  return object->Push(std::make_unique<VR>(0x0002, 0x0010, length, data, true));
}

}  // namespace

bool PDU_Service::ParseRawVRIntoDCM(std::uint8_t pcid, Buffer& in, DICOMObject* object) {
  UID transfer;
  if (!GetAcceptedPresentationContext(*this, pcid, transfer)) {
    DicomError(2, "no UID associated with PCID %d during load of DCM file in ParseRawVRIntoDCM\n",
               pcid);
    return false;
  }
  const TransferSyntaxEntry* entry = FindTransferSyntax(transfer.c_str());
  if (!entry || !object) return false;
  if (!RecordTransferSyntax(object, entry->UID)) return false;
  switch (entry->Code) {
    case kImplicitLittleEndianCode:
      return ImplicitLittleEndian_ParseRawVRIntoDCM(in, object);
    case kExplicitLittleEndianCode:
      return ExplicitLittleEndian_ParseRawVRIntoDCM(in, object);
    case kExplicitBigEndianCode:
      return ExplicitBigEndian_ParseRawVRIntoDCM(in, object);
    default:
      DicomError(2, "Internal error during load of DCM file in ParseRawVRIntoDCM\n");
      return false;
  }
}

namespace {

// Encodes with the wrapper of `code`; false for a code without one.
template <typename Service>
bool EncodeByCode(Service& service, std::uint32_t code, DICOMObject* object, Buffer& out) {
  switch (code) {
    case kImplicitLittleEndianCode:
      return service.ImplicitLittleEndian_ParseDCMIntoRawVR(object, out);
    case kExplicitLittleEndianCode:
      return service.ExplicitLittleEndian_ParseDCMIntoRawVR(object, out);
    case kExplicitBigEndianCode:
      return service.ExplicitBigEndian_ParseDCMIntoRawVR(object, out);
    default:
      return false;
  }
}

}  // namespace

std::uint8_t PDU_Service::ParseDCMIntoRawVR(DICOMObject* object, Buffer& out, const UID& abstract,
                                            std::uint32_t by_transfer_syntax) {
  if (!object) return 0;
  // The table is the outer loop: among the accepted contexts for the abstract syntax,
  // the transfer syntax that stands earliest in the table wins.
  for (const TransferSyntaxEntry* entry = TransferSyntaxTable; entry->UID; ++entry) {
    for (const PresentationContext& proposed : AAssociateRQ::PresentationContexts) {
      if (std::strcmp(proposed.AbsSyntax.Value.c_str(), abstract.c_str()) != 0) continue;
      for (const PresentationContextAccept& accepted : AcceptedPresentationContexts) {
        if (accepted.PresentationContextID != proposed.PresentationContextID ||
            std::strcmp(accepted.TrnSyntax.Value.c_str(), entry->UID) != 0)
          continue;
        const std::uint32_t code = by_transfer_syntax ? entry->Code : kImplicitLittleEndianCode;
        return EncodeByCode(*this, code, object, out) ? accepted.PresentationContextID : 0;
      }
    }
  }
  return 0;
}

std::uint8_t PDU_Service::ParseDCMIntoRawVRAnyContext(DICOMObject* object, Buffer& out) {
  if (!object) return 0;
  for (const TransferSyntaxEntry* entry = TransferSyntaxTable; entry->UID; ++entry) {
    for (const PresentationContextAccept& accepted : AcceptedPresentationContexts) {
      if (std::strcmp(accepted.TrnSyntax.Value.c_str(), entry->UID) != 0) continue;
      return EncodeByCode(*this, entry->Code, object, out) ? accepted.PresentationContextID : 0;
    }
  }
  return 0;
}

bool PDU_Service::ImplicitLittleEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object) {
  in.SetIncomingByteOrder(1);
  return Implicit_Parse(in, object);
}

bool PDU_Service::ImplicitLittleEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out) {
  out.SetOutgoingByteOrder(1);
  return Implicit_Encode(object, out);
}

bool PDU_Service::ExplicitLittleEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object) {
  in.SetIncomingByteOrder(1);
  return Explicit_ParseRaw(in, object);
}

bool PDU_Service::ExplicitLittleEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out) {
  out.SetOutgoingByteOrder(1);
  return Explicit_Encode(object, out);
}

bool PDU_Service::ExplicitBigEndian_ParseRawVRIntoDCM(Buffer& in, DICOMObject* object) {
  in.SetIncomingByteOrder(2);
  return Explicit_ParseRaw(in, object);
}

bool PDU_Service::ExplicitBigEndian_ParseDCMIntoRawVR(DICOMObject* object, Buffer& out) {
  out.SetOutgoingByteOrder(2);
  return Explicit_Encode(object, out);
}

}  // namespace tarvo
