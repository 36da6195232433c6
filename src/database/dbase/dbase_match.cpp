/*
 * Searches dBase tables and keeps two in-memory aids for that. dbase_match_record prepares the
 * rules once, then scans the raw records, skipping by a 16-bit hash per record where a finished
 * index exists. DBaseBuildIndex fills such an index and dbase_index_record keeps it current, so it
 * has to be called after a record is written. The separate lookup table remembers a record number
 * for a table, mode and text. Indexes and lookup entries have a mutex each, and table paths are
 * compared in lower case.
 */
#include "database/dbase/dbase_match.h"

#include <array>
#include <cstring>
#include <map>
#include <mutex>

#include "database/database.h"
#include "database/dbase/dbase_lock.h"
#include "database/environment.h"
#include "platform/clock.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// ---- in-memory index ------------------------------------------------------

struct IndexArray {
  // One hash per record number, 0 where none is stored. The entries are atomic so that
  // dbase_index_record can store into an array that scans are reading without a lock.
  explicit IndexArray(long long size) : capacity(size), entries(new std::atomic<uint16_t>[size]) {
    for (long long i = 0; i < size; ++i) entries[i].store(0, std::memory_order_relaxed);
  }
  long long capacity;
  std::unique_ptr<std::atomic<uint16_t>[]> entries;
  std::atomic<bool> ready{false};
};

// Guards the map, not the arrays. Users hold a shared_ptr, so an index dropped from the map stays
// alive until a running scan is done with it.
std::mutex index_lock;
std::map<std::string, std::shared_ptr<IndexArray>>& Indexes() {
  static std::map<std::string, std::shared_ptr<IndexArray>> indexes;
  return indexes;
}

std::shared_ptr<IndexArray> FindIndex(const std::string& path) {
  std::lock_guard<std::mutex> hold(index_lock);
  const auto found = Indexes().find(text::LowerAscii(path));
  return found == Indexes().end() ? nullptr : found->second;
}

// ---- lookup table ---------------------------------------------------------

constexpr int kLookupSize = 12345;
constexpr size_t kLookupText = 67;

// A hash of 0 marks a free entry, which works because dbase_hash never returns 0.
struct LookupEntry {
  int32_t hash = 0;
  int32_t table = 0;
  int32_t mode = 0;
  long long record = 0;
  std::string text;
};

std::mutex lookup_lock;
std::array<LookupEntry, kLookupSize>& Lookup() {
  static std::array<LookupEntry, kLookupSize> table;
  return table;
}

// A number per table path, so that the lookup keys of two folders differ.
int TableId(const std::string& path) {
  static std::mutex ids_lock;
  static std::map<std::string, int> ids;
  std::lock_guard<std::mutex> hold(ids_lock);
  // emplace leaves a known path alone, so a table keeps its number. Numbers start at 1, which
  // keeps them apart from the 0 in free entries.
  const auto inserted = ids.emplace(text::LowerAscii(path), static_cast<int>(ids.size()) + 1);
  return inserted.first->second;
}

int Home(int32_t hash) {
  // The remainder of a negative hash is negative in C++: -12346 leaves -1 and goes to entry 1. The
  // result lies between 0 and 12344.
  const int remainder = hash % kLookupSize;
  return remainder < 0 ? -remainder : remainder;
}

// ---- matching -------------------------------------------------------------

struct PreparedRule {
  int mode;
  int offset;
  int width;
  std::string key;
};

// Bytes compare as unsigned after lower-casing, and a zero byte in both ends the comparison as
// equal.
int CompareNoCase(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(text::LowerAscii(a[i]));
    const auto y = static_cast<unsigned char>(text::LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
    if (x == 0) return 0;
  }
  return 0;
}

// Value is cut to the length first, so the padding is never negative. "42" in 5 becomes "42   " on
// the left and "   42" otherwise.
std::string PadTo(std::string_view value, size_t length, bool left) {
  std::string key(length, ' ');
  value = value.substr(0, length);
  if (left)
    key.replace(0, value.size(), value);
  else
    key.replace(length - value.size(), value.size(), value);
  return key;
}

