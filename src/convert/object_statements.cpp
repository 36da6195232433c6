// Statements on the object: set, setifempty, delete, UIDs, the patient-ID fix, compression,
// storage, test mode, virtual servers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/recompress.h"
#include "convert/live_values.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "convert/statements.h"
#include "convert/upcalls.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/log.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

// What "set" and "setifempty" name.
struct Target {
  // Zero or more makes this a slot target: StoredForm, Assign and DeleteTarget test it before they
  // look at the tag fields, which then stay 0.
  int slot = -1;  // 0, 1, 2 for x, y, z
  std::uint16_t group = 0, element = 0;
  bool has_item = false;
  // Counted from 0. Assign has no special case for 9999: an index at or beyond the item count
  // appends.
  std::uint32_t item = 0;  // 9999: append a new item
  bool has_inner = false;
  std::uint16_t inner_group = 0, inner_element = 0;
};

// The length test comes first so that t[i] and t[i + 4] are in range. "0010,0020" at `i` passes:
// nine characters, a hex digit first, the comma fifth.
bool IsTagAt(std::string_view t, std::size_t i) {
  return t.size() >= i + 9 && IsHexDigit(t[i]) && t[i + 4] == ',';
}

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A tag (gggg,eeee) or a dictionary keyword at `i`; false when neither (or an unknown keyword).
bool ReadElement(std::string_view t, std::size_t& i, std::uint16_t& group, std::uint16_t& element,
                 bool allow_keyword) {
  if (IsTagAt(t, i)) {
    // "0010,0020" gives group 0x0010 and element 0x0020, and `i` moves on by 4 + 1 + 4 characters.
    group = static_cast<std::uint16_t>(HexToInt(t.substr(i), 4));
    element = static_cast<std::uint16_t>(HexToInt(t.substr(i + 5), 4));
    i += 9;
    return true;
  }
  // A keyword has to begin with a letter; digits may follow. SetIfEmptyStatement passes false here
  // and so takes tags only.
  if (!allow_keyword || i >= t.size() || !IsLetter(t[i])) return false;
  const std::size_t start = i;
  while (i < t.size() && (IsLetter(t[i]) || IsDigit(t[i]))) ++i;
  const _RTCElement* entry = GlobalDictionary.FindByName(t.substr(start, i - start));
  // `i` is already past the word at this point, so a caller must not go on parsing from it after a
  // false.
  if (!entry) return false;
  group = entry->Group;
  element = entry->Element;
  return true;
}

// The target of "set" at the start of `t`; `i` moves past it.
bool ReadTarget(std::string_view t, std::size_t& i, Target& target) {
  // The blank after the letter tells a slot from a keyword that merely begins with x, y or z. `i`
  // stops before that blank because ReadQuotedValue expects it in front of "to" or "if".
  if (t.size() > 1 && t[1] == ' ') {
    const char c = text::LowerAscii(t[0]);
    if (c == 'x' || c == 'y' || c == 'z') {
      target.slot = c - 'x';
      i = 1;
      return true;
    }
  }
  if (!ReadElement(t, i, target.group, target.element, true)) return false;
  // "0008,1140.1/0008,1155" names element 0008,1155 in the second item of sequence 0008,1140.
  // Without the ".1" Assign uses item 0.
  if (i < t.size() && t[i] == '.') {
    target.has_item = true;
    ++i;
    if (i < t.size() && t[i] == '*') {
      target.item = 9999;
      ++i;
    } else {
      // The bound in the loop keeps the number from overflowing: at 99999 one more digit is taken,
      // so 999999 is the largest result. No digits at all give item 0.
      std::uint32_t n = 0;
      while (i < t.size() && IsDigit(t[i]) && n < 100000) n = n * 10 + (t[i++] - '0');
      target.item = n;
    }
  }
  if (i < t.size() && t[i] == '/') {
    ++i;
    if (!ReadElement(t, i, target.inner_group, target.inner_element, true)) return false;
    target.has_inner = true;
  }
  return true;
}

std::uint16_t DictionaryType(std::uint16_t group, std::uint16_t element) {
  return GlobalDictionary.GetTypeCode(group, element);
}

