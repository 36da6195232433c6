/*
 * Turns a text or binary dictionary into a table in tag order and answers tag and name look-ups
 * from it. Both forms end in Install, which builds a new RTCTable aside and swaps it in last, so a
 * refused input leaves the old table in place. Tag look-ups bisect the ascending Keys; name
 * look-ups go through a hash whose keys point into the table's own name storage. Look-ups first
 * run a load that LoadOnFirstUse left pending, under pending_lock_; direct loads do not hold that
 * lock while they read and replace the table.
 */
#include "dicomlib/data/dictionary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "dicomlib/data/object.h"
#include "dicomlib/data/util.h"
#include "dicomlib/data/vr.h"
#include "platform/files.h"

namespace tarvo {

RTC GlobalDictionary(1, nullptr);

namespace {

constexpr std::string_view kMagic = "#!BinRTC";
constexpr uint32_t kHeaderWritten = 1028;
constexpr uint32_t kEntrySize = 12;

// ---- files ------------------------------------------------------------------------

bool ReadWholeFile(const char* path, std::string& out) {
  auto text = platform::ReadTextFile(path);
  if (!text) return false;
  out = std::move(*text);
  return true;
}

// ---- text form --------------------------------------------------------------------

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Hex digit value; any other character counts as its code minus '0' in 8 bits, so a
// placeholder such as "xx" gives a tag that no real element has.
uint8_t HexValue(char c) {
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return static_cast<uint8_t>(c - '0');
}

// Accumulates modulo 65536, so only the last four digits of a longer hex number count. With a
// placeholder, "50xx" gives 0x54c8, since each 'x' adds 72 (0x48).
uint16_t ParseHex(std::string_view digits) {
  uint16_t v = 0;
  for (char c : digits) v = static_cast<uint16_t>(v * 16 + HexValue(c));
  return v;
}

int64_t ParseDecimal(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i)
    v = std::min<int64_t>(v * 10 + (t[i] - '0'), 1LL << 40);
  return negative ? -v : v;
}

struct Gathered {
  std::vector<_RTCElement> entries;
  std::vector<std::string> names;  // parallel; empty for none
};

bool IsBraceSeparator(char c) { return c == ' ' || c == ',' || c == '"' || c == '\''; }

// "{0x0010, 0x0010, "PN", "PatientName"}". Lines with fewer than three fields are
// skipped; a description without its closing quote runs to the end of the line.
void ParseBraceLine(std::string_view s, bool keep, Gathered& out) {
  size_t i = 1;
  auto token = [&]() -> std::string_view {
    while (i < s.size() && IsBraceSeparator(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsBraceSeparator(s[i])) ++i;
    return s.substr(start, i - start);
  };
  std::string_view group = token(), element = token(), vr = token();
  if (group.empty() || element.empty() || vr.size() < 2) return;
  _RTCElement e;
  e.Group = ParseDictionaryNumber(group);
  e.Element = ParseDictionaryNumber(element);
  e.TypeCode = MakeTypeCode(vr[0], vr[1]);
  std::string name;
  if (keep) {
    while (i < s.size() && IsBraceSeparator(s[i])) ++i;
    // A backslash is dropped and the character after it taken as it stands, so \" puts a quote
    // into the name instead of ending it.
    for (; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      name += s[i];
    }
  }
  out.entries.push_back(e);
  out.names.push_back(std::move(name));
}

// "(0010,0010) VR="PN" Keyword="PatientName"". Lines without a VR are skipped.
void ParseTagLine(std::string_view s, bool keep, Gathered& out) {
  if (s.size() < 5) return;
  // The group sits at 1 to 4; from 5 on, everything up to the first hex digit of the element is
  // skipped.
  size_t i = 5;
  while (i < s.size() && !IsHexDigit(s[i])) ++i;
  if (i + 4 > s.size()) return;
  _RTCElement e;
  e.Group = ParseHex(s.substr(1, 4));
  e.Element = ParseHex(s.substr(i, 4));
  size_t vr = s.find("VR=\"", i + 4);
  if (vr == std::string_view::npos || vr + 6 > s.size()) return;
  vr += 4;
  e.TypeCode = MakeTypeCode(s[vr], s[vr + 1]);
  std::string name;
  if (keep) {
    size_t k = s.find("Keyword=\"", vr);
    if (k != std::string_view::npos) {
      size_t start = k + 9, end = s.find('"', start);
      if (end != std::string_view::npos) name = s.substr(start, end - start);
    }
  }
  out.entries.push_back(e);
  out.names.push_back(std::move(name));
}

// Every line, cut into pieces of at most RTC::kMaxLine characters (each piece is
// examined as a line of its own), a CR before the line end dropped.
Gathered ParseText(std::string_view text, bool keep) {
  Gathered out;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line of 2500 characters is examined as pieces at 0, 1019 and 2038; `at` stays below the
    // line's size, so piece[0] exists.
    for (size_t at = 0; at < line.size(); at += RTC::kMaxLine) {
      std::string_view piece = line.substr(at, RTC::kMaxLine);
      if (piece[0] == '{') ParseBraceLine(piece, keep, out);
      if (piece[0] == '(') ParseTagLine(piece, keep, out);
    }
  }
  return out;
}

}  // namespace