PreparedRule Prepare(const DBaseField& field, const DBaseRule& rule) {
  PreparedRule prepared{rule.mode, field.offset, field.width, {}};
  // Keys are compared with raw record bytes, so they need the same alignment as the stored cell:
  // PutField sets C to the left and N to the right.
  const bool left = field.type == 'C';
  switch (rule.mode) {
    case kMatchRange: {
      // Each bound padded to the field's width on its own.
      const size_t bar = rule.value.find('\x01');
      const std::string low = bar == std::string::npos ? rule.value : rule.value.substr(0, bar);
      const std::string high =
          bar == std::string::npos ? std::string() : rule.value.substr(bar + 1);
      // The two bounds stand one behind the other, each as wide as the field. For a numeric field
      // of width 4, low 10 and high 20 give "  10  20". Without a separator the high bound is all
      // blanks.
      prepared.key = PadTo(low, static_cast<size_t>(field.width), left) +
                     PadTo(high, static_cast<size_t>(field.width), left);
      break;
    }
    case kMatchSubstring:
    case kMatchStarting: {
      // Padding would have to occur in the field as well, so it is removed for these modes. A
      // value of blanks leaves an empty key, which every field passes.
      std::string_view value(rule.value);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      prepared.key = std::string(value.substr(0, static_cast<size_t>(field.width)));
      break;
    }
    case kMatchList:
      prepared.key = rule.value;
      break;
    default:
      prepared.key = PadTo(rule.value, static_cast<size_t>(field.width), left);
      break;
  }
  if (rule.mode & 2) prepared.key = text::LowerAscii(prepared.key);
  return prepared;
}

// Works on the undecoded record, so field is not zero-terminated and each comparison has to be
// limited by the width or the key's length.
bool Passes(const PreparedRule& rule, const char* record) {
  const char* field = record + rule.offset;
  const size_t width = static_cast<size_t>(rule.width);
  switch (rule.mode) {
    case kMatchExact:
      return CompareNoCase(field, rule.key.data(), width) == 0;
    case kMatchSubstring: {
      std::string text = text::LowerAscii(std::string_view(field, width));
      const size_t zero = text.find('\0');
      if (zero != std::string::npos) text.resize(zero);
      return text.find(rule.key) != std::string::npos;
    }
    case kMatchStarting:
      return CompareNoCase(field, rule.key.data(), rule.key.size()) == 0;
    case kMatchLower:
      return CompareNoCase(field, rule.key.data(), width) >= 0;
    case kMatchUpper:
      return CompareNoCase(field, rule.key.data(), width) <= 0;
    case kMatchRange:
      // The high bound begins one field width into the key, where Prepare put it. Both bounds are
      // included.
      return CompareNoCase(field, rule.key.data(), width) >= 0 &&
             CompareNoCase(field, rule.key.data() + width, width) <= 0;
    case kMatchList:
      return dbase_match_multiple(std::string_view(field, width), rule.key, rule.width,
                                  rule.mode) == 1;
    default:
      return false;
  }
}

}  // namespace

// The checks run in order of precedence: the first field, then the second, then the first field in
// table order that has one of the listed names. The result is a field index, or -1 when the table
// gets no index.
int DBaseKeyField(const DBaseFile& table) {
  if (!table.Fields.empty() && text::EqualsNoCase(table.Fields[0].name, "ACCESSIONN")) return 0;
  if (table.Fields.size() >= 2 && text::EqualsNoCase(table.Fields[1].name, "OLDUID")) return 1;
  for (size_t i = 0; i < table.Fields.size(); ++i)
    for (const char* name : {"PATIENTID", "STUDYPAT", "IMAGEPAT", "SERIESPAT"})
      if (text::EqualsNoCase(table.Fields[i].name, name)) return static_cast<int>(i);
  return -1;
}

int32_t dbase_hash(std::string_view text, int32_t seed) {
  uint32_t h = static_cast<uint32_t>(seed);
  for (const char ch : text) {
    int c = static_cast<unsigned char>(ch);
    if (c >= 0x80) c -= 0x100;  // as a signed char: stored hashes depend on it
    if (c >= 'a' && c <= 'z') c -= 32;
    // Unsigned arithmetic lets the value wrap without undefined behaviour. "AB" with seed 0 gives
    // 65 * 13 + 66 = 911, and "ab" gives the same.
    h = h * 13u + static_cast<uint32_t>(c);
  }
  return h == 0 ? 1 : static_cast<int32_t>(h);
}

uint16_t DBaseIndexHash(std::string_view text) {
  // The low 16 bits can be 0 although the full hash is not. dbase_match_record takes a key of 0 as
  // "no index" and scans, so such a text is still found.
  return static_cast<uint16_t>(static_cast<uint32_t>(dbase_hash(text, 0)) & 0xffff);
}

int dbase_match_multiple(std::string_view field, std::string_view list, int width, int mode) {
  size_t start = 0;
  // The test allows start to equal the size, so an empty list, or one ending in a bar, still tries
  // an alternative of blanks.
  while (start <= list.size()) {
    size_t bar = list.find('|', start);
    if (bar == std::string_view::npos) bar = list.size();
    // Each alternative is padded to the field's width before comparing: "A|BC" for width 4 tries
    // "A   " and "BC  ".
    const std::string alternative = PadTo(list.substr(start, std::min<size_t>(bar - start, 255)),
                                          static_cast<size_t>(width), true);
    const std::string_view cell = field.substr(0, static_cast<size_t>(width));
    const bool equal = (mode & 2) ? text::EqualsNoCase(cell, alternative) : cell == alternative;
    if (equal) return 1;
    start = bar + 1;
  }
  return 0;
}

