// Explicit VR codec, little and big endian. Values are held little endian in memory:
// big-endian values are reversed by type while reading and writing.
#include <utility>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

using codec::Step;

namespace {

const codec::ParserTexts kExplicitTexts = {
    "(Exp) Encountered an invalid group order during load of DCM file (after %08x)\n",
    "(Exp) Encountered an invalid element order during load of DCM file (in %08x)\n",
    "Explicit_ParseRaw encountered an invalid element length during load of DCM file (in "
    "%08x)\n",
    "Explicit Parse encountered an invalid element length during load of DCM file (in %08x)\n",
};

std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); }

}  // namespace

bool PDU_Service::ImplicitLittleEndianNested(Buffer& in, DICOMObject* object) {
  const std::int32_t order = in.IncomingByteOrder;
  in.SetIncomingByteOrder(1);
  const bool ok = Implicit_Parse(in, object);
  in.SetIncomingByteOrder(order);
  return ok;
}

Step PDU_Service::ExplicitCommandElement(Buffer& in, DICOMObject* object, std::uint16_t element,
                                         codec::ParseState& state) {
  // Command sets are implicit VR little endian on every context.
  const std::int32_t order = in.IncomingByteOrder;
  if (order != 1) element = Swap16(element);
  in.SetIncomingByteOrder(1);
  std::uint32_t length;
  in.ReadUInt32(length);
  in.SetIncomingByteOrder(order);
  auto vr = std::make_unique<VR>(0, element, 0, false);
  if (length != 0) {
    if ((length & 1 || length > state.group_limit) &&
        !codec::InvalidLengthRule(kExplicitTexts.invalid_length_item, codec::Tag(0, element),
                                  length, state.group_limit))
      return Step::kFail;
    if (length > in.GetIncomingCount()) return codec::LengthBeyondRemaining(length);
    if (!codec::ReadValue(in, *vr, length)) return Step::kFail;
  }
  return object->Push(std::move(vr)) ? Step::kNext : Step::kFail;
}

bool PDU_Service::Explicit_ParseRaw(Buffer& in, DICOMObject* object) {
  if (!object) return false;
  codec::DepthGuard depth(codec_depth_);
  if (!depth.ok()) return false;
  // Groups 0000 to 0002 that open a big-endian stream are little endian; the first
  // group above them switches.
  bool switch_pending = in.IncomingByteOrder == 2;
  if (switch_pending) in.SetIncomingByteOrder(1);
  codec::ParseState state;
  while (in.GetIncomingCount() != 0) {
    if (in.GetIncomingCount() < 8) return codec::CutHeader(in) != Step::kFail;
    std::uint16_t group, element;
    in.ReadUInt16(group);
    if (switch_pending && group > 2) {
      group = Swap16(group);
      in.SetIncomingByteOrder(2);
      switch_pending = false;
    }
    in.ReadUInt16(element);
    if (!state.CheckOrder(group, element, kExplicitTexts)) return false;
    Step step;
    if (group == 0) {
      step = ExplicitCommandElement(in, object, element, state);
    } else if (group == codec::kItemGroup) {
      std::uint32_t length;
      in.ReadUInt32(length);
      step = ItemTag(in, object, element, length, state, &PDU_Service::Explicit_ParseRaw,
                     kExplicitTexts.invalid_length_item);
    } else {
      std::uint16_t type;
      std::uint32_t length;
      if (!codec::ReadExplicitHeader(in, type, length)) return codec::CutHeader(in) != Step::kFail;
      auto vr = std::make_unique<VR>(group, element, 0, false);
      vr->TypeCode = type;
      if (length == codec::kUndefinedLength) {
        step = UndefinedElement(in, object, std::move(vr),
                                type == vrtype::UN ? &PDU_Service::ImplicitLittleEndianNested
                                                   : &PDU_Service::Explicit_ParseRaw);
      } else {
        const ElementRules rules = {&PDU_Service::Explicit_ParseRaw,
                                    kExplicitTexts.invalid_length_plain, in.IncomingByteOrder == 2,
                                    false};
        step = DefinedElement(in, object, std::move(vr), length, state, rules);
      }
    }
    if (step == Step::kFail) return false;
    if (step == Step::kDone) return true;
  }
  // Values are little endian now, so the object says so.
  if (in.IncomingByteOrder == 2 && object->GetVR(0x0002, 0x0010))
    object->SetStringVR(0x0002, 0x0010, kExplicitLittleEndianUID, vrtype::UI, false);
  return true;
}

bool PDU_Service::DecodeRawSequence(VR& vr) {
  MemoryBuffer stream(static_cast<std::uint8_t*>(vr.Data), vr.Length, false, 1);
  DICOMDataObject holder;
  holder.Push(std::make_unique<VR>(vr.Group, vr.Element, 0, false));
  if (!Implicit_Parse(stream, &holder)) return false;
  holder.Pop();  // the group length
  std::unique_ptr<VR> sequence = holder.Pop();
  if (!sequence || !sequence->SQObjectArray || holder.Pop()) return false;
  vr.FreeValue();
  vr.SQObjectArray = std::move(sequence->SQObjectArray);
  return true;
}

std::uint16_t PDU_Service::ExplicitType(VR& vr) {
  std::uint16_t type = vr.TypeCode;
  if (type == 0) type = DictionaryType(vr.Group, vr.Element);
  if (type == 0) type = vrtype::UN;
  vr.TypeCode = type;
  // A sequence kept as its encoded items (from a headerless file) goes out as items;
  // when its value is not a list of items it goes out unchanged, as UN.
  if (type == vrtype::SQ && !vr.SQObjectArray && !vr.empty() && !DecodeRawSequence(vr))
    type = vrtype::UN;
  if (codec::Even(vr.Length) >= 0x10000 && !codec::IsLongForm(type)) type = vrtype::UN;
  // Encapsulated pixel data is OB whatever the element was typed as before compression.
  if (vr.SQObjectArray && codec::IsPixelData(vr)) return vrtype::OB;
  if (vr.SQObjectArray && (type == vrtype::UN || !codec::IsLongForm(type))) type = vrtype::SQ;
  return type;
}

void PDU_Service::WriteExplicitElement(std::unique_ptr<VR> vr, Buffer& out,
                                       codec::GroupLengthPatcher& lengths) {
  const std::uint16_t type = ExplicitType(*vr);
  const bool items = vr->SQObjectArray != nullptr;
  const std::uint32_t length = codec::Even(vr->Length);
  out.WriteUInt16(vr->Group).WriteUInt16(vr->Element);
  out.WriteByte(static_cast<std::uint8_t>(type >> 8)).WriteByte(static_cast<std::uint8_t>(type));
  if (codec::IsLongForm(type)) {
    out.WriteUInt16(0).WriteUInt32(items ? codec::kUndefinedLength : length);
  } else {
    out.WriteUInt16(static_cast<std::uint16_t>(length));
  }
  if (items) {
    if (codec::IsPixelData(*vr))
      ParseImagePixelDataDCMToRaw(*vr->SQObjectArray, out);
    else
      WriteItems(*vr, out, &PDU_Service::Explicit_Encode);
    return;
  }
  if (type == vrtype::SQ) return;  // an empty sequence
  if (vr->Element == 0 && vr->Length == 4) lengths.ValueAt(out.OutgoingByteOrder);
  codec::WriteValue(out, *vr, out.OutgoingByteOrder == 2);
}

bool PDU_Service::Explicit_Encode(DICOMObject* object, Buffer& out) {
  return EncodeElements(object, out, &PDU_Service::WriteExplicitElement);
}

}  // namespace tarvo
