// Listing and serialization of objects: listitems gives four parallel lists of the elements,
// serialize writes an object or an array as a Lua table constructor or as JSON. Both take the
// elements out in tag order and always put them back, also when a nested serialize raises.
#include <cstdio>
#include <cstring>

#include "dicomlib/data/dictionary.h"
#include "lua/internal.h"

namespace tarvo::lua {
namespace {

constexpr std::size_t kSerializeLimit = 4'500'000;
constexpr std::size_t kLongValue = 500'000;
constexpr const char* kTruncated = " --[[truncated]] ";

// Takes every element out of an object in tag order and pushes them back when it goes.
class PoppedElements {
 public:
  explicit PoppedElements(DICOMObject& object) : object_(object) {
    while (std::unique_ptr<VR> vr = object_.Pop()) elements_.push_back(std::move(vr));
  }
  ~PoppedElements() {
    for (auto& vr : elements_) {
      if (vr) object_.Push(std::move(vr));
    }
  }
  PoppedElements(const PoppedElements&) = delete;
  PoppedElements& operator=(const PoppedElements&) = delete;
  std::vector<std::unique_ptr<VR>>& elements() { return elements_; }

 private:
  DICOMObject& object_;
  std::vector<std::unique_ptr<VR>> elements_;
};

}  // namespace

int ListItems(lua_State* L) {
  DICOMObject* object = ObjectAt(L, 1);
  if (!object) return 0;
  std::string names, vrs, groups, elements;
  {
    PoppedElements popped(*object);
    bool first = true;
    for (const auto& vr : popped.elements()) {
      if (!first) {
        names += '|';
        vrs += '|';
        groups += '|';
        elements += '|';
      }
      first = false;
      const _RTCElement* entry = GlobalDictionary.Find(vr->Group, vr->Element);
      if (entry) {
        if (entry->Description) names += entry->Description;
        if (entry->TypeCode) {
          vrs += static_cast<char>(entry->TypeCode >> 8);
          vrs += static_cast<char>(entry->TypeCode & 0xFF);
        }
      }
      groups += std::to_string(vr->Group);
      elements += std::to_string(vr->Element);
    }
  }
  pushtext(L, names);
  pushtext(L, vrs);
  pushtext(L, groups);
  pushtext(L, elements);
  return 4;
}

namespace {

struct Writer {
  bool json = false;
  std::string out;
  bool truncated = false;
  char open() const { return json ? '[' : '{'; }
  char close() const { return json ? ']' : '}'; }
  char assign() const { return json ? ':' : '='; }
};

void EscapeInto(Writer& w, std::string_view value) {
  w.out += '"';
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
      case '"':
        w.out += '\\';
        w.out += c;
        continue;
      case '/':
        if (w.json) w.out += '\\';
        w.out += c;
        continue;
      case '\b':
        w.out += "\\b";
        continue;
      case '\t':
        w.out += "\\t";
        continue;
      case '\n':
        w.out += "\\n";
        continue;
      case '\f':
        w.out += "\\f";
        continue;
      case '\r':
        w.out += "\\r";
        continue;
      default:
        break;
    }
    if (u < 0x20 || u == 0x7F) {
      char escape[8];
      if (w.json) {
        std::snprintf(escape, sizeof escape, "\\u%04x", u);
      } else {
        std::snprintf(escape, sizeof escape, "\\%03d", u);
      }
      w.out += escape;
    } else {
      w.out += c;
    }
  }
  w.out += '"';
}

void Number(Writer& w, double value, bool integer) {
  char text[512];
  if (integer) {
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  } else {
    std::snprintf(text, sizeof text, "%f", value);
  }
  w.out += text;
}

// A value of `count` numbers (or one when `single`).
void Numbers(Writer& w, const VR& vr, int size, std::size_t max, bool single) {
  const auto* p = static_cast<const unsigned char*>(vr.Data);
  auto at = [&](std::size_t i, double& value, bool& integer) {
    const unsigned char* q = p + i * static_cast<std::size_t>(size);
    integer = true;
    const std::uint16_t type = DictionaryVR(vr.Group, vr.Element);
    if (type == vrtype::FD) {
      std::memcpy(&value, q, 8);
      integer = false;
    } else if (type == vrtype::FL) {
      float f;
      std::memcpy(&f, q, 4);
      value = f;
      integer = false;
    } else if (size == 4) {
      std::int32_t v;  // UL as well: written as a signed 32-bit number
      std::memcpy(&v, q, 4);
      value = v;
    } else if (type == vrtype::SS) {
      std::int16_t v;
      std::memcpy(&v, q, 2);
      value = v;
    } else {
      std::uint16_t v;
      std::memcpy(&v, q, 2);
      value = v;
    }
  };
  double value = 0;
  bool integer = true;
  if (single) {
    at(0, value, integer);
    Number(w, value, integer);
    return;
  }
  const std::size_t count = vr.Length / static_cast<std::size_t>(size);
  const std::size_t n = std::min(count, max);
  w.out += w.open();
  for (std::size_t i = 0; i < n; ++i) {
    at(i, value, integer);
    Number(w, value, integer);
    if (i + 1 < n) w.out += ',';
  }
  if (!w.json && count >= max) w.out += kTruncated;
  w.out += w.close();
}

