/*
 * Answers setting reads from a per-file cache of parsed tables under one process-wide lock. A read
 * first brings the file's entry up to date, then looks the key up; a missing key takes a default
 * that the entry remembers. The table is built on a line walker that other callers can use by
 * itself. The number readers work on text alone and touch no shared state.
 */
#include "runtime/ini.h"

#include <chrono>
#include <climits>
#include <memory>
#include <mutex>

#include "platform/file_identity.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "runtime/statistics.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

using text::LowerAscii;

// Takes quotes off only when both ends carry the same one; a lone quote or a mixed pair stays as
// written.
std::string_view StripQuotes(std::string_view value) {
  if (value.size() >= 2 && value.front() == value.back() &&
      (value.front() == '"' || value.front() == '\'')) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What is known of one file. Guarded by Cache::lock.
struct FileEntry {
  std::shared_ptr<const IniTable> table;  // null while the file could not be read
  platform::FileIdentity stamp;
  std::int64_t checked_second = -1;
  bool stale = true;
  // Defaults handed out for keys the file lacks, by exact section and key.
  std::unordered_map<std::string, std::string> sticky;
};

struct Cache {
  std::mutex lock;
  std::unordered_map<std::string, FileEntry> files;
};

Cache& TheCache() {
  static Cache* cache = new Cache;  // never destroyed: threads may read settings at exit
  return *cache;
}

// Brings `entry` up to date with the file; called with the cache lock held.
void Refresh(FileEntry& entry, const std::string& file, std::int64_t now) {
  const bool was_readable = entry.table != nullptr;
  // An unreadable file never leaves here, so each read tries it again, even within the same
  // second.
  if (!entry.stale && was_readable && entry.checked_second == now) return;
  entry.checked_second = now;
  // Taken before the content: if the file is written between the two, the entry holds the older
  // stamp and a later check reads the file again.
  const auto stamp = platform::GetFileIdentity(file);
  if (!entry.stale && was_readable && stamp && *stamp == entry.stamp) return;
  if (!stamp && was_readable && !entry.stale) return;  // a failed query changes nothing
  std::optional<std::string> content = platform::ReadTextFile(file);
  // Remembered defaults go even when the read failed, since they belong to the content that lacked
  // the keys.
  entry.sticky.clear();
  entry.stale = false;
  if (!content) {
    entry.table.reset();
    return;
  }
  entry.table = std::make_shared<const IniTable>(IniTable::Parse(*content));
  entry.stamp = stamp.value_or(platform::FileIdentity{});
}

std::string StickyKey(std::string_view section, std::string_view key) {
  std::string k(section);
  // The NUL keeps the two names apart: without it, section "ab" with key "c" and section "a" with
  // key "bc" would share one default.
  k.push_back('\0');
  k.append(key);
  return k;
}

// Treats `size` as a buffer with room for a terminator: "abcdef" at size 4 becomes "abc". Size 0
// returns first because size - 1 would wrap around.
std::string Cut(std::string value, std::size_t size) {
  if (size == 0) return {};
  if (size != kIniWhole && value.size() > size - 1) value.resize(size - 1);
  return value;
}

}  // namespace

// One IniLine serves the whole walk, so a section stays in force until the next complete header.
// The views point into `text` and must not be kept beyond its life. A final newline adds no empty
// last line.
void ForEachIniLine(std::string_view text, const std::function<void(const IniLine&)>& visit) {
  IniLine line;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view row = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    ++line.number;
    line.text = row;
    line.key = line.value = {};
    line.has_equals = false;
    if (row.empty() || row.front() == ' ' || row.front() == ';') {
      line.kind = IniLine::Kind::kComment;
    } else if (row.front() == '[') {
      const auto close = row.find(']');
      if (close == std::string_view::npos) {
        line.kind = IniLine::Kind::kBrokenSection;
      } else {
        line.kind = IniLine::Kind::kSection;
        // In "[Lua] x" the bracket is at 4, so 3 characters from position 1 give "lua".
        line.section = LowerAscii(row.substr(1, close - 1));
        line.in_section = true;
      }
    } else {
      line.kind = IniLine::Kind::kKey;
      const auto equals = row.find('=');
      line.has_equals = equals != std::string_view::npos;
      // Without '=' the position is npos, and substr then takes the whole row as the key.
      line.key = text::TrimRight(row.substr(0, equals));
      // Trimming comes before the quotes are removed, so blanks inside the quotes survive.
      if (line.has_equals) line.value = StripQuotes(text::Trim(row.substr(equals + 1)));
    }
    visit(line);
  }
}

