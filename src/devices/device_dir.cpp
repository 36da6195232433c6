/*
 * Turns device names into folders, joins stored names to those folders, and finds the MAG device
 * that holds a given path. A name is split into kind and number, the number selects an entry of
 * the current device table, and for CACHE and JUKEBOX that entry is a pattern filled with the
 * numbers after the dots. GetDeviceDirectory does this for the path, lookup and size functions
 * alike, so they agree on which names have a folder. The MAG usage counters are the one state kept
 * here, and they are tied to the table in force. Failure is reported through the result: 0, -1,
 * empty text or nullopt.
 */
#include "devices/device_dir.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <vector>

#include "database/sql_text.h"
#include "database/sql_value.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

struct KindPrefix {
  std::string_view prefix;
  DeviceKind kind;
};
// No prefix here begins another, so the order of the entries does not affect which kind a name
// gets.
constexpr std::array<KindPrefix, 4> kKinds{{{"MAG", DeviceKind::kMAG},
                                            {"MIRROR", DeviceKind::kMIRROR},
                                            {"CACHE", DeviceKind::kCACHE},
                                            {"JUKEBOX", DeviceKind::kJUKEBOX}}};

// atoi over a view: blanks, one sign, digits; 0 without digits. Saturates instead of
// overflowing.
int AtoiView(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                          s[i] == '\f' || s[i] == '\v'))
    ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    value = value * 10 + (s[i] - '0');
    // Once out of int range the value is pinned one above the int maximum, so further digits
    // cannot overflow long long. "30000000000" ends at 2147483648, which is cut to 2147483647
    // below; with a leading '-' it becomes -2147483648, which fits an int as it is.
    if (value > 0x7fffffffLL) value = 0x80000000LL;
  }
  if (negative) value = -value;
  if (value > 0x7fffffffLL) value = 0x7fffffffLL;
  return static_cast<int>(value);
}

// The result points into `table` and is valid only as long as that table; nullptr for kNone.
const std::vector<std::string>* FoldersOf(const DeviceTable& table, DeviceKind kind) {
  switch (kind) {
    case DeviceKind::kMAG:
      return &table.MAG;
    case DeviceKind::kMIRROR:
      return &table.MIRROR;
    case DeviceKind::kCACHE:
      return &table.CACHE;
    case DeviceKind::kJUKEBOX:
      return &table.JUKEBOX;
    case DeviceKind::kNone:
      break;
  }
  return nullptr;
}

// Fills a folder pattern with integers. Only integer conversions (d i u x X o, with flags,
// width and precision) and "%%" are allowed: a pattern is configuration, but it must never be
// able to read memory the way %s or %n would. nullopt for any other conversion.
std::optional<std::string> FillPattern(std::string_view pattern, std::initializer_list<int> args) {
  std::string out;
  // Arguments are used up in order, one per conversion. Conversions beyond the last argument print
  // 0, and surplus arguments are ignored.
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out.push_back(pattern[i]);
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // The conversion is rebuilt piece by piece and copied only when each character is known. For
    // "%04d" the '0' is taken as a flag, the '4' as the width and 'd' ends it, so 7 prints as
    // "0007".
    std::string conversion = "%";
    std::size_t j = i + 1;
    while (j < pattern.size() && std::string_view("-+ 0#").find(pattern[j]) != std::string::npos)
      conversion.push_back(pattern[j++]);
    // Width and precision take at most three digits each; a fourth digit is then met where the
    // conversion letter must stand, and the pattern is refused.
    for (int k = 0; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && k < 3; ++k)
      conversion.push_back(pattern[j++]);
    if (j < pattern.size() && pattern[j] == '.') {
      conversion.push_back(pattern[j++]);
      for (int k = 0; j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && k < 3; ++k)
        conversion.push_back(pattern[j++]);
    }
    if (j >= pattern.size() || std::string_view("diuxXo").find(pattern[j]) == std::string::npos)
      return std::nullopt;
    conversion.push_back(pattern[j]);
    const int value = next != args.end() ? *next++ : 0;
    // A result longer than 63 characters, which a large width can ask for, is cut by snprintf
    // rather than written past the buffer.
    std::array<char, 64> buffer{};
    // The format is built above from checked characters only: one integer conversion.
    std::snprintf(buffer.data(), buffer.size(), conversion.c_str(), value);  // NOLINT
    out += buffer.data();
    i = j;
  }
  return out;
}