// Changes data and length only, so an element that exists keeps its type code. An empty value
// leaves the element in place with length 0, and the copy is skipped because there may be no
// buffer.
void SetValue(VR& vr, std::string_view bytes) {
  vr.ReAlloc(static_cast<std::uint32_t>(bytes.size()));
  vr.Length = static_cast<std::uint32_t>(bytes.size());
  if (!bytes.empty() && vr.Data) std::memcpy(vr.Data, bytes.data(), bytes.size());
}

std::unique_ptr<VR> NewElement(std::uint16_t group, std::uint16_t element, std::string_view bytes) {
  return VR::Copy(group, element, std::as_bytes(std::span(bytes.data(), bytes.size())),
                  DictionaryType(group, element));
}

// The value as the target's dictionary type stores it: US and UL as binary numbers, odd texts
// padded (a zero byte for UI, else a blank). Slots keep text.
std::string StoredForm(const Target& target, std::string value) {
  // Slots are handled before the dictionary is asked, since they have no tag to look up.
  if (target.slot >= 0) {
    if (value.size() % 2) value.push_back(' ');
    return value;
  }
  const std::uint16_t type = DictionaryType(target.group, target.element);
  // The low byte goes first: "258" is stored as the bytes 02 01. Text that does not start with a
  // number counts as 0.
  if (type == vrtype::US) {
    const auto n = static_cast<std::uint16_t>(std::atoi(value.c_str()));
    return std::string{static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)};
  }
  if (type == vrtype::UL) {
    const auto n = static_cast<std::uint32_t>(std::atol(value.c_str()));
    // Also low byte first: "65538" becomes 02 00 01 00. The result can hold zero bytes, so it must
    // travel with its length and not as a C string.
    std::string out(4, '\0');
    for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<char>(n >> (8 * k));
    return out;
  }
  if (value.size() % 2) {
    // With an inner element the first lookup saw the type of the outer one, so the inner type is
    // asked as well. The UID "1.2" gets a zero byte and becomes four bytes long.
    const bool ui = type == vrtype::UI ||
                    (target.has_inner &&
                     DictionaryType(target.inner_group, target.inner_element) == vrtype::UI);
    value.push_back(ui ? '\0' : ' ');
  }
  return value;
}

void Log(RunContext& ctx, LogSink& sink, std::string_view what, std::string_view statement) {
  if (ctx.LogExecutes())
    LogRun(ctx, sink, " " + std::string(what) + ": " + std::string(statement) + "\n");
}

// Assigns the stored form `bytes` to the target; false when nothing could be assigned.
bool Assign(RunContext& ctx, const Target& target, std::string_view bytes) {
  // The slots belong to the association. Without one nothing is assigned, and the false keeps the
  // callers from logging the statement as executed.
  if (target.slot >= 0) {
    if (!ctx.association) return false;
    ctx.association->ScriptVar(static_cast<std::size_t>(target.slot)) = std::string(bytes);
    return true;
  }
  DICOMDataObject* object = ctx.Object();
  if (!object) return false;
  VR* vr = object->GetVR(target.group, target.element);
  if (!target.has_inner) {
    if (vr) {
      SetValue(*vr, bytes);
      return true;
    }
    // A sequence holds items and not text, so `bytes` is not used here: the object gets a sequence
    // without items.
    if (DictionaryType(target.group, target.element) == vrtype::SQ) {
      auto sequence = std::make_unique<VR>(target.group, target.element, 0, false);
      sequence->TypeCode = vrtype::SQ;
      sequence->SQObjectArray = std::make_unique<SequenceItems>();
      object->Push(std::move(sequence));
      if (ctx.LogExecutes()) {
        char line[64];
        std::snprintf(line, sizeof line, " created sequence: %04x,%04x\n", target.group,
                      target.element);
        LogRun(ctx, DebugSink, line);
      }
      return true;
    }
    object->Push(NewElement(target.group, target.element, bytes));
    return true;
  }
  // Makes an item that holds just the inner element; it serves both a new sequence and an item
  // appended to an existing one.
  auto item_with_inner = [&] {
    auto item = std::make_unique<DICOMDataObject>();
    item->Push(NewElement(target.inner_group, target.inner_element, bytes));
    return item;
  };
  // The item number plays no part when the sequence is missing: the new one starts with a single
  // item, whatever index was asked for.
  if (!vr) {
    auto sequence = std::make_unique<VR>(target.group, target.element, 0, false);
    sequence->TypeCode = vrtype::SQ;
    sequence->AddItem(item_with_inner());
    object->Push(std::move(sequence));
    return true;
  }
  if (!vr->SQObjectArray || vr->SQObjectArray->Count == 0) {
    SetValue(*vr, bytes);
    return true;
  }
  // Appending leaves no gaps: index 5 on a sequence of two items adds a third item, at index 2. An
  // item that exists keeps its other elements, and just the inner one is overwritten or added.
  const std::uint32_t index = target.has_item ? target.item : 0;
  if (index < vr->SQObjectArray->Count) {
    DICOMDataObject* item = vr->SQObjectArray->Get(index);
    if (VR* inner = item->GetVR(target.inner_group, target.inner_element)) {
      SetValue(*inner, bytes);
    } else {
      item->Push(NewElement(target.inner_group, target.inner_element, bytes));
    }
  } else {
    vr->AddItem(item_with_inner());
  }
  return true;
}