// The prefix test looks only at the second character: "0x0010" gives 16, while "0010" is decimal
// and gives 10. The cast keeps the low 16 bits, so "65552" gives 16.
uint16_t ParseDictionaryNumber(std::string_view token) {
  if (token.size() >= 3 && (token[1] == 'x' || token[1] == 'X')) return ParseHex(token.substr(2));
  return static_cast<uint16_t>(ParseDecimal(token));
}

// ---- table ------------------------------------------------------------------------

int32_t RTCTable::IndexOf(uint32_t key) const {
  auto end = Keys.begin() + Count;
  // The search stops at the first of equal keys, which is why a duplicated tag resolves to its
  // first entry. Keys must ascend; (0010,0010) is looked up as 0x00100010.
  auto it = std::lower_bound(Keys.begin(), end, key);
  return it != end && *it == key ? static_cast<int32_t>(it - Keys.begin()) : -1;
}

RTC::RTC(uint32_t keep_descriptions, const char* file) : KeepDescriptions(keep_descriptions) {
  LoadDictionary(file);
}

RTC::~RTC() = default;

// `names` runs parallel to `entries` but may be shorter; a missing or empty name gives a null
// Description. With `sort` false the entries are taken in the order given and Keys is filled with
// zeros, so the caller must put its own ascending keys in afterwards, as LoadBinaryDictionaryImage
// does.
int RTC::Install(std::vector<_RTCElement> entries, std::vector<std::string> names, bool sort) {
  auto table = std::make_unique<RTCTable>();
  const size_t n = entries.size();
  // Sorting indexes instead of entries keeps each name reachable through its original position;
  // the stable sort preserves the file order of duplicate tags.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  auto key = [&](uint32_t i) { return uint32_t{entries[i].Group} << 16 | entries[i].Element; };
  const auto before = [&](uint32_t a, uint32_t b) { return key(a) < key(b); };
  // A dictionary file is usually written in tag order already.
  if (sort && !std::is_sorted(order.begin(), order.end(), before))
    std::stable_sort(order.begin(), order.end(), before);
  // Offsets are noted first and turned into pointers only once names_ is filled, as growth could
  // move the buffer and leave earlier pointers dangling.
  std::vector<size_t> name_at(n, std::string::npos);
  if (KeepDescriptions) {
    size_t name_bytes = 0;
    for (const std::string& name : names) name_bytes += name.size() + 1;
    table->names_.reserve(name_bytes);
    for (uint32_t i : order) {
      if (i < names.size() && !names[i].empty()) {
        name_at[i] = table->names_.size();
        table->names_.insert(table->names_.end(), names[i].begin(), names[i].end());
        table->names_.push_back('\0');
      }
    }
  }
  table->Entries.reserve(n);
  table->Keys.reserve(n);
  for (uint32_t i : order) {
    _RTCElement e = entries[i];
    e.Description = name_at[i] == std::string::npos ? nullptr : table->names_.data() + name_at[i];
    table->Entries.push_back(e);
    table->Keys.push_back(sort ? key(i) : static_cast<uint32_t>(0));
  }
  table->Capacity = table->Count = static_cast<uint32_t>(n);
  table->by_name_.reserve(n);
  for (uint32_t i = 0; i < table->Count; ++i) {
    // try_emplace leaves an existing key alone, so a duplicate name stays with its lowest
    // position. The key views the text in names_, which must not change after this point.
    if (const char* d = table->Entries[i].Description) table->by_name_.try_emplace(d, i);
  }
  Table = std::move(table);
  return 1;
}

void RTC::LoadOnFirstUse(std::string file) {
  std::lock_guard hold(pending_lock_);
  pending_file_ = std::move(file);
  pending_.store(true, std::memory_order_release);
}