struct Usage {
  std::mutex lock;
  const DeviceTable* table = nullptr;
  // The size of this array is the limit of 256 that AddDeviceUsage and DeviceUsage test before
  // indexing.
  std::array<std::atomic<int>, 256> counters{};
};

Usage& UsageCounters() {
  static auto* usage = new Usage;  // read until exit
  return *usage;
}

// The counters belong to one device table: a new table starts them at 0.
Usage& UsageFor(const DeviceTable& table) {
  Usage& usage = UsageCounters();
  // The lock covers the table check and the reset. Callers change and read the counters after it
  // is released, which is why they are atomic.
  std::lock_guard hold(usage.lock);
  if (usage.table != &table) {
    usage.table = &table;
    for (auto& c : usage.counters) c.store(0);
  }
  return usage;
}

}  // namespace

// Only the start of the name has to match, and what follows is read as a number: "mag12.3" gives
// kMAG and 12, "MAG" gives kMAG and 0.
DeviceKind DeviceKindOf(std::string_view device, int* number) {
  for (const auto& k : kKinds) {
    if (text::StartsWithNoCase(device, k.prefix)) {
      if (number) *number = AtoiView(device.substr(k.prefix.size()));
      return k.kind;
    }
  }
  // A number of -1 fails the range checks of the callers, whereas 0 would name a first device.
  if (number) *number = -1;
  return DeviceKind::kNone;
}

// `missing` stands for an absent dot only: a dot without digits after it, as in "MAG0.Archiving",
// gives 0. `dot` receives the position found, or npos, so that a caller can go on to the next dot.
int NumberAfterDot(std::string_view text, std::size_t from, int missing, std::size_t* dot) {
  const std::size_t at = from < text.size() ? text.find('.', from) : std::string_view::npos;
  if (dot) *dot = at;
  if (at == std::string_view::npos) return missing;
  return AtoiView(text.substr(at + 1));
}

int GetDeviceDirectory(std::string_view device, std::string& folder) {
  folder.clear();
  int n = 0;
  const DeviceKind kind = DeviceKindOf(device, &n);
  if (kind == DeviceKind::kNone) return 0;
  const auto table = CurrentDevices();
  const auto* folders = FoldersOf(*table, kind);
  // The number can be negative, since "MAG-1" reads as -1, so both ends are checked before the
  // cast to an unsigned index.
  if (!folders || n < 0 || n >= static_cast<int>(folders->size())) return 0;
  const std::string& text = (*folders)[static_cast<std::size_t>(n)];
  // "NULL" is what a missing MAGDevice0 and its kin read as: no folder, never one named so.
  if (!NamesDeviceFolder(text)) return 0;
  std::optional<std::string> filled;
  if (kind == DeviceKind::kCACHE) {
    std::size_t first = 0;
    // For "CACHE1.4.7" the 1 has selected the pattern, the dot at position 6 gives j = 4, and the
    // search from position 7 finds the next dot and gives c = 7. A pattern "cd%d/%d" then becomes
    // "cd4/7".
    const int j = NumberAfterDot(device, 0, 0, &first);
    const int c =
        first == std::string_view::npos ? 0 : NumberAfterDot(device, first + 1, 0, nullptr);
    filled = FillPattern(text, {j, c});
  } else if (kind == DeviceKind::kJUKEBOX) {
    filled = FillPattern(text, {NumberAfterDot(device, 0, 0)});
  } else {
    // MAG and MIRROR folders are taken literally, so a '%' in them stays as it is.
    filled = text;
  }
  if (!filled || filled->empty()) return 0;
  folder = NativePath(*filled);
  if (folder.back() != '/') folder.push_back('/');
  return 1;
}

std::string DeviceFolder(std::string_view device) {
  std::string folder;
  GetDeviceDirectory(device, folder);
  return folder;
}

