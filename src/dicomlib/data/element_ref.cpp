/*
 * Parses an element reference from the front of a text by recursive descent and renders the value
 * it names. Read recognises the form and hands over to ReadPath, ReadIndirect, Search or a direct
 * lookup; the parsing functions return the characters they took, which callers add up to find
 * where the reference ends. A null object is allowed on the way: nothing is found, but characters
 * are still counted. The too_deep flag is shared by all nested reads, and once it is set
 * GetTagValueText throws away the partial result.
 */
#include "dicomlib/data/element_ref.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/hex.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/value_text.h"

namespace tarvo {

namespace {

using value_text::AppendF;
using value_text::Load;

constexpr uint32_t kMaxValue = 255;  // longer values read as "(too long)"
constexpr int kMaxDepth = 128;       // nested paths, searches and image references

// Where a read leaves its side results. items and item may be null when nobody wants them, but
// too_deep is dereferenced without a test and must point to a flag.
struct Places {
  SequenceItems** items;
  DICOMDataObject** item;
  bool* too_deep;  // set when nesting passed kMaxDepth: the whole reference fails
};

// The casts here and below matter: the <cctype> functions are undefined for negative char values,
// which outside text can contain.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool IsAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Trailing blanks go, but never the first character.
void TrimTrailingBlanks(std::string& s) {
  while (s.size() > 1 && s.back() == ' ') s.pop_back();
}

void CopyBytes(const VR& vr, ElementText& out) {
  const std::string_view text = vr.text();
  // Without a NUL, find gives npos and the minimum turns that into the full size.
  out.text.assign(text.substr(0, std::min(text.find('\0'), text.size())));
}

// Every whole value of type T, each formatted and followed by a backslash.
template <typename T, typename Shown>
void AllNumbers(const VR& vr, std::string& s, const char* format, Shown shown) {
  const auto value = vr.bytes();
  // Bytes left over at the end are ignored: a 6-byte value read as 32-bit numbers gives one
  // number.
  for (size_t i = 0; i + sizeof(T) <= value.size(); i += sizeof(T)) {
    AppendF(s, format, shown(Load<T>(value.data() + i)));
    s += '\\';
  }
  if (!s.empty()) s.pop_back();
}

// Plain references: every value.
void RenderAll(const VR& vr, ElementText& out) {
  using namespace vrtype;
  // Set before the length test, so a value that is too long still counts as found.
  out.found = true;
  if (vr.Length > kMaxValue) {
    out.text = "(too long)";
    return;
  }
  std::string& s = out.text;
  // The dictionary's type for the tag decides how the bytes are read, not the element's own
  // TypeCode.
  switch (GlobalDictionary.GetTypeCode(vr.Group, vr.Element)) {
    case UL:
      AllNumbers<uint32_t>(vr, s, "%u", [](uint32_t v) { return v; });
      break;
    case US:
      AllNumbers<uint16_t>(vr, s, "%u", [](uint16_t v) { return unsigned{v}; });
      break;
    case SL:
      AllNumbers<int32_t>(vr, s, "%d", [](int32_t v) { return v; });
      break;
    case SS:
    case OW:
      AllNumbers<int16_t>(vr, s, "%d", [](int16_t v) { return int{v}; });
      break;
    case FL:
    case OF:
      AllNumbers<float>(vr, s, "%f", [](float v) { return double{v}; });
      break;
    case FD:
      AllNumbers<double>(vr, s, "%f", [](double v) { return v; });
      break;
    default:
      CopyBytes(vr, out);
  }
  TrimTrailingBlanks(s);
}

// Deep and path references: the first value of an integer, else the bytes.
void RenderFirst(const VR& vr, ElementText& out) {
  using namespace vrtype;
  out.found = true;
  if (vr.Length > kMaxValue) {
    out.text = "(too long)";
    return;
  }
  const auto value = vr.bytes();
  // A value too short for its number leaves the text empty although found is true. Types without a
  // case here, floating-point ones included, are copied as bytes.
  switch (GlobalDictionary.GetTypeCode(vr.Group, vr.Element)) {
    case UL:
      if (value.size() >= 4) AppendF(out.text, "%u", Load<uint32_t>(value.data()));
      break;
    case US:
      if (value.size() >= 2) AppendF(out.text, "%u", unsigned{Load<uint16_t>(value.data())});
      break;
    case SL:
      if (value.size() >= 4) AppendF(out.text, "%d", Load<int32_t>(value.data()));
      break;
    case SS:
      if (value.size() >= 2) AppendF(out.text, "%d", int{Load<int16_t>(value.data())});
      break;
    default:
      CopyBytes(vr, out);
  }
  TrimTrailingBlanks(out.text);
}

void NameSequence(VR& vr, ElementText& out, const Places& places) {
  out.text = "(sequence)";
  out.found = true;
  // The pointer is borrowed: the element keeps ownership, so it is good only while the element
  // keeps its items.
  if (places.items) *places.items = vr.SQObjectArray.get();
}

// Reads a tag or keyword at `ref`; the characters it takes, 0 when there is none.
size_t ReadTag(std::string_view ref, Tag& tag) {
  // The numeric form is tried before keywords because a tag such as FFFE,E000 also begins with a
  // letter. Four digits, the comma and four digits make 9 characters; a text that ends sooner,
  // such as 0010,20, is taken whole.
  if (ref.size() > 4 && IsHex(ref[0]) && ref[4] == ',') {
    tag.group = static_cast<uint16_t>(HexToInt(ref, 4));
    tag.element = static_cast<uint16_t>(HexToInt(ref.substr(5), 4));
    return std::min<size_t>(9, ref.size());
  }
  if (ref.empty() || !IsAlpha(ref[0])) return 0;
  size_t n = 1;
  while (n < ref.size() && IsAlnum(ref[n])) ++n;
  // The whole run of letters and digits must be a keyword; a shorter keyword at its front does not
  // match.
  const _RTCElement* entry = GlobalDictionary.FindByName(ref.substr(0, n));
  if (!entry) return 0;
  tag = {entry->Group, entry->Element};
  return n;
}

size_t Read(DICOMObject* object, std::string_view ref, ElementText& out, const Places& places,
            int depth);

// The first element with the tag in tag order, items searched depth first.
void Search(DICOMObject& object, Tag tag, ElementText& out, int depth) {
  if (depth > kMaxDepth) return;  // items nest no deeper than the decoders allow
  for (VR& vr : object) {
    // A sequence is entered but not matched itself, even when it carries the wanted tag.
    if (vr.SQObjectArray) {
      for (DICOMDataObject* item : *vr.SQObjectArray) {
        Search(*item, tag, out, depth + 1);
        // An empty match does not stop the search, so a later element with text can still win.
        if (!out.text.empty()) return;
      }
    } else if (vr.Group == tag.group && vr.Element == tag.element) {
      RenderFirst(vr, out);
      if (!out.text.empty()) return;
    }
  }
}

// Characters of the rest of a reference read where nothing can be found.
size_t Skip(DICOMObject* object, std::string_view ref, const Places& places, int depth) {
  // The text goes to a scratch value and no places are passed on, so just the character count and
  // a possible too_deep survive.
  ElementText scratch;
  Places none{nullptr, nullptr, places.too_deep};
  return Read(object, ref, scratch, none, depth + 1);
}

size_t ReadPath(DICOMObject* object, std::string_view ref, size_t at, Tag tag, ElementText& out,
                const Places& places, int depth) {
  // A missing index, or a dot without digits, means item 0.
  uint32_t index = 0;
  if (at < ref.size() && ref[at] == '.') {
    ++at;
    while (at < ref.size() && std::isdigit(static_cast<unsigned char>(ref[at]))) {
      index = index * 10 + static_cast<uint32_t>(ref[at++] - '0');
    }
  }
  const std::string_view rest = ref.substr(at);
  // Only '/' or '*' carries a path on; any other character belongs to the text behind the
  // reference.
  const bool ends_here = rest.empty() || (rest[0] != '/' && rest[0] != '*');
  VR* vr = object ? object->GetVR(tag) : nullptr;
  if (!vr) return at + (ends_here ? 0 : Skip(object, rest, places, depth));
  // A plain element ends the path even if more follows; the rest is neither read nor counted.
  if (!vr->SQObjectArray) {
    RenderFirst(*vr, out);
    return at;
  }
  if (ends_here) {
    NameSequence(*vr, out, places);
    return at;
  }
  // Items count from 0, so index 2 in a sequence of two is already outside; the rest is then read
  // just for its length.
  if (index >= vr->SQObjectArray->size()) return at + Skip(object, rest, places, depth);
  DICOMDataObject* item = (*vr->SQObjectArray)[index];
  // Set before the inner read, so a deeper step of the path overwrites it and the last item
  // entered remains.
  if (places.item) *places.item = item;
  return at + Read(item, rest, out, places, depth + 1);
}

size_t ReadIndirect(DICOMObject* object, std::string_view ref, ElementText& out,
                    const Places& places, int depth) {
  ElementText patient, inner;
  Places none{nullptr, nullptr, places.too_deep};
  Read(object, "0010,0020", patient, none, depth + 1);
  // The 1 stands for the opening parenthesis. The closing one is taken if present but not
  // required.
  size_t at = 1 + Read(object, ref.substr(1), inner, none, depth + 1);
  if (at < ref.size() && ref[at] == ')') ++at;
  if (*places.too_deep) return at;
  // The key is patient ID, colon, inner text: "P1" and "1.2.3" give "P1:1.2.3". When no image
  // comes back, the outer reference is read with a null object, which still counts its characters.
  std::unique_ptr<DICOMDataObject> image = LoadImageByReference(patient.text + ":" + inner.text);
  // The image goes when this returns: its sequences and items are not handed out.
  return at + Read(image.get(), ref.substr(at), out, none, depth + 1);
}

size_t Read(DICOMObject* object, std::string_view ref, ElementText& out, const Places& places,
            int depth) {
  // Testing the flag as well makes every read started after the limit was hit return at once.
  if (depth > kMaxDepth || *places.too_deep) {
    *places.too_deep = true;
    return 0;
  }
  if (!ref.empty() && ref[0] == '(') return ReadIndirect(object, ref, out, places, depth);
  size_t at = 0;
  bool path = false, deep = false;
  if (at < ref.size() && ref[at] == '/') path = true, ++at;
  if (at < ref.size() && ref[at] == '*') deep = true, path = false, ++at;
  Tag tag;
  const size_t taken = ReadTag(ref.substr(at), tag);
  if (taken == 0) return at;
  at += taken;
  if (path) return ReadPath(object, ref, at, tag, out, places, depth);
  if (!object) return at;
  if (deep) {
    Search(*object, tag, out, depth);
    return at;
  }
  VR* vr = object->GetVR(tag);
  if (!vr) return at;
  if (vr->SQObjectArray) {
    NameSequence(*vr, out, places);
  } else {
    RenderAll(*vr, out);
  }
  return at;
}

}  // namespace

size_t GetTagValueText(DICOMObject* object, std::string_view reference, ElementText& out,
                       SequenceItems** items, DICOMDataObject** item) {
  out = ElementText{};
  if (items) *items = nullptr;
  if (item) *item = nullptr;
  bool too_deep = false;
  const size_t read = Read(object, reference, out, Places{items, item, &too_deep}, 0);
  // Results written before the limit was hit are withdrawn, so the caller sees either a full
  // answer or none.
  if (!too_deep) return read;
  out = ElementText{};
  if (items) *items = nullptr;
  if (item) *item = nullptr;
  return 0;
}

}  // namespace tarvo