// Holds the lock for the whole load, so other threads making a first look-up wait for the table.
// It calls LoadDictionaryNow because LoadDictionary would take the same non-recursive mutex again.
void RTC::LoadPendingNow() const {
  std::lock_guard hold(pending_lock_);
  if (!pending_.load(std::memory_order_relaxed)) return;  // another thread loaded it
  // The table belongs to this object, which a look-up sees as const: the load is what the
  // owner asked for, only later.
  RTC& self = const_cast<RTC&>(*this);
  self.LoadDictionaryNow(pending_file_.c_str());
  // Lowered after the table is in place: the release pairs with the acquire in LoadPending, so a
  // thread that sees false also sees the finished table. A failed load lowers it too, so the file
  // is tried once.
  pending_.store(false, std::memory_order_release);
}

int RTC::LoadDictionary(const char* file) {
  {
    // Cancels a pending load before reading, so a later look-up cannot replace this table with the
    // file named earlier. The lock is released before the load.
    std::lock_guard hold(pending_lock_);
    pending_.store(false, std::memory_order_release);
  }
  return LoadDictionaryNow(file);
}

int RTC::LoadDictionaryNow(const char* file) {
  if (file == nullptr) return 0;
  std::string content;
  if (!ReadWholeFile(file, content)) return 0;
  if (std::string_view(content).substr(0, kMagic.size()) == kMagic) {
    return LoadBinaryDictionaryImage(std::as_bytes(std::span(content.data(), content.size())));
  }
  Gathered g = ParseText(content, KeepDescriptions != 0);
  // Text with no usable line counts as a failed load and keeps the previous table.
  if (g.entries.empty()) return 0;
  return Install(std::move(g.entries), std::move(g.names), true);
}

int RTC::LoadBinaryDictionary(const char* file) {
  if (file == nullptr) return 0;
  std::string content;
  if (!ReadWholeFile(file, content)) return 0;
  return LoadBinaryDictionaryImage(std::as_bytes(std::span(content.data(), content.size())));
}

// Header fields at 12..40; blocks must lie inside the image and agree with Count, and
// the keys must ascend, else the image is refused and the table kept.
int RTC::LoadBinaryDictionaryImage(std::span<const std::byte> image) {
  if (image.size() < 40) return 0;
  const std::byte* base = image.data();
  auto field = [&](size_t at) { return LoadLE32(base + at); };
  const uint64_t size = image.size();
  const uint32_t count = field(12), keys_at = field(16), keys_size = field(20);
  const uint32_t entries_at = field(24), entries_size = field(28);
  const uint32_t names_at = field(32), names_size = field(36);
  // Bounding count by the image size limits the two vectors allocated below; the sums that follow
  // are taken in 64 bits, so offset plus size cannot wrap.
  if (count > size || keys_size > size || entries_size > size || names_size > size) return 0;
  if (uint64_t{keys_size} != 4ull * count || uint64_t{entries_size} < uint64_t{kEntrySize} * count)
    return 0;
  if (uint64_t{keys_at} + keys_size > size || uint64_t{entries_at} + entries_size > size) return 0;
  if (names_at != 0 && uint64_t{names_at} + names_size > size) return 0;

  std::vector<_RTCElement> entries(count);
  std::vector<uint32_t> keys(count);
  for (uint32_t i = 0; i < count; ++i) {
    keys[i] = LoadLE32(base + keys_at + 4ull * i);
    // Equal keys pass, since duplicates are allowed; a falling key would break the bisection in
    // IndexOf.
    if (i > 0 && keys[i] < keys[i - 1]) return 0;
    const std::byte* rec = base + entries_at + size_t{kEntrySize} * i;
    entries[i].Group = LoadLE16(rec);
    entries[i].Element = LoadLE16(rec + 2);
    entries[i].TypeCode = LoadLE16(rec + 4);
  }
  std::vector<std::string> names;
  if (KeepDescriptions && names_at != 0) {
    std::string_view block(reinterpret_cast<const char*>(base + names_at), names_size);
    // Names lie one after another, one string per entry. An empty one keeps its place: for
    // "A\0\0B\0", entry 1 is nameless and entry 2 gets "B". Entries past the end of the block get
    // no name.
    for (uint32_t i = 0; i < count && !block.empty(); ++i) {
      size_t end = std::min(block.find('\0'), block.size());
      names.emplace_back(block.substr(0, end));
      block.remove_prefix(std::min(end + 1, block.size()));
    }
  }
  Install(std::move(entries), std::move(names), false);
  Table->Keys = std::move(keys);
  return 1;
}