// Looks for the first live record from position on, that record included, so going on after a
// match takes position + 1. Both a match on record 0 and no match return 0; position tells them
// apart, being -1 when nothing was found.
long long dbase_match_record(DBaseFile& table, long long& position,
                             const std::vector<DBaseRule>& rules, uint16_t hash_key) {
  std::vector<PreparedRule> prepared;
  // Rules go by field number: rules[2] applies to the third field, and entries beyond the table's
  // fields are ignored.
  for (size_t f = 0; f < rules.size() && f < table.Fields.size(); ++f)
    if (rules[f].active) prepared.push_back(Prepare(table.Fields[f], rules[f]));

  // Brings in the current count, so records other handles have appended are searched too.
  if (table.Shared) {
    if (dbase_lock_header(table) == 0) {
      dbase_reread_header(table);
      dbase_unlock_header(table);
    } else {
      position = -1;
      return 0;
    }
  }
  const long long count = table.RecordCount();
  if (position < 0 || position >= count) {
    position = -1;
    return 0;
  }
  std::shared_ptr<IndexArray> index;
  if (hash_key != 0) {
    index = FindIndex(table.FileName);
    if (index && !index->ready.load()) index.reset();  // being built: scan
  }
  const long long length = table.RecordLength;
  // Without an index records are read in blocks of about 16 KB: a length of 127 gives 16384 / 128
  // = 128 records. At least one is read, however long.
  const long long block = index ? 1 : std::max<long long>(1, 16384 / (length + 1));
  std::string buffer;
  for (long long n = position; n < count;) {
    if (index) {
      // Records past the index's capacity have no hash, so they are read rather than skipped. A
      // hit is just a candidate, since different texts can share 16 bits; the rules below decide.
      while (n < count && n < index->capacity &&
             index->entries[n].load(std::memory_order_relaxed) != hash_key)
        ++n;
      if (n >= count) break;
    }
    const long long records = std::min(block, count - n);
    buffer.resize(static_cast<size_t>(records * length));
    // A lock the caller already holds is left alone, because dbase_lock would release it first.
    const bool locking = table.Shared && table.LockCount == 0;
    if (locking && dbase_lock(table, static_cast<int>(n), 1, 4) != 0) break;
    const long long got =
        DBaseReadSome(table.File, table.HeaderLength + n * length, buffer.data(), buffer.size());
    if (locking) dbase_lock(table, 0, 0, 4);
    table.FilePosition = -1;
    const long long whole = got / length;  // a file cut short ends the scan there
    for (long long i = 0; i < whole; ++i) {
      const char* record = buffer.data() + i * length;
      bool ok = record[0] != '*';
      for (size_t r = 0; ok && r < prepared.size(); ++r) ok = Passes(prepared[r], record);
      if (ok) {
        position = n + i;
        return position;
      }
    }
    if (whole < records) break;
    n += records;
  }
  position = -1;
  return 0;
}

// A miss returns 0, so an entry stored with record 0 looks the same as none.
long long dbase_hash_find(const std::string& path, int mode, std::string_view text) {
  if (text.size() > kLookupText) return 0;
  const int table = TableId(path);
  // The seed mixes in table and mode, so equal texts of different tables or modes usually start at
  // different entries.
  const int32_t h = dbase_hash(text, table * 256 + mode);
  std::lock_guard<std::mutex> hold(lookup_lock);
  auto& entries = Lookup();
  // Looks at up to six entries, wrapping at the end. A free one does not end the search, since
  // DBaseLookupDropTable can leave gaps before an entry that is still valid.
  for (int i = 0, at = Home(h); i < 6; ++i, at = (at + 1) % kLookupSize) {
    const LookupEntry& entry = entries[static_cast<size_t>(at)];
    if (entry.hash == h && entry.table == table && entry.mode == mode && entry.text == text)
      return entry.record;
  }
  return 0;
}

void dbase_hash_insert(const std::string& path, int mode, std::string_view text, long long record) {
  if (text.size() > kLookupText) return;  // would never be found again
  const int table = TableId(path);
  const int32_t h = dbase_hash(text, table * 256 + mode);
  std::lock_guard<std::mutex> hold(lookup_lock);
  auto& entries = Lookup();
  // If all six entries are taken, the one at the home position is overwritten. The table forgets
  // older entries this way instead of growing.
  int chosen = Home(h);
  for (int i = 0, at = Home(h); i < 6; ++i, at = (at + 1) % kLookupSize)
    if (entries[static_cast<size_t>(at)].hash == 0) {
      chosen = at;
      break;
    }
  entries[static_cast<size_t>(chosen)] = LookupEntry{h, table, mode, record, std::string(text)};
}