IniTable IniTable::Parse(std::string_view text) {
  IniTable table;
  ForEachIniLine(text, [&table](const IniLine& line) {
    if (line.kind == IniLine::Kind::kSection) table.sections_[line.section];
    if (line.kind != IniLine::Kind::kKey || !line.in_section) return;
    table.sections_[line.section].try_emplace(LowerAscii(line.key), line.value);
  });
  return table;
}

std::optional<std::string> IniTable::Find(std::string_view section, std::string_view key) const {
  const auto s = sections_.find(LowerAscii(section));
  if (s == sections_.end()) return std::nullopt;
  const auto k = s->second.find(LowerAscii(key));
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

std::string GetIniString(std::string_view section, std::string_view key, std::string_view fallback,
                         const std::string& file, std::size_t size) {
  ServerStatistics& stats = Statistics();
  stats.gpps.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t start = NowSeconds();

  std::optional<std::string> found;
  bool readable = false;
  {
    Cache& cache = TheCache();
    std::lock_guard lock(cache.lock);
    FileEntry& entry = cache.files[file];
    Refresh(entry, file, start);
    if (entry.table) {
      readable = true;
      found = entry.table->Find(section, key);
      if (!found) {
        // The first default handed out for a missing key is what every later read gets.
        found = entry.sticky.try_emplace(StickyKey(section, key), fallback).first->second;
        readable = false;  // a default is cut silently
      }
    }
  }
  // Nothing is found only when the file is unreadable; a missing key was already filled from the
  // sticky defaults.
  std::string value = found ? std::move(*found) : std::string(fallback);
  // Printed after the lock is released, so a slow console holds up no other reader.
  if (readable && size != kIniWhole && size > 0 && value.size() > size - 1) {
    ConsoleSink.Printf("***Ini file item '%.*s:%.*s' trucated\n", int(section.size()),
                       section.data(), int(key.size()), key.data());
  }
  // Counts whole clock seconds, the wait for the lock included; a read within one second adds 0.
  stats.gppstime.fetch_add(int(NowSeconds() - start), std::memory_order_relaxed);
  return Cut(std::move(value), size);
}

int GetIniInt(std::string_view section, std::string_view key, std::string_view fallback,
              const std::string& file) {
  // The text may be a default that another caller made stick; if it holds no number, this caller's
  // own fallback decides.
  return IniSettingNumber(GetIniString(section, key, fallback, file), fallback);
}

std::shared_ptr<const IniTable> CurrentIniTable(const std::string& file) {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.lock);
  FileEntry& entry = cache.files[file];
  Refresh(entry, file, NowSeconds());
  // The shared pointer keeps this table alive for its holder after a refresh puts another in the
  // entry.
  return entry.table;
}

void ResetIniCache() {
  Cache& cache = TheCache();
  std::lock_guard lock(cache.lock);
  // Only marks the entries; reloading and dropping the defaults wait for the next read of each
  // file.
  for (auto& [name, entry] : cache.files) entry.stale = true;
}

bool IniHoldsNumber(std::string_view value) {
  value = text::Trim(value);
  if (value.empty()) return true;
  if (value.front() == '+' || value.front() == '-') value.remove_prefix(1);
  return !value.empty() && value.front() >= '0' && value.front() <= '9';
}

int IniSettingNumber(std::string_view value, std::string_view fallback) {
  // An empty value counts as a number and gives 0, not the fallback; "12abc" gives 12.
  return IniNumber(IniHoldsNumber(value) ? value : fallback);
}

int IniNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Held at 2147483648 after each digit, so no length of input can overflow. That is one above
    // INT_MAX, which lets "-2147483648" come out exact.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  // Only the positive side can still be too large: "2147483648" becomes 2147483647.
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}

}  // namespace tarvo