int RTC::SaveBinaryDictionary(const char* input, const char* output, uint32_t keep_names) {
  RTC source(keep_names, nullptr);
  if (!source.LoadDictionary(input)) return 1;
  if (output == nullptr) return 2;
  const RTCTable& t = *source.Table;
  const uint32_t n = t.Count;
  std::string names;
  if (keep_names) {
    for (const _RTCElement& e : t.Entries) {
      if (e.Description) names += e.Description;
      // A nameless entry still writes its NUL, which keeps the names aligned with the entries when
      // the block is read back.
      names += '\0';
    }
  }
  std::string out(kHeaderWritten, '\0');
  out.replace(0, kMagic.size(), kMagic);
  out[8] = '\r';
  out[9] = '\n';
  auto put = [&](size_t at, uint32_t v) { StoreLE32(out.data() + at, v); };
  put(12, n);
  put(16, kHeaderWritten);
  put(20, 4 * n);
  // Keys take 4 bytes and entries 12 per element: for n = 2 the keys start at 1028, the entries at
  // 1036 and the names at 1060.
  put(24, kHeaderWritten + 4 * n);
  put(28, kEntrySize * n);
  put(32, keep_names ? kHeaderWritten + 16 * n : 0);
  put(36, keep_names ? static_cast<uint32_t>(names.size()) : 0);
  out.reserve(kHeaderWritten + 16 * size_t{n} + names.size());
  char rec[kEntrySize];
  for (uint32_t i = 0; i < n; ++i) {
    StoreLE32(rec, t.Keys[i]);
    out.append(rec, 4);
  }
  for (const _RTCElement& e : t.Entries) {
    std::memset(rec, 0, sizeof rec);
    StoreLE16(rec, e.Group);
    StoreLE16(rec + 2, e.Element);
    StoreLE16(rec + 4, e.TypeCode);
    out.append(rec, kEntrySize);
  }
  out += names;
  return platform::WriteFileSafely(output, std::string_view(out)) ? 0 : 2;
}

// ---- look-ups ---------------------------------------------------------------------

const _RTCElement* RTC::Find(uint16_t group, uint16_t element) const {
  LoadPending();
  if (!Table) return nullptr;
  int32_t i = Table->IndexOf(uint32_t{group} << 16 | element);
  return i < 0 ? nullptr : &Table->Entries[static_cast<size_t>(i)];
}

uint16_t RTC::GetTypeCode(uint16_t group, uint16_t element, char* description) const {
  const _RTCElement* e = Find(group, element);
  if (description) {
    description[0] = '\0';
    if (e && e->Description) {
      // The bound leaves room for the NUL in a buffer of kMaxLine + 1 bytes; a longer name, which
      // a binary image can hold, is cut.
      size_t n = strnlen(e->Description, kMaxLine);
      std::memcpy(description, e->Description, n);
      description[n] = '\0';
    }
  }
  return e ? e->TypeCode : 0;
}

std::string_view RTC::GetDescription(uint16_t group, uint16_t element) const {
  const _RTCElement* e = Find(group, element);
  return e && e->Description ? std::string_view(e->Description) : std::string_view();
}

const _RTCElement* RTC::FindByName(std::string_view name) const {
  LoadPending();
  if (!Table) return nullptr;
  auto it = Table->by_name_.find(name);
  return it == Table->by_name_.end() ? nullptr : &Table->Entries[it->second];
}

bool RTC::SetTypeCode(VR* vr) const {
  if (vr == nullptr) return false;
  const _RTCElement* e = Find(vr->Group, vr->Element);
  if (e == nullptr || e->TypeCode == 0) return false;
  // An element that already has a type keeps it, yet still counts as known.
  if (vr->TypeCode == 0) vr->TypeCode = e->TypeCode;
  return true;
}

int RTC::SetTypeCodes(DICOMObject* object) const {
  if (object == nullptr) return 1;
  for (VR& vr : *object) SetTypeCode(&vr);
  return 1;
}

bool FindDictionaryEntryByName(const RTC* dictionary, _RTCElement* entry) {
  if (dictionary == nullptr || entry == nullptr || entry->Description == nullptr) return false;
  const _RTCElement* found = dictionary->FindByName(entry->Description);
  if (found == nullptr) return false;
  // Description stays the caller's own pointer; when nothing is found no field is touched.
  entry->Group = found->Group;
  entry->Element = found->Element;
  entry->TypeCode = found->TypeCode;
  return true;
}

}  // namespace tarvo