void DBaseLookupClear() {
  std::lock_guard<std::mutex> hold(lookup_lock);
  for (auto& entry : Lookup()) entry = LookupEntry{};
}

void DBaseLookupDropTable(const std::string& path) {
  const int table = TableId(path);
  std::lock_guard<std::mutex> hold(lookup_lock);
  for (auto& entry : Lookup())
    if (entry.table == table) entry = LookupEntry{};
}

void DBaseBuildIndex(const DBaseFile& table) {
  const int key = DBaseKeyField(table);
  const std::string path = text::LowerAscii(table.FileName);
  {
    // Runs before the check for a key field, so an outdated index goes away even if no new one is
    // built.
    std::lock_guard<std::mutex> hold(index_lock);
    Indexes().erase(path);
  }
  if (key < 0) return;
  ++NumIndexing;
  const std::uint64_t started = platform::TickCountMs();
  const long long count = table.RecordCount();
  const long long total = table.AllTablesRecords;
  // Room for later appends, shared out by the table's part of all records. With factor 1, a table
  // of 1000000 among 2000000 records gets 250000 spare entries. The small-total branch also keeps
  // a total of 0 out of the division.
  const double factor = total < 1001
                            ? table.IndexFactor * 100000.0
                            : table.IndexFactor * 500000.0 * count / static_cast<double>(total);
  // At least 10000 entries are spare, whatever the factor.
  const long long capacity = std::max(count + static_cast<long long>(factor), count + 10000);
  auto index = std::make_shared<IndexArray>(capacity);
  {
    std::lock_guard<std::mutex> hold(index_lock);
    // Registered before it is filled, so that dbase_index_record can already store the hashes of
    // records written during the build.
    Indexes()[path] = index;  // not ready: queries scan meanwhile
  }
  DbConsole("Creating index on field %d for %s with %lld records\n", key, table.FileName.c_str(),
            count);
  // A stream of its own, so the build does not move the file pointer of the table's handle.
  std::FILE* file = std::fopen(table.FileName.c_str(), "rb");
  if (file) {
    const DBaseField& field = table.Fields[static_cast<size_t>(key)];
    std::string cell(static_cast<size_t>(field.width), ' ');
    for (long long n = 0; n < count; ++n) {
      if (!DBaseReadAt(file, table.HeaderLength + n * table.RecordLength + field.offset,
                       cell.data(), cell.size()))
        break;
      // Stored cells are padded but decoded C texts are not; without this the hash would differ
      // from the one dbase_index_record stores.
      std::string_view text(cell);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      index->entries[n].store(DBaseIndexHash(text), std::memory_order_relaxed);
      if ((n + 1) % 100000 == 0)
        DbConsole("Indexing %s: %lld records processed\n", table.FileName.c_str(), n + 1);
    }
    std::fclose(file);
    // Set after the last hash is stored, so a scan that sees it true sees the build's hashes too.
    // If the file could not be opened it stays false and queries go on scanning.
    index->ready.store(true);
  }
  const std::uint64_t elapsed = platform::TickCountMs() - started;
  DbConsole("Index for %s finished in %d ms; total space = %lld records\n", table.FileName.c_str(),
            static_cast<int>(elapsed), capacity);
  --NumIndexing;
}

void dbase_index_record(DBaseFile& table, long long n, int key_field) {
  if (key_field < 0) return;
  const auto index = FindIndex(table.FileName);
  if (!index) return;
  // The array cannot grow. Records beyond it are left without a hash, and dbase_match_record reads
  // each of them.
  if (n >= index->capacity) {
    DbConsole("***Index for %s is full - speed will degrade until server is restarted\n",
              table.FileName.c_str());
    return;
  }
  std::vector<std::string_view> texts;
  // Reads the record back through the handle, so its text is hashed as decoded. This replaces the
  // texts an earlier read of the same handle returned.
  if (dbase_read_record(table, n, texts) < 0) return;
  index->entries[n].store(DBaseIndexHash(texts[static_cast<size_t>(key_field)]));
}

bool DBaseIndexReady(const std::string& path) {
  const auto index = FindIndex(path);
  // False also while an index is registered but still being filled.
  return index && index->ready.load();
}

void DBaseIndexClear() {
  std::lock_guard<std::mutex> hold(index_lock);
  Indexes().clear();
}

void DBaseIndexDrop(const std::string& path) {
  std::lock_guard<std::mutex> hold(index_lock);
  Indexes().erase(text::LowerAscii(path));
}

}  // namespace tarvo
