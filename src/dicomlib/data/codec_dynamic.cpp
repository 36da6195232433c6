// File stream codec: a meta group in one layout, then the data set in the transfer
// syntax that (0002,0010) names, with a one-time check of whether the first data-set
// element really carries VR letters.
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "dicomlib/data/codec_internal.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

using codec::Step;

namespace {

const codec::ParserTexts kDynamicTexts = {
    "(Dyn) Encountered an invalid group order during load of DCM file (after %08x)\n",
    "(Dyn) Encountered an invalid element order during load of DCM file (in %08x)\n",
    "Dynamic_Parse encountered an invalid element length during load of DCM file (in %08x)\n",
    "Dynamic Parse encountered an invalid element length during load of DCM file (in %08x)\n",
};

std::uint16_t Swap16(std::uint16_t v) { return static_cast<std::uint16_t>(v << 8 | v >> 8); }

bool IsCapital(std::uint8_t c) { return c >= 'A' && c <= 'Z'; }

// The transfer syntax text of a (0002,0010) value: up to its first NUL, at most 64
// characters, one trailing space removed.
std::string TransferSyntaxText(const VR& vr) {
  std::string_view text = vr.text().substr(0, 64);
  text = text.substr(0, text.find('\0'));
  if (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

bool IsTransferSyntaxTag(const VR& vr) { return vr.Group == 0x0002 && vr.Element == 0x0010; }

}  // namespace

namespace {

// Where the stream stands: its layout code and whether the first data-set element is
// still to show if it carries VR letters.
struct Layout {
  std::uint32_t code;
  bool detect = true;
  bool Explicit() const { return code != kImplicitLittleEndianCode; }
};

// The first data-set element decides once whether the stream really is explicit: VR
// letters are two capitals; anything else is the start of an implicit length, and a
// big-endian stream stays explicit. Reads the VR letters or the length accordingly;
// false when the header is cut.
bool DetectLayout(Buffer& in, Layout& layout, std::uint16_t& type, std::uint32_t& length,
                  bool& have_length) {
  layout.detect = false;
  std::uint8_t b[2];
  in.Read(b, 2);
  const bool letters = b[1] > 10 && IsCapital(b[0]) && IsCapital(b[1]);
  if (letters && layout.code == kImplicitLittleEndianCode) layout.code = kExplicitLittleEndianCode;
  if (!letters && layout.code != kExplicitBigEndianCode) {
    layout.code = kImplicitLittleEndianCode;
    std::uint8_t c[2];
    in.Read(c, 2);
    length = static_cast<std::uint32_t>(b[0] | b[1] << 8 | c[0] << 16 | c[1] << 24);
    have_length = true;
    return true;
  }
  type = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  have_length = true;
  return codec::ReadExplicitLength(in, type, length);
}

// The VR (explicit layouts) and the length after a tag; false when the header is cut.
bool ReadHeader(Buffer& in, std::uint16_t group, Layout& layout, std::uint16_t& type,
                std::uint32_t& length) {
  bool have_length = false;
  if (layout.detect && group > 2 && !DetectLayout(in, layout, type, length, have_length))
    return false;
  if (have_length) return true;
  if (layout.Explicit()) return codec::ReadExplicitHeader(in, type, length);
  in.ReadUInt32(length);
  return true;
}

}  // namespace

bool PDU_Service::Dynamic_Parse(Buffer& in, DICOMObject* object, std::uint32_t code) {
  if (!object) return false;
  codec::DepthGuard depth(codec_depth_);
  if (!depth.ok()) return false;
  in.SetIncomingByteOrder(ByteOrderOfCode(code));
  Layout layout{code};
  std::optional<std::string> transfer_syntax;
  codec::ParseState state;
  while (in.GetIncomingCount() != 0) {
    if (in.GetIncomingCount() < 8) return codec::CutHeader(in) != Step::kFail;
    std::uint16_t group, element;
    in.ReadUInt16(group);
    if (!state.CheckGroup(group, kDynamicTexts)) return false;
    // The data set begins: switch to the transfer syntax the meta group named.
    if (group > 2 && transfer_syntax) {
      const TransferSyntaxEntry* entry = FindTransferSyntax(*transfer_syntax);
      if (!entry) {
        DicomError(2, "Unknown transfer syntax in %08x\n",
                   codec::Tag(state.previous_group, state.previous_element));
        return false;
      }
      if (ByteOrderOfCode(entry->Code) != ByteOrderOfCode(layout.code)) {
        group = Swap16(group);
        in.SetIncomingByteOrder(ByteOrderOfCode(entry->Code));
      }
      layout.code = entry->Code;
      transfer_syntax.reset();
    }
    in.ReadUInt16(element);
    if (!state.CheckElement(group, element, kDynamicTexts)) return false;

    Step step;
    if (group == codec::kItemGroup) {
      std::uint32_t length;
      in.ReadUInt32(length);
      step = ItemTag(in, object, element, length, state, NestedParser(layout.code),
                     kDynamicTexts.invalid_length_item);
    } else {
      std::uint16_t type = 0;
      std::uint32_t length = 0;
      if (!ReadHeader(in, group, layout, type, length)) return codec::CutHeader(in) != Step::kFail;
      auto vr = std::make_unique<VR>(group, element, 0, false);
      vr->TypeCode = layout.Explicit() ? type : DictionaryType(group, element);
      const bool remember = IsTransferSyntaxTag(*vr);
      if (length == codec::kUndefinedLength) {
        step = UndefinedElement(in, object, std::move(vr),
                                layout.Explicit() && type == vrtype::UN
                                    ? &PDU_Service::ImplicitLittleEndianNested
                                    : NestedParser(layout.code));
      } else {
        const ElementRules rules = {NestedParser(layout.code), kDynamicTexts.invalid_length_plain,
                                    layout.code == kExplicitBigEndianCode, true};
        step = DefinedElement(in, object, std::move(vr), length, state, rules);
        if (step == Step::kNext && remember)
          if (const VR* pushed = object->GetVR(0x0002, 0x0010))
            transfer_syntax = TransferSyntaxText(*pushed);
      }
    }
    if (step == Step::kFail) return false;
    if (step == Step::kDone) return true;
  }
  if (layout.code == kExplicitBigEndianCode && object->GetVR(0x0002, 0x0010))
    object->SetStringVR(0x0002, 0x0010, kExplicitLittleEndianUID, vrtype::UI, false);
  return true;
}

PDU_Service::ParseFn PDU_Service::NestedParser(std::uint32_t code) {
  return code == kImplicitLittleEndianCode ? &PDU_Service::Implicit_Parse
                                           : &PDU_Service::Explicit_ParseRaw;
}

bool PDU_Service::Dynamic_Encode(DICOMObject* object, Buffer& out, std::uint32_t code) {
  if (!object) return false;
  out.SetOutgoingByteOrder(ByteOrderOfCode(code));
  std::optional<std::string> transfer_syntax;
  codec::GroupLengthPatcher lengths(out);
  while (std::unique_ptr<VR> vr = object->Pop()) {
    if (transfer_syntax && vr->Group > 2) {
      const TransferSyntaxEntry* entry = FindTransferSyntax(*transfer_syntax);
      if (!entry) {
        lengths.Close();
        return false;
      }
      if (entry->Code != code) {
        out.SetOutgoingByteOrder(ByteOrderOfCode(entry->Code));
        code = entry->Code;
      }
      transfer_syntax.reset();
    }
    if (vr->Element == 0) {
      lengths.GroupStarts();
      // Explicit layouts carry the meta group's length only; implicit ones every group's.
      if (code != kImplicitLittleEndianCode && vr->Group != 0x0002) continue;
    }
    if (IsTransferSyntaxTag(*vr)) transfer_syntax = TransferSyntaxText(*vr);
    if (code == kImplicitLittleEndianCode)
      WriteImplicitElement(std::move(vr), out, lengths);
    else
      WriteExplicitElement(std::move(vr), out, lengths);
  }
  lengths.Close();
  return true;
}

}  // namespace tarvo
