// Implicit VR codec, and the element steps that the explicit and file stream codecs
// share with it.
#include <utility>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

using codec::Step;

namespace {

const codec::ParserTexts kImplicitTexts = {
    "(Imp) Encountered an invalid group order during load of DCM file (after %08x)\n",
    "(Imp) Encountered an invalid element order during load of DCM file (in %08x)\n",
    "Implicit_Parse encountered an invalid element length during load of DCM file (in %08x)\n",
    "Implicit Parse encountered an invalid element length during load of DCM file (in %08x)\n",
};

bool BadLength(std::uint32_t length, const codec::ParseState& state) {
  return length > state.group_limit || (length & 1);
}

}  // namespace

bool PDU_Service::Implicit_Parse(Buffer& in, DICOMObject* object) {
  if (!object) return false;
  codec::DepthGuard depth(codec_depth_);
  if (!depth.ok()) return false;
  codec::ParseState state;
  const ElementRules rules = {&PDU_Service::Implicit_Parse, kImplicitTexts.invalid_length_plain,
                              false, false};
  while (in.GetIncomingCount() != 0) {
    if (in.GetIncomingCount() < 8) return codec::CutHeader(in) != Step::kFail;
    std::uint16_t group, element;
    std::uint32_t length;
    in.ReadUInt16(group).ReadUInt16(element);
    if (!state.CheckOrder(group, element, kImplicitTexts)) return false;
    in.ReadUInt32(length);
    Step step;
    if (group == codec::kItemGroup) {
      step = ItemTag(in, object, element, length, state, &PDU_Service::Implicit_Parse,
                     kImplicitTexts.invalid_length_item);
    } else {
      auto vr = std::make_unique<VR>(group, element, 0, false);
      if (const std::uint16_t type = DictionaryType(group, element)) vr->TypeCode = type;
      step = length == codec::kUndefinedLength
                 ? UndefinedElement(in, object, std::move(vr), &PDU_Service::Implicit_Parse)
                 : DefinedElement(in, object, std::move(vr), length, state, rules);
    }
    if (step == Step::kFail) return false;
    if (step == Step::kDone) return true;
  }
  // The end of the stream also ends a sequence or item of undefined length.
  return true;
}

Step PDU_Service::ItemTag(Buffer& in, DICOMObject* object, std::uint16_t element,
                          std::uint32_t length, codec::ParseState& state, ParseFn nested,
                          const char* invalid_text) {
  if (element == codec::kItemDelimiter || element == codec::kSequenceDelimiter) return Step::kDone;
  if (length == codec::kUndefinedLength) {
    auto item = std::make_unique<DICOMDataObject>();
    if (!(this->*nested)(in, item.get())) return Step::kFail;
    codec::AttachItem(object, std::move(item));
    return Step::kNext;
  }
  const std::uint32_t tag = codec::Tag(codec::kItemGroup, element);
  if (BadLength(length, state) &&
      !codec::InvalidLengthRule(invalid_text, tag, length, state.group_limit))
    return Step::kFail;
  if (length > in.GetIncomingCount()) return codec::LengthBeyondRemaining(length);
  if (element != codec::kItem) {
    DicomError(2, "Sequence parse error during load of DCM file (after %08x)\n", tag);
    return Step::kFail;
  }
  auto stream = codec::NestedStream(in, length);
  if (!stream) return Step::kFail;
  auto item = std::make_unique<DICOMDataObject>();
  if (!(this->*nested)(*stream, item.get())) return Step::kFail;
  codec::AttachItem(object, std::move(item));
  return Step::kNext;
}

Step PDU_Service::UndefinedElement(Buffer& in, DICOMObject* object, std::unique_ptr<VR> vr,
                                   ParseFn nested) {
  const bool pixels = codec::IsPixelData(*vr);
  vr->Length = 0;
  // A sequence stays one even when it holds no items, so it is written back as such.
  vr->SQObjectArray = std::make_unique<SequenceItems>();
  if (!object->Push(std::move(vr))) return Step::kFail;
  const bool ok = pixels ? ParseImagePixelDataRawToDCM(in, object) : (this->*nested)(in, object);
  return ok ? Step::kNext : Step::kFail;
}

