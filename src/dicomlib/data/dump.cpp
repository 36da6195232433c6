/*
 * Renders an object as one text line per element, with the elements of sequence items indented
 * below their sequence. DumpDICOMObject walks the elements, DumpVR builds each line with the type
 * and name from GlobalDictionary, and FormatVRValue turns the value bytes into short text.
 * Finished text goes through Emit to the caller's string or, when that is null, to the debug log.
 * In the second case Silent ends the work early unless the debug level is above 0.
 */
#include "dicomlib/data/dump.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/value_text.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

namespace {

using value_text::AppendF;
using value_text::Load;

constexpr size_t kMaxText = 256;     // characters of a text value shown
constexpr size_t kMaxUnits = 11;     // numbers of a numeric value shown
constexpr size_t kMaxDoubles = 6;    // FD values shown
constexpr size_t kMaxRawBytes = 16;  // bytes of an untyped binary value shown

// Text up to its first NUL, at most kMaxText bytes, with \ \n \r \f escaped.
std::string Escaped(std::span<const std::byte> value) {
  std::string s;
  // The limit counts value bytes, so escaping can make the result up to twice as long.
  for (size_t i = 0; i < value.size() && i < kMaxText; ++i) {
    const char c = static_cast<char>(value[i]);
    if (c == '\0') break;
    switch (c) {
      case '\\':
        s += "\\\\";
        break;
      case '\n':
        s += "\\n";
        break;
      case '\r':
        s += "\\r";
        break;
      case '\f':
        s += "\\f";
        break;
      default:
        s += c;
    }
  }
  return s;
}

// Appends up to `max` whole values of type T, each through `format`.
template <typename T, typename Shown>
void Numbers(std::string& s, std::span<const std::byte> value, size_t max, const char* format,
             Shown shown) {
  // A trailing partial value is left out: 5 bytes read as uint16_t show two numbers. `shown`
  // converts each value to the type that `format` expects among variable arguments.
  for (size_t i = 0; i < max && (i + 1) * sizeof(T) <= value.size(); ++i) {
    AppendF(s, format, shown(Load<T>(value.data() + i * sizeof(T))));
  }
}

bool IsTextType(uint16_t type) {
  using namespace vrtype;
  for (uint16_t t : {AE, AS, CS, DA, DS, DT, IS, LO, LT, PN, SH, ST, TM, UI}) {
    if (t == type) return true;
  }
  return false;
}

std::string Untyped(std::span<const std::byte> value) {
  std::string s;
  // Lengths 2 and 4 are shown as numbers before the text test, even when the bytes are letters: a
  // 16-bit value of 16 gives "(16|10)".
  if (value.size() == 2) {
    const uint16_t v = Load<uint16_t>(value.data());
    AppendF(s, "(%d|%x)", v, v);
    return s;
  }
  if (value.size() == 4) {
    const uint32_t v = Load<uint32_t>(value.data());
    AppendF(s, "[%d|%x]", static_cast<int>(v), v);
    return s;
  }
  // Only the first 16 bytes decide between text and hex. Text is then shown up to kMaxText bytes,
  // whereas the hex form stops at these 16, with 0x41 shown as "41(A)".
  const size_t probe = std::min(value.size(), kMaxRawBytes);
  const bool printable = std::all_of(value.begin(), value.begin() + probe, [](std::byte b) {
    const auto c = static_cast<unsigned char>(b);
    return c == 0 || (c >= 32 && c <= 125);
  });
  if (printable) return "\"" + Escaped(value) + "\"";
  for (size_t i = 0; i < probe; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 32 && c <= 125) {
      AppendF(s, "%2.2x(%c) ", c, c);
    } else {
      AppendF(s, "%2.2x ", c);
    }
  }
  return s;
}

void Emit(std::string* out, const std::string& text) {
  if (out) {
    *out += text;
  } else {
    // The text passes as an argument, not as the format, so a '%' inside a value is printed as it
    // is.
    DataLogPrintf(DataLogSink::kDebug, "%s", text.c_str());
  }
}

bool Silent(const std::string* out) { return out == nullptr && DataDebugLevel() <= 0; }

}  // namespace