// Deletes a tag or keyword target without item or inner element ("to nil").
void DeleteTarget(RunContext& ctx, const Target& target) {
  DICOMDataObject* object = ctx.Object();
  // Targets this form cannot delete are passed over without a log line; RunSingleStatement refuses
  // them itself beforehand so that it can answer kNotRun.
  if (target.slot >= 0 || target.has_item || target.has_inner || !object) return;
  if (!object->DeleteVR(target.group, target.element)) return;
  if (ctx.LogExecutes()) {
    char line[64];
    std::snprintf(line, sizeof line, " deletes: %04x,%04x\n", target.group, target.element);
    LogRun(ctx, DebugSink, line);
  }
}

// The quoted value after " to " or " if ", up to the last double quote of the statement;
// nullopt without either word or without the closing quote.
struct QuotedValue {
  // The text between the quotes, before macros are expanded. It is a view into the statement's
  // text and must not outlive it.
  std::string_view raw;
  bool if_form = false;
};
std::optional<QuotedValue> ReadQuotedValue(std::string_view rest) {
  QuotedValue value;
  if (text::StartsWithNoCase(rest, " if \"")) {
    value.if_form = true;
  } else if (!text::StartsWithNoCase(rest, " to \"")) {
    return std::nullopt;
  }
  // Both openings, blank and quote included, are five characters long, so one length serves both
  // forms.
  rest.remove_prefix(5);
  // Searching from the end lets the value contain double quotes: to "a"b" yields a"b. Whatever
  // follows the last quote is ignored.
  const std::size_t last = rest.rfind('"');
  if (last == std::string_view::npos) return std::nullopt;
  value.raw = rest.substr(0, last);
  return value;
}

}  // namespace

// Rebuilds the one allowed conversion character by character before snprintf sees it, so the
// format can never ask for more arguments than the one passed. "%05d" with "42" gives "00042",
// "%%" gives a percent sign, and "%s-%s" gives nullopt. A format without a conversion comes back
// as plain text and the value is not used.
std::optional<std::string> FormatConverterValue(std::string_view format, std::string_view value) {
  std::string out;
  int conversions = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out.push_back(format[i]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    std::string spec = "%";
    std::size_t k = i + 1;
    while (k < format.size() && std::string_view("-+ #0").find(format[k]) != std::string_view::npos)
      spec.push_back(format[k++]);
    // At most three digits are taken for the width, and again for the precision, which bounds what
    // a numeric conversion can write into the buffer below.
    std::size_t digits = 0;
    while (k < format.size() && IsDigit(format[k]) && digits < 3)
      spec.push_back(format[k++]), ++digits;
    if (k < format.size() && IsDigit(format[k])) return std::nullopt;  // width beyond 999
    if (k < format.size() && format[k] == '.') {
      spec.push_back(format[k++]);
      digits = 0;
      while (k < format.size() && IsDigit(format[k]) && digits < 3)
        spec.push_back(format[k++]), ++digits;
      if (k < format.size() && IsDigit(format[k])) return std::nullopt;
    }
    if (k >= format.size()) return std::nullopt;
    const char conversion = format[k];
    // Only these five letters pass. A "*" or a length modifier such as "l" ends here too, because
    // the argument passed below would no longer match the specification.
    if (std::string_view("dxfgs").find(conversion) == std::string_view::npos) return std::nullopt;
    if (++conversions > 1) return std::nullopt;
    spec.push_back(conversion);
    const std::string text(value);
    char buffer[2100];
    int n = 0;
    // The value arrives as text and is converted to the C type its letter expects: int for d,
    // unsigned for x, double for f and g.
    if (conversion == 'd') {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(), std::atoi(text.c_str()));
    } else if (conversion == 'x') {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(),
                        static_cast<unsigned>(std::atoi(text.c_str())));
    } else if (conversion == 'f' || conversion == 'g') {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(), std::atof(text.c_str()));
    } else {
      n = std::snprintf(buffer, sizeof buffer, spec.c_str(), text.c_str());
    }
    if (n < 0) return std::nullopt;
    // snprintf returns the length it wanted, not the length it wrote. A "%s" with 3000 characters
    // returns 3000 while the buffer holds 2099, so the smaller number is appended.
    out.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
    // The loop's own ++i then steps past the conversion letter.
    i = k;
  }
  return out;
}