Step PDU_Service::DefinedElement(Buffer& in, DICOMObject* object, std::unique_ptr<VR> vr,
                                 std::uint32_t length, codec::ParseState& state,
                                 const ElementRules& rules) {
  const std::uint32_t tag = codec::Tag(vr->Group, vr->Element);
  if (rules.rule_first && BadLength(length, state) &&
      !codec::InvalidLengthRule(rules.invalid_text, tag, length, state.group_limit))
    return Step::kFail;
  // Also for sequences: their items are copied or borrowed only once the length is
  // known to lie within the stream.
  if (length > in.GetIncomingCount()) return codec::LengthBeyondRemaining(length);
  if (vr->TypeCode == vrtype::SQ) {
    auto stream = codec::NestedStream(in, length);
    if (!stream) return Step::kFail;
    if (!object->Push(std::move(vr))) return Step::kFail;
    return (this->*rules.nested)(*stream, object) ? Step::kNext : Step::kFail;
  }
  if (length != 0) {
    if (!rules.rule_first && BadLength(length, state) &&
        !codec::InvalidLengthRule(rules.invalid_text, tag, length, state.group_limit))
      return Step::kFail;
    if (!codec::ReadValue(in, *vr, length)) return Step::kFail;
    if (rules.swap) vr->SwapByteOrder();
    if (vr->Element == 0) state.TakeGroupLength(*vr);
  }
  if (!object->Push(std::move(vr))) return Step::kFail;
  return Step::kNext;
}

bool PDU_Service::Implicit_Encode(DICOMObject* object, Buffer& out) {
  return EncodeElements(object, out, &PDU_Service::WriteImplicitElement);
}

bool PDU_Service::EncodeElements(DICOMObject* object, Buffer& out, WriteFn write) {
  if (!object) return false;
  codec::GroupLengthPatcher lengths(out);
  while (std::unique_ptr<VR> vr = object->Pop()) {
    if (vr->Element == 0) {
      lengths.GroupStarts();
      if (vr->Group != 0) continue;  // group lengths go out for the command group only
    }
    (this->*write)(std::move(vr), out, lengths);
  }
  lengths.Close();
  return true;
}

void PDU_Service::WriteImplicitElement(std::unique_ptr<VR> vr, Buffer& out,
                                       codec::GroupLengthPatcher& lengths) {
  out.WriteUInt16(vr->Group).WriteUInt16(vr->Element);
  if (vr->SQObjectArray) {
    out.WriteUInt32(codec::kUndefinedLength);
    if (codec::IsPixelData(*vr))
      ParseImagePixelDataDCMToRaw(*vr->SQObjectArray, out);
    else
      WriteItems(*vr, out, &PDU_Service::Implicit_Encode);
    return;
  }
  out.WriteUInt32(codec::Even(vr->Length));
  if (vr->Element == 0 && vr->Length == 4) lengths.ValueAt(out.OutgoingByteOrder);
  codec::WriteValue(out, *vr, false);
}

void PDU_Service::WriteItems(VR& vr, Buffer& out, EncodeFn encode) {
  for (DICOMDataObject* item : *vr.SQObjectArray) {
    out.WriteUInt16(codec::kItemGroup).WriteUInt16(codec::kItem);
    out.WriteUInt32(codec::kUndefinedLength);
    if (item) (this->*encode)(item, out);
    out.WriteUInt16(codec::kItemGroup).WriteUInt16(codec::kItemDelimiter).WriteUInt32(0);
  }
  out.WriteUInt16(codec::kItemGroup).WriteUInt16(codec::kSequenceDelimiter).WriteUInt32(0);
}

}  // namespace tarvo