std::string FormatVRValue(std::span<const std::byte> value, uint16_t type) {
  using namespace vrtype;
  if (value.empty()) return type == SQ ? "Sequence Item" : "(empty)";
  if (IsTextType(type)) return "\"" + Escaped(value) + "\" ";
  std::string s;
  switch (type) {
    case AT:
      // Each tag is two 16-bit halves, group first; leftover bytes after the last whole four are
      // ignored.
      for (size_t i = 0; i + 4 <= value.size(); i += 4) {
        AppendF(s, "(%4.4x, %4.4x) ", Load<uint16_t>(value.data() + i),
                Load<uint16_t>(value.data() + i + 2));
      }
      return s;
    case OB:
      for (size_t i = 0; i < value.size() && i < kMaxUnits; ++i) {
        AppendF(s, "%2.2x ", static_cast<unsigned>(value[i]));
      }
      return s;
    case OW:
      Numbers<uint16_t>(s, value, kMaxUnits, "%4.4x ", [](uint16_t v) { return v; });
      return s;
    case UL:
      Numbers<uint32_t>(s, value, kMaxUnits, "%u ", [](uint32_t v) { return v; });
      return s;
    case US:
      Numbers<uint16_t>(s, value, kMaxUnits, "%u ", [](uint16_t v) { return unsigned{v}; });
      return s;
    case SL:
      Numbers<int32_t>(s, value, kMaxUnits, "%d ", [](int32_t v) { return v; });
      return s;
    case SS:
      Numbers<int16_t>(s, value, kMaxUnits, "%d ", [](int16_t v) { return int{v}; });
      return s;
    case FL:
    case OF:
      Numbers<float>(s, value, kMaxUnits, "%f ", [](float v) { return double{v}; });
      return s;
    case FD:
      Numbers<double>(s, value, kMaxDoubles, "%f ", [](double v) { return v; });
      return s;
    case UN:
    case 0:
      return Untyped(value);
    default:
      return s;
  }
}

int DumpVR(const VR& vr, std::string* out, int level) {
  if (Silent(out) || vr.Element == 0) return 1;
  // Clamped because a negative level cast to size_t would ask for a huge string.
  const std::string indent(static_cast<size_t>(std::max(level, 0)), '>');
  const _RTCElement* entry = GlobalDictionary.Find(vr.Group, vr.Element);
  // The dictionary's type is used here, not vr.TypeCode; an unknown tag gets 0 and so the untyped
  // form.
  const uint16_t type = entry ? entry->TypeCode : 0;
  const std::string value =
      FormatVRValue(vr.Data ? vr.bytes() : std::span<const std::byte>(), type);
  std::string line = indent;
  AppendF(line, "%4.4x,%4.4x ", vr.Group, vr.Element);
  if (entry && type != 0) {
    AppendF(line, "%6u %c%c ", vr.Length, static_cast<char>(type >> 8),
            static_cast<char>(type & 0xFF));
  } else if (out) {
    // Printed as signed into a string, so a length of 0xFFFFFFFF reads -1 there and 4294967295 in
    // the log.
    AppendF(line, "%6d UN ", static_cast<int>(vr.Length));
  } else {
    AppendF(line, "%6u UN ", vr.Length);
  }
  std::string name(entry && entry->Description ? entry->Description : "");
  // Pads a shorter name and cuts a longer one to 20 characters.
  name.resize(20, ' ');
  line += name + "   " + value + "\n";
  Emit(out, line);
  return 1;
}

int DumpDICOMObject(const DICOMObject& object, std::string* out, int level) {
  if (Silent(out)) return 1;
  for (const VR& vr : object) {
    DumpVR(vr, out, level);
    if (!vr.SQObjectArray) continue;
    const SequenceItems& items = *vr.SQObjectArray;
    for (uint32_t i = 0; i < items.size(); ++i) {
      if (i > 0) {
        // Parts one item from the next: items of a sequence at level 0 are divided by "-", and
        // their elements start with ">".
        Emit(out,
             (level < 0 ? std::string() : std::string(static_cast<size_t>(level) + 1, '-')) + "\n");
      }
      DumpDICOMObject(*items[i], out, level + 1);
    }
  }
  return 1;
}

int DumpDICOMObject(const DICOMObject& object, std::FILE* file, int level) {
  // The cast selects the string overload; with a null string the text goes to the debug log.
  if (!file) return DumpDICOMObject(object, static_cast<std::string*>(nullptr), level);
  std::string text;
  DumpDICOMObject(object, &text, level);
  std::fwrite(text.data(), 1, text.size(), file);
  return 1;
}

}  // namespace tarvo