bool IsSafeStoredName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  std::size_t start = 0;
  // `<=` lets the loop see the empty level after a final separator: "a/" is refused at start = 2.
  // A name without one leaves the loop with start one past the size.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view level = name.substr(start, end - start);
    if (level.empty() || level == "." || level == ".." || level.size() > 255) return false;
    // The cast keeps bytes of 0x80 and above, as in UTF-8 names, from counting as control
    // characters where char is signed.
    for (const char c : level)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    start = end + 1;
  }
  return true;
}

std::string StoredFilePath(std::string_view device, std::string_view object_file) {
  std::string folder;
  if (!GetDeviceDirectory(device, folder) || !IsSafeStoredName(object_file)) return {};
  // The folder ends in '/' and the accepted name does not begin with a separator, so exactly one
  // stands between them.
  return folder + NativePath(object_file);
}

std::string JoinStoredName(std::string_view folder, std::string_view object_file) {
  if (folder.empty() || !IsSafeStoredName(object_file)) return {};
  std::string path(folder);
  if (path.back() != '/') path.push_back('/');
  return path + NativePath(object_file);
}

bool SameFolder(std::string_view a, std::string_view b) {
  std::string x = NormalisePath(a), y = NormalisePath(b);
  if (!x.empty() && x.back() == '/') x.pop_back();
  if (!y.empty() && y.back() == '/') y.pop_back();
  if (x == y) return true;
  // Two different texts can still reach the same folder, so the identities decide. If either
  // lookup fails, the answer is false.
  const auto first = platform::GetFileIdentity(x.empty() ? "." : x);
  const auto second = platform::GetFileIdentity(y.empty() ? "." : y);
  return first && second && first->SameFile(*second);
}

bool SameFileSystem(std::string_view a, std::string_view b) {
  const auto first = platform::GetFileIdentity(std::string(a));
  const auto second = platform::GetFileIdentity(std::string(b));
  return first && second && first->device == second->device;
}

std::string NormalisePath(std::string_view path) {
  const std::string native = NativePath(path);
  const bool absolute = !native.empty() && native.front() == '/';
  // The levels are views into `native`, which must stay unchanged until they have been joined
  // again.
  std::vector<std::string_view> levels;
  std::string_view rest(native);
  while (!rest.empty()) {
    const std::size_t end = rest.find('/');
    const std::string_view level = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (level.empty() || level == ".") continue;
    // A ".." removes the level before it unless that is itself a kept "..": "a/../../b" becomes
    // "../b", while "/../b" becomes "/b".
    if (level == ".." && !levels.empty() && levels.back() != "..") {
      levels.pop_back();
    } else if (level == ".." && absolute) {
      continue;  // above the root is the root
    } else {
      levels.push_back(level);
    }
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out.push_back('/');
    out.append(levels[i]);
  }
  // A final '/' is kept only when levels remain, so "a/b/" stays as it is but "./" becomes empty.
  // Callers that compare folders have to even this out themselves.
  const bool trailing = !native.empty() && native.back() == '/' && !levels.empty();
  if (trailing) out.push_back('/');
  return out;
}

std::optional<std::string> PathInsideFolder(std::string_view path, std::string_view folder) {
  std::string f = NormalisePath(folder);
  if (f.empty()) return std::nullopt;
  // The final '/' makes the comparison stop at a level boundary: "/data/img" must not hold
  // "/data/img2/a.tif".
  if (f.back() != '/') f.push_back('/');
  const std::string p = NormalisePath(path);
  // The path has to be longer than the folder, so the folder itself does not count as inside and
  // the returned name is never empty.
  if (p.size() <= f.size() || p.compare(0, f.size(), f) != 0) return std::nullopt;
  return p.substr(f.size());
}

namespace {

// `path` taken from the current folder, normalised ("" when it cannot be made absolute).
std::string AbsoluteText(std::string_view path) {
  std::error_code error;
  const auto absolute = std::filesystem::absolute(NativePath(std::string(path)), error);
  return error ? std::string() : absolute.lexically_normal().string();
}

}  // namespace