// Works in a fixed order: read the target, expand and apply the format, test the "if" form,
// convert to the stored form, assign. It answers true on each path, so a malformed statement
// counts as handled and simply has no effect. For example, set 0010,0020 format "%05d" to "42"
// stores "00042" and a padding blank.
bool SetStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  const std::string_view t = operands.text;
  Target target;
  std::size_t i = 0;
  if (!ReadTarget(t, i, target)) return true;
  std::optional<std::string> format;
  std::string_view rest = t.substr(i);
  if (text::StartsWithNoCase(rest, " format \"")) {
    rest.remove_prefix(9);
    // The format ends at the next quote, unlike the value, which runs to the last one: the quoted
    // value still has to follow.
    const std::size_t close = rest.find('"');
    if (close == std::string_view::npos) return true;
    format = ExpandOperand(ctx, operands, rest.substr(0, close), MacroQuoting::kPlain, true);
    rest.remove_prefix(close + 1);
  }
  const auto quoted = ReadQuotedValue(rest);
  if (!quoted) {
    // The unquoted word nil deletes, while a quoted "nil" is an ordinary value.
    if (text::StartsWithNoCase(rest, " to nil")) DeleteTarget(ctx, target);
    return true;
  }
  std::string value = ExpandOperand(ctx, operands, quoted->raw, MacroQuoting::kPlain, true);
  if (format) {
    auto formatted = FormatConverterValue(*format, value);
    if (!formatted) return true;  // a format of any other shape leaves the statement without effect
    value = std::move(*formatted);
  }
  // Tested before StoredForm, which would turn an empty value for a US element into two zero bytes
  // and so hide that it was empty.
  if (quoted->if_form && value.empty()) {
    Log(ctx, DebugSink, "executes void", s.expanded);
    return true;
  }
  if (Assign(ctx, target, StoredForm(target, std::move(value))))
    Log(ctx, DebugSink, "executes", s.expanded);
  return true;
}

bool SetIfEmptyStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  const std::string_view t = operands.text;
  Target target;
  std::size_t i = 0;
  // No blank is checked after the letter, as keywords are not accepted here and cannot be confused
  // with a slot.
  if (!t.empty() && (text::LowerAscii(t[0]) == 'x' || text::LowerAscii(t[0]) == 'y' ||
                     text::LowerAscii(t[0]) == 'z')) {
    target.slot = text::LowerAscii(t[0]) - 'x';
    i = 1;
  } else if (!ReadElement(t, i, target.group, target.element, false)) {
    return true;
  }
  const auto quoted = ReadQuotedValue(t.substr(i));
  if (!quoted) return true;
  std::string value = ExpandOperand(ctx, operands, quoted->raw, MacroQuoting::kPlain, true);
  if (quoted->if_form && value.empty()) {
    Log(ctx, DebugSink, "executes void", s.expanded);
    return true;
  }
  if (value.size() % 2) value.push_back(' ');
  bool empty = true;
  if (target.slot >= 0) {
    if (!ctx.association) return true;
    // A slot that was never set and one that holds an empty string both count as empty.
    const auto& slot = ctx.association->ScriptVar(static_cast<std::size_t>(target.slot));
    empty = !slot || slot->empty();
  } else {
    DICOMDataObject* object = ctx.Object();
    if (!object) return true;
    const VR* vr = object->GetVR(target.group, target.element);
    // Only a missing element or length 0 is empty; an element holding a single padding blank keeps
    // its value.
    empty = !vr || vr->Length == 0;
  }
  if (!empty) {
    Log(ctx, DebugSink, "executes void", s.expanded);
    return true;
  }
  if (Assign(ctx, target, value)) Log(ctx, ConsoleSink, "executes", s.expanded);
  return true;
}

