// Encapsulated pixel data: (7FE0,0010) of undefined length holding one item per
// fragment (the first the basic offset table), ended by a sequence delimiter. In memory
// each fragment is an item holding one (FFFE,E000) element whose value is the fragment.
#include <algorithm>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

bool PDU_Service::ParseImagePixelDataRawToDCM(Buffer& in, DICOMObject* object) {
  while (in.GetIncomingCount() >= 8) {
    std::uint16_t group, element;
    std::uint32_t length;
    in.ReadUInt16(group).ReadUInt16(element).ReadUInt32(length);
    if (length > in.GetIncomingCount())
      return codec::LengthBeyondRemaining(length) != codec::Step::kFail;
    if (group == codec::kItemGroup && element == codec::kSequenceDelimiter) return true;
    if (group == codec::kItemGroup && element == codec::kItem) {
      auto fragment = std::make_unique<VR>(group, element, 0, false);
      if (length & 1) {
        DicomError(3, "Odd VR length: %08x; attempted to fix\n", length);
        DicomError(3, "ParseImagePixelDataRawToDCM In image data: %08x\n",
                   codec::Tag(group, element));
        // Exactly the stated bytes, then a 0x00 of our own: fragments consume no pad.
        VR::ValueBuffer value = VR::NewValue(length + 1);
        if (!value) {
          DicomError(1, "VR:ReAlloc out of memory allocating %d bytes\n", length + 1);
          return false;
        }
        in.Read(value.get(), length);
        fragment->Adopt(std::move(value), length + 1);
      } else if (!codec::ReadValue(in, *fragment, length)) {
        return false;
      }
      auto item = std::make_unique<DICOMDataObject>();
      item->Push(std::move(fragment));
      codec::AttachItem(object, std::move(item));
    } else {
      in.Discard(std::min(codec::Even(length), in.GetIncomingCount()));
    }
  }
  in.Discard(in.GetIncomingCount());
  DicomError(2, "Mis-encoded pixel data during load of DCM file\n");
  return false;
}

void PDU_Service::ParseImagePixelDataDCMToRaw(SequenceItems& items, Buffer& out) {
  for (DICOMDataObject* item : items) {
    if (!item) continue;
    std::unique_ptr<VR> fragment;
    while (std::unique_ptr<VR> vr = item->Pop()) {
      if (vr->Group == codec::kItemGroup && vr->Element == codec::kItem) {
        fragment = std::move(vr);
        break;
      }
    }
    if (!fragment) continue;
    out.WriteUInt16(codec::kItemGroup).WriteUInt16(codec::kItem).WriteUInt32(fragment->Length);
    codec::WriteValue(out, *fragment, false, false);
  }
  out.WriteUInt16(codec::kItemGroup).WriteUInt16(codec::kSequenceDelimiter).WriteUInt32(0);
}

}  // namespace tarvo