// The lowest device number wins within a pass, even if a later device has a deeper matching
// folder. With working folder /srv and device folder "store/", "/srv/store/a/b.tif" fails the
// first pass and matches in the second, giving the name "a/b.tif" and the folder still as
// "store/".
std::optional<DeviceAndName> FindMAGDeviceOfPath(std::string_view path) {
  const auto table = CurrentDevices();
  // First as written; then both taken from the current folder, so that an absolute path names
  // a file of a relative device folder (and the other way round).
  for (const bool absolute : {false, true}) {
    const std::string whole = absolute ? AbsoluteText(path) : std::string(path);
    for (std::size_t n = 0; n < table->MAG.size(); ++n) {
      const std::string device = "MAG" + std::to_string(n);
      std::string folder;
      if (!GetDeviceDirectory(device, folder)) continue;
      const std::string root = absolute ? AbsoluteText(folder) : folder;
      if (root.empty() || whole.empty()) continue;
      if (auto name = PathInsideFolder(whole, root)) return DeviceAndName{device, folder, *name};
    }
  }
  return std::nullopt;
}

// Anything after the number is ignored, so "MAG0.3" counts on MAG0. A negative amount lowers the
// counter, and nothing stops it at 0.
int AddDeviceUsage(std::string_view device, int amount) {
  int n = 0;
  if (DeviceKindOf(device, &n) != DeviceKind::kMAG) return 0;
  const auto table = CurrentDevices();
  if (n < 0 || n >= static_cast<int>(table->MAG.size()) || n >= 256) return 0;
  UsageFor(*table).counters[static_cast<std::size_t>(n)] += amount;
  return 1;
}

int DeviceUsage(int n) {
  const auto table = CurrentDevices();
  if (n < 0 || n >= static_cast<int>(table->MAG.size()) || n >= 256) return 0;
  return UsageFor(*table).counters[static_cast<std::size_t>(n)].load();
}

int IsDirectory(std::string_view path) {
  if (path.empty()) return 0;
  std::string p(path.substr(0, 1023));
  // The size test keeps "/" from being reduced to an empty path.
  if (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  const auto info = platform::GetFileInfo(NativePath(p));
  return info && info->is_folder ? 1 : 0;
}

int DeviceUsedKB(std::string_view device) {
  std::string folder;
  if (!GetDeviceDirectory(device, folder)) return -1;
  const auto entries = platform::ListFolder(folder);
  if (!entries) return -1;
  unsigned long long bytes = 0;
  for (const auto& entry : *entries) {
    if (!entry.is_folder || text::EqualsNoCase(entry.name, "INCOMING") ||
        text::EqualsNoCase(entry.name, "BIN"))
      continue;
    const std::string sub = folder + entry.name + "/";
    const auto files = platform::ListFolder(sub);
    // A sub folder that cannot be listed adds nothing to the total; only a failure on the device
    // folder itself gives -1.
    if (!files) continue;
    for (const auto& file : *files) {
      if (file.is_folder) continue;  // only files one level down count
      if (const auto info = platform::GetFileInfo(sub + file.name); info && !info->is_folder)
        bytes += info->size;
    }
  }
  // Bytes are summed first and rounded once: files of 700 and 800 bytes give 1500 / 1024 = 1.46,
  // so 1 KB, where rounding each file would give 2.
  return static_cast<int>(std::llround(static_cast<double>(bytes) / 1024.0));
}

int MakeValueCondition(std::string_view value, std::string& condition, const Database& db) {
  condition = MakeCondition("", QuoteSqlCondition(value, db.Dialect(), CurrentSqlTextFlags()));
  // The column name is passed as empty, so a space meant to follow it may come first; one is
  // removed.
  if (!condition.empty() && condition.front() == ' ') condition.erase(0, 1);
  return 1;
}

int MakeExactCondition(std::string_view value, std::string& condition, const Database& db) {
  // Built directly from the quoted literal, without MakeCondition, so the operator is '=' for
  // every value.
  condition = "= " + QuoteSqlLiteral(value, db.Dialect(), CurrentSqlTextFlags());
  return 1;
}

}  // namespace tarvo