bool DeleteElementStatement(RunContext& ctx, const Statement& s) {
  const std::string_view t = std::string_view(s.expanded).substr(7);
  // The one false among these statements: text after the keyword that is not a tag means this is
  // some other statement, so nothing has been changed or logged yet.
  if (!IsTagAt(t, 0)) return false;
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  const auto group = static_cast<std::uint16_t>(HexToInt(t, 4));
  const auto element = static_cast<std::uint16_t>(HexToInt(t.substr(5), 4));
  if (object->DeleteVR(group, element)) {
    Log(ctx, ConsoleSink, "executes", s.expanded);
  } else {
    Log(ctx, DebugSink, "executes void", s.expanded);
  }
  return true;
}

namespace {

// newuids / olduids with their "except" and "stage" forms.
void ChangeUIDs(RunContext& ctx, const Statement& s, bool restore) {
  DICOMDataObject* object = ctx.Object();
  if (!object) return;
  // Both keywords are seven characters long, so the same cut serves newuids and olduids.
  const std::string_view rest = std::string_view(s.expanded).substr(7);
  std::string exceptions, stage;
  if (text::StartsWithNoCase(rest, " except ")) {
    // Closes the list with a separator, so the last name ends like the others: "a|b" becomes
    // "a|b|".
    exceptions = std::string(rest.substr(8)) + "|";
  } else if (text::StartsWithNoCase(rest, " stage ")) {
    stage = std::string(rest.substr(7));
  }
  Log(ctx, ConsoleSink, "executes", s.expanded);
  if (restore) {
    (void)OldUIDsInDICOMObject(*object, exceptions, stage);
  } else {
    (void)NewUIDsInDICOMObject(*object, exceptions, stage);
  }
}

}  // namespace

bool NewUIDsStatement(RunContext& ctx, const Statement& s) {
  ChangeUIDs(ctx, s, false);
  return true;
}

bool OldUIDsStatement(RunContext& ctx, const Statement& s) {
  ChangeUIDs(ctx, s, true);
  return true;
}

bool FixKodakStatement(RunContext& ctx, const Statement& s) {
  Log(ctx, ConsoleSink, "executes", s.expanded);
  // Direction 0 drops the leading zero of the ID; UnfixKodakStatement passes 1 to put it back.
  if (DICOMDataObject* object = ctx.Object()) FixKodakPatientID(*object, 0);
  return true;
}

bool UnfixKodakStatement(RunContext& ctx, const Statement& s) {
  Log(ctx, ConsoleSink, "executes", s.expanded);
  if (DICOMDataObject* object = ctx.Object()) FixKodakPatientID(*object, 1);
  return true;
}

bool CompressionStatement(RunContext& ctx, const Statement& s) {
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  const std::string mode(std::string_view(s.expanded).substr(12));
  if (ConverterCodeFromValue(ctx, s, s.written.substr(12), mode)) return true;
  if (ctx.LogExecutes()) LogRun(ctx, ConsoleSink, ": compression to " + mode + "\n");
  // The work is done on a clone, whose content is then moved into the existing object. The
  // object's address stays the same, so pointers to it remain valid; a null clone leaves it
  // untouched.
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(object);
  const bool strip = !mode.empty() && (mode[0] == 'n' || mode[0] == 'N');
  if (!codec::recompress(copy, mode, "", strip, ctx.association))
    ConsoleSink.Write("**** " + ctx.Prefix() + ": compression to " + mode + " failed\n");
  if (copy) *object = std::move(*copy);
  return true;
}

bool StorageStatement(RunContext& ctx, const Statement& s) {
  if (!ctx.storage) return true;
  *ctx.storage = std::string(std::string_view(s.expanded).substr(8));
  if (ctx.LogExecutes())
    LogRun(ctx, ConsoleSink, ": sets preferred storage to " + *ctx.storage + "\n");
  return true;
}

bool TestModeStatement(RunContext& ctx, const Statement& s) {
  // The suffix ends every stored file's name: a value in it cannot add folder levels.
  const Operands operands = AfterKeyword(s);
  const std::string suffix = ExpandOperand(ctx, operands, operands.text, MacroQuoting::kPath);
  SetTestModeSuffix(suffix);
  if (ctx.LogExecutes()) LogRun(ctx, ConsoleSink, ": sets testmode to " + suffix + "\n");
  return true;
}

