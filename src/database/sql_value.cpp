/*
 * Turns the raw bytes of a DICOM element into column text and then into a quoted SQL literal, with
 * the tag's layout entry deciding how the bytes are read and how long the text may be. Inserts and
 * keys cut the text to the column's length before quoting; query values are quoted uncut. The row
 * insert walks one layout and sends each element it finds down the date path or the general path.
 * Separately, a process-wide ring of update texts, guarded by its own mutex, answers whether a
 * text was entered recently.
 */
#include "database/sql_value.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "database/environment.h"
#include "platform/clock.h"
#include "runtime/log.h"

namespace tarvo {

namespace {

std::string_view ValueBytes(const VR* vr) {
  if (!vr || vr->empty()) return {};
  std::string_view text = vr->text();
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

template <typename T>
bool ReadNumber(const VR* vr, T& value) {
  // A longer element passes too, and then only its first number is read. On false, `value` is left
  // as it was.
  if (!vr || vr->empty() || vr->Length < sizeof(T)) return false;
  std::memcpy(&value, vr->Data, sizeof(T));
  return true;
}

// DICOM values have even length: "undefined" has 9 characters, so a zero byte makes it 10, and a
// copied UID of odd length is padded the same way. An empty source element counts as absent.
// Nothing here checks whether the object already has the UID.
int AddUndefinedUID(DICOMDataObject& object, uint16_t element, uint16_t source_element) {
  std::string value = "undefined";
  value.push_back('\0');
  if (const VR* source = object.GetVR(0x0021, source_element); source && !source->empty()) {
    value.assign(source->text());
    if (value.size() % 2) value.push_back('\0');
  }
  object.Push(VR::Text(0x0020, element, value, vrtype::UI, '\0'));
  return 1;
}

// `head` is the next slot to write and `tail` the oldest entry. Equal values mean an empty ring,
// so one of the 256 slots stays unused. `lock` guards all the other fields.
struct UpdateRing {
  std::mutex lock;
  std::array<std::pair<int32_t, std::string>, 256> slots;
  int head = 0;
  int tail = 0;
  bool used = false;
};

UpdateRing& Ring() {
  static UpdateRing ring;
  return ring;
}

// Bytes count as signed on every platform (0xFF adds -1), and the sum is kept unsigned so that
// overflow wraps instead of being undefined.
int32_t ByteSum(std::string_view text) {
  uint32_t sum = 0;
  for (const char c : text)
    sum += static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
  return static_cast<int32_t>(sum);
}

}  // namespace

std::string DateText(const VR* vr) {
  const std::string text = TypedText(vr);
  std::string out;
  for (const char c : std::string_view(text).substr(0, 256))
    if (c != '.' && c != '/' && c != '\0') out += c;
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

int QuoteSQLKeyValue(const VR* vr, std::string& out, const Database& db) {
  std::string digits = DateText(vr);
  const DBENTRY* entry = vr ? FindLayoutEntry(vr->Group, vr->Element) : nullptr;
  // The cut comes after the separators are gone: with a length of 8, "2024.01.31" gives
  // "20240131", whereas cutting first would leave only "202401". It also comes before quoting, so
  // it cannot split a doubled quote.
  if (entry && entry->Length > 0 && digits.size() > static_cast<size_t>(entry->Length))
    digits.resize(static_cast<size_t>(entry->Length));
  out = QuoteSqlLiteral(digits, db.Dialect(), CurrentSqlTextFlags());
  return 1;
}

const DBENTRY* FindLayoutEntry(uint16_t group, uint16_t element) {
  // The order matters for a tag that stands in several layouts: the first match sets its type and
  // length. Element 0 ends a layout.
  for (const DBENTRY* layout : {ImageLayout, SeriesLayout, StudyLayout, PatientLayout}) {
    for (int i = 0; layout && layout[i].Element != 0; ++i)
      if (layout[i].Group == group && layout[i].Element == element) return &layout[i];
  }
  return nullptr;
}

std::string TypedText(const VR* vr) {
  if (!vr || vr->empty()) return {};
  const DBENTRY* entry = FindLayoutEntry(vr->Group, vr->Element);
  const int type = entry ? entry->DICOMType : 0;
  switch (type) {
    case DT_STR:
    case DT_MSTR:
    case DT_ISTR:
    case DT_DATE:
    case DT_UI: {
      std::string text(ValueBytes(vr));
      if (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    }
    case DT_UINT16: {
      uint16_t value = 0;
      return ReadNumber(vr, value) ? StrPrintf("%u", static_cast<unsigned>(value)) : std::string();
    }
    case DT_UINT32: {
      uint32_t value = 0;
      return ReadNumber(vr, value) ? StrPrintf("%u", value) : std::string();
    }
    case DT_FL: {
      float value = 0;
      // Widening to double shows the float's stored value, so 0.1f becomes "0.1000000014901161".
      return ReadNumber(vr, value) ? StrPrintf("%.16g", static_cast<double>(value)) : std::string();
    }
    case DT_FD: {
      double value = 0;
      return ReadNumber(vr, value) ? StrPrintf("%.16g", value) : std::string();
    }
    default:
      return std::string(ValueBytes(vr));
  }
}

// The typed text cut to its column's length: PostgreSQL and MariaDB refuse
// longer values where the other back ends cut them.
std::string ColumnText(const VR* vr) {
  // `vr` must not be null here, since its tag is read below; QuoteSQLValue checks that before
  // calling.
  std::string text = TypedText(vr);
  const DBENTRY* entry = FindLayoutEntry(vr->Group, vr->Element);
  if (entry && entry->Length > 0 && text.size() > static_cast<size_t>(entry->Length))
    text.resize(static_cast<size_t>(entry->Length));
  return text;
}

int QuoteSQLValue(const VR* vr, std::string& out, const Database& db) {
  if (!vr || vr->empty()) {
    out = "''";
    return 0;
  }
  out = QuoteSqlLiteral(ColumnText(vr), db.Dialect(), CurrentSqlTextFlags());
  return 1;
}

int QuoteSQLQueryValue(const VR* vr, std::string& out, const Database& db) {
  // Uses TypedText, not ColumnText: a pattern may be longer than the column, and cutting it could
  // drop a wildcard and change what matches.
  out = QuoteSqlCondition(TypedText(vr), db.Dialect(), CurrentSqlTextFlags());
  return 1;
}

int MakeSQLStringInPlace(std::string& text, const Database& db) {
  if (text.empty()) return 1;
  text = QuoteSqlLiteral(text, db.Dialect(), CurrentSqlTextFlags());
  return 1;
}

std::string DBColumnNameOrNull(const DBENTRY* entry) { return entry ? entry->Column : "null"; }

std::string LastDBColumnName(const DBENTRY* layout) {
  const int size = LayoutSize(layout);
  return size ? layout[size - 1].Column : "null";
}

int AddUndefinedStudyUID(DICOMDataObject& object) {
  return AddUndefinedUID(object, 0x000D, 0x1070);
}
int AddUndefinedSeriesUID(DICOMDataObject& object) {
  return AddUndefinedUID(object, 0x000E, 0x1071);
}

int AddToUpdateCache(std::string_view text) {
  // FindInUpdateCache cuts its text the same way, so a long text can be found again; texts that
  // share their first 8191 bytes count as equal.
  text = text.substr(0, 8191);
  const int32_t sum = ByteSum(text);
  UpdateRing& ring = Ring();
  std::lock_guard<std::mutex> hold(ring.lock);
  ring.used = true;
  // A full ring gives up its oldest entry: with head 255 and tail 0, tail moves to 1 before slot
  // 255 is written and head wraps to 0.
  if ((ring.head + 1) % 256 == ring.tail) ring.tail = (ring.tail + 1) % 256;
  const int slot = ring.head;
  ring.slots[static_cast<size_t>(slot)] = {sum, std::string(text)};
  ring.head = (ring.head + 1) % 256;
  return slot;
}

int FindInUpdateCache(std::string_view text) {
  text = text.substr(0, 8191);
  const int32_t sum = ByteSum(text);
  UpdateRing& ring = Ring();
  std::lock_guard<std::mutex> hold(ring.lock);
  if (!ring.used) return 0;
  for (int at = ring.head; at != ring.tail;) {
    // Adding 255 modulo 256 steps back one slot without going negative (0 becomes 255), so the
    // newest entries are compared first.
    at = (at + 255) % 256;
    const auto& slot = ring.slots[static_cast<size_t>(at)];
    // The sum is a cheap first test; the full comparison is still needed because "ab" and "ba"
    // have the same sum.
    if (slot.first == sum && slot.second == text) return 1;
  }
  return 0;
}

void ClearUpdateCache() {
  UpdateRing& ring = Ring();
  std::lock_guard<std::mutex> hold(ring.lock);
  for (auto& slot : ring.slots) slot = {-1, std::string()};
  ring.head = ring.tail = 0;
  ring.used = false;
}

// Clearing the low bits rounds down, so 1000 becomes 992 and calls within the same 32-second span
// give the same value.
unsigned AccessTimeNow() { return static_cast<unsigned>(platform::WallTime()) & ~31u; }

int MakeInsertValues(Database& db, const DBENTRY* layout, std::string_view table,
                     const DICOMDataObject& object, const std::string* object_file,
                     const std::string* device) {
  const SqlTextFlags flags = CurrentSqlTextFlags();
  std::string columns, values;
  // `columns` and `values` must grow in step, as a value belongs to its column by position alone.
  // Every skip therefore happens before either is extended.
  for (int i = 0; layout && layout[i].Element != 0; ++i) {
    const DBENTRY& entry = layout[i];
    if (entry.DICOMType == DT_STARTSEQUENCE || entry.DICOMType == DT_ENDSEQUENCE) continue;
    const VR* vr = object.GetVR(entry.Group, entry.Element);
    // An absent element leaves its column out of the insert, while one that is present but empty
    // is written as an empty literal.
    if (!vr) continue;
    if (!columns.empty()) {
      columns += ", ";
      values += ", ";
    }
    columns += entry.Column;
    std::string literal;
    if (entry.SQLType == kSqlTypeDate)
      QuoteSQLKeyValue(vr, literal, db);
    else
      QuoteSQLValue(vr, literal, db);
    values += literal;
  }
  // AccessTime is written in any case, so the lists are never empty; the comma is needed only when
  // the layout supplied a column.
  if (!columns.empty()) {
    columns += ", ";
    values += ", ";
  }
  columns += "AccessTime";
  values += StrPrintf("%u", AccessTimeNow());
  if (object_file) {
    columns += ", ObjectFile";
    values += ", " + QuoteSqlLiteral(*object_file, db.Dialect(), flags);
  }
  if (device) {
    columns += ", DeviceName";
    values += ", " + QuoteSqlLiteral(*device, db.Dialect(), flags);
  }
  if (db.AddRecord(table, columns, values)) return 1;
  DbDebug("***Unable to DB.Add()\n");
  DbDebug("***SQL: %.1000s\n", LogText(db.SqlText).c_str());
  db.PrintLastError();
  return 0;
}

}  // namespace tarvo