void SerializeObject(lua_State* L, Writer& w, Box& parent, DICOMObject& object, int& unknown);

// Calls the global serialize (a script may replace it) on a view of the items.
bool SerializeSequence(lua_State* L, Writer& w, Box& parent, SequenceItems* items) {
  StackGuard guard(L);
  getglobal(L, "serialize");
  PushSequenceView(L, parent, items);
  pushboolean(L, w.json);
  call(L, 2, 1);
  std::string_view result;
  if (type(L, -1) == LUA_TSTRING && text(L, -1, result) && result.size() < kLongValue) {
    w.out += result;
    return true;
  }
  w.out += "nil";
  if (!w.json) w.out += "--[[long SQ not serialized]]";
  return true;
}

void SerializeObject(lua_State* L, Writer& w, Box& parent, DICOMObject& object, int& unknown) {
  w.out += '{';
  bool any = false;
  PoppedElements popped(object);
  for (const auto& element : popped.elements()) {
    const VR& vr = *element;
    if (vr.Element == 0) continue;
    const _RTCElement* entry = GlobalDictionary.Find(vr.Group, vr.Element);
    if (!entry || !entry->TypeCode) {
      ++unknown;
      continue;
    }
    if (!entry->Description || !*entry->Description) continue;
    if (w.out.size() >= kSerializeLimit) {
      w.truncated = true;
      break;
    }
    const std::uint16_t type = entry->TypeCode;
    if (type == vrtype::SQ && (!vr.SQObjectArray || vr.SQObjectArray->Count == 0)) continue;
    if ((type == vrtype::OF || type == vrtype::OW) && w.json) continue;
    if (w.json) w.out += '"';
    w.out += entry->Description;
    if (w.json) w.out += '"';
    w.out += w.assign();
    const std::uint32_t length = vr.Data ? vr.Length : 0;
    if (type == vrtype::UL || type == vrtype::SL) {
      if (length == 4) {
        Numbers(w, vr, 4, 38461, true);
      } else if (length > 4) {
        Numbers(w, vr, 4, 38461, false);
      } else {
        EscapeInto(w, vr.text());
      }
    } else if (type == vrtype::US || type == vrtype::SS) {
      if (length == 2) {
        Numbers(w, vr, 2, 83333, true);
      } else if (length > 2) {
        Numbers(w, vr, 2, 83333, false);
      } else {
        EscapeInto(w, vr.text());
      }
    } else if (type == vrtype::FD || type == vrtype::FL) {
      const int size = type == vrtype::FD ? 8 : 4;
      if (length == static_cast<std::uint32_t>(size)) {
        Numbers(w, vr, size, 0, true);
      } else if (length > static_cast<std::uint32_t>(size)) {
        Numbers(w, vr, size, type == vrtype::FD ? 12500 : 25000, false);
      } else {
        EscapeInto(w, vr.text());
      }
    } else if (type == vrtype::OF || type == vrtype::OW) {
      w.out += type == vrtype::OF ? "nil --[[OF not serialized]]" : "nil --[[OW not serialized]]";
    } else if (type == vrtype::SQ) {
      SerializeSequence(L, w, parent, vr.SQObjectArray.get());
    } else {
      std::string_view value = vr.text();
      if (value.empty()) {
        w.out += "\"\"";
      } else {
        if (type == vrtype::UI && value.back() == '\0') value.remove_suffix(1);
        if ((type == vrtype::LO || type == vrtype::CS || type == vrtype::SH || type == vrtype::TM ||
             type == vrtype::DA || type == vrtype::PN || type == vrtype::LT) &&
            !value.empty() && value.back() == ' ')
          value.remove_suffix(1);
        if (value.size() > kLongValue) {
          value = value.substr(0, kLongValue);
          if (!w.json) w.out += kTruncated;
        }
        EscapeInto(w, value);
      }
    }
    w.out += ',';
    any = true;
  }
  if (any) w.out.pop_back();
  w.out += '}';
}

}  // namespace

int Serialize(lua_State* L) {
  Box* box = ToBox(L, 1);
  if (!box || (!box->ddo && !box->addo)) return 0;
  Writer w;
  if (isboolean(L, 2)) w.json = toboolean(L, 2);
  int unknown = 0;
  if (box->addo && !box->ddo) {
    w.out += w.open();
    bool any = false;
    for (std::uint32_t i = 0; i < box->addo->Count; ++i) {
      SerializeObject(L, w, *box, *box->addo->Get(i), unknown);
      w.out += ',';
      any = true;
    }
    if (any) w.out.pop_back();
    w.out += w.close();
  } else {
    SerializeObject(L, w, *box, *box->ddo, unknown);
  }
  if (!w.json) {
    if (w.truncated) w.out += kTruncated;
    if (unknown > 0) w.out += " --[[skipped " + std::to_string(unknown) + " UN elements]] ";
  }
  pushtext(L, w.out);
  return 1;
}

void RegisterListingFunctions(lua_State* L) {
  Register(L, "listitems", &ListItems);
  Register(L, "serialize", &Serialize);
}

}  // namespace tarvo::lua