bool VirtualServerMaskStatement(RunContext& ctx, const Statement& s) {
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  const int mask = std::atoi(std::string(std::string_view(s.expanded).substr(18)).c_str());
  // Replaces the whole mask, where VirtualServerStatement adds one bit to it.
  object->SetUS(tag::VirtualServerMask, static_cast<std::uint16_t>(mask));
  if (ctx.LogExecutes())
    LogRun(ctx, ConsoleSink, ": sets virtual server mask to " + std::to_string(mask) + "\n");
  return true;
}

bool VirtualServerStatement(RunContext& ctx, const Statement& s) {
  DICOMDataObject* object = ctx.Object();
  if (!object) return true;
  const int n = std::atoi(std::string(std::string_view(s.expanded).substr(14)).c_str());
  // The mask has 16 bits, one per server. Server 3 sets bit value 8, so mask 0x0001 becomes
  // 0x0009; a number outside 0 to 15 leaves the mask alone.
  if (n >= 0 && n < 16) {
    const std::uint16_t mask = object->GetUINT16(tag::VirtualServerMask);
    object->SetUS(tag::VirtualServerMask, static_cast<std::uint16_t>(mask | (1u << n)));
  }
  if (ctx.LogExecutes())
    LogRun(ctx, ConsoleSink, ": enables virtual server " + std::to_string(n) + "\n");
  return true;
}

void FixKodakPatientID(DICOMDataObject& object, int direction) {
  VR* vr = object.GetVR(tag::PatientID);
  if (!vr || vr->empty() || vr->Length > 8) return;
  std::string id(vr->text());
  // A seven-digit ID is stored with a padding blank to reach an even length; it has to go before
  // the size tests below.
  if (!id.empty() && id.back() == ' ') id.pop_back();
  const int number = std::atoi(id.c_str());
  if (direction == 0) {
    // "01234567" becomes "1234567 ", still eight bytes. Direction 1 reverses this, and IDs that do
    // not fit the pattern stay as they are.
    if (id.size() == 8 && id[0] == '0' && number > 1000000) {
      const std::string now = id.substr(1) + " ";
      SetValue(*vr, now);
      DebugSink.Write("Fixed patient ID from kodak, now " + now + "\n");
    }
  } else if (id.size() == 7 && id[0] != '0' && number > 1000000) {
    SetValue(*vr, "0" + id);
    DebugSink.Write("Fixed patient ID to kodak, now 0" + id + "\n");
  }
}

int RunSingleStatement(std::string_view keyword, std::string_view target_text,
                       std::optional<std::string_view> value, DICOMDataObject* object,
                       ExtendedPDU_Service* association, std::string* storage, int number) {
  // `ctx` keeps a pointer to this local, so it must not be used beyond this call.
  LiveValues values(object, association, nullptr, nullptr, nullptr, nullptr);
  RunContext ctx;
  ctx.family = FamilyName(number);
  ctx.number = number;
  ctx.index = FamilyIndex(number);
  ctx.association = association;
  ctx.storage = storage;
  ctx.values = &values;
  if (text::EqualsNoCase(keyword, "storage")) {
    if (!storage || !value) return kNotRun;
    *storage = std::string(*value);
    if (ctx.LogExecutes())
      LogRun(ctx, ConsoleSink, ": sets preferred storage to " + *storage + "\n");
    return kDone;
  }
  if (!text::EqualsNoCase(keyword, "set")) return kNotRun;
  Target target;
  std::size_t i = 0;
  const std::string padded = std::string(target_text) + " ";  // a slot letter needs its blank
  // The target must use up the whole text except the added blank: "0010,0020" passes, while
  // "0010,0020 abc" is refused.
  if (!ReadTarget(padded, i, target) || i + 1 != padded.size()) return kNotRun;
  // No value means delete. Forms DeleteTarget would skip silently are refused first, so kDone is
  // not reported for them.
  if (!value) {
    if (target.slot >= 0 || target.has_item || target.has_inner || !object) return kNotRun;
    DeleteTarget(ctx, target);
    return kDone;
  }
  // The value is stored as given, without macro expansion or a format.
  return Assign(ctx, target, StoredForm(target, std::string(*value))) ? kDone : kNotRun;
}

}  // namespace tarvo::convert
