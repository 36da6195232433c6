#include "runtime/ini_check.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <span>

#include "runtime/ini.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

using text::EqualsNoCase;
using text::LowerAscii;

// Main-section keys read as numbers outside the settings tables.
constexpr std::string_view kOtherNumberKeys[] = {"SqLite",
                                                 "Postgres",
                                                 "Mysql",
                                                 "DoubleBackSlashToDB",
                                                 "UseEscapeStringConstants",
                                                 "LongQueryDBF",
                                                 "PackDBF",
                                                 "IndexDBF",
                                                 "MAGDevices",
                                                 "MIRRORDevices",
                                                 "CACHEDevices",
                                                 "JUKEBOXDevices",
                                                 "MAGDeviceThreshHold",
                                                 "MAGDeviceFullThreshHold",
                                                 "IgnoreMAGDeviceThreshHold",
                                                 "NightlyCleanThreshhold",
                                                 "ExportConverters",
                                                 "ImportConverters",
                                                 "Prefetcher",
                                                 "NoDicomCheck",
                                                 "ForwardAssociationRelease",
                                                 "ForwardAssociationCloseDelay",
                                                 "ForwardAssociationRefreshDelay",
                                                 "RetryForwardFailed",
                                                 "RetryForwardRemoteDICOMError",
                                                 "MaximumExportRetries",
                                                 "MaximumDelayedFetchForwardRetries",
                                                 "DelayedForwarderThreads",
                                                 "WEBReadOnly",
                                                 "WEBPush",
                                                 "UseBuiltInJPEG",
                                                 "UseBuiltInDecompressor",
                                                 "StopOnJPEGWarnings",
                                                 "DecompressNon16BitsJpeg",
                                                 "SendUpperCaseAE",
                                                 "OverlapVirtualGet",
                                                 "MaxFileNameLength",
                                                 "ImportExportDragAndDrop"};

// Main-section keys read as text outside the settings tables.
constexpr std::string_view kOtherTextKeys[] = {
    "SQLiteStartup",  "WatchFolder",  "TempDir",          "InstructingPeers",
    "FileNameSyntax", "WebServerFor", "WEBScriptAddress", "WEBMAG0Address",
    "WebCodeBase",    "Dictionary",   "LRUSort",          "ForwardAssociationLevel",
    "MIRRORDevice0"};

// The keys of the sections whose every key is known.
constexpr std::string_view kLuaEvents[] = {"startup",        "association", "command",
                                           "endassociation", "clienterror", "printserver",
                                           "nightly",        "background"};
constexpr std::string_view kWebDefaults[] = {
    "port", "address", "size", "dsize", "compress", "iconsize", "graphic", "viewer", "studyviewer"};

bool InList(std::span<const std::string_view> list, std::string_view key) {
  for (const std::string_view entry : list)
    if (EqualsNoCase(entry, key)) return true;
  return false;
}

// `name` followed by one or more digits.
bool NumberedKey(std::string_view key, std::string_view name) {
  if (key.size() <= name.size() || !text::StartsWithNoCase(key, name)) return false;
  for (const char c : key.substr(name.size()))
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsDeviceKey(std::string_view key) {
  for (const std::string_view kind : {"MAGDevice", "MIRRORDevice", "CACHEDevice", "JUKEBOXDevice"})
    if (NumberedKey(key, kind)) return true;
  return false;
}

bool IsNumberKey(std::string_view key) {
  return IsNumberSettingsKey(key) || InList(kOtherNumberKeys, key);
}

// A key that only the main section gives meaning to.
bool IsMainKey(std::string_view key) {
  return IsSettingsKey(key) || InList(kOtherNumberKeys, key) || InList(kOtherTextKeys, key) ||
         IsDeviceKey(key);
}

// A [lua] key: an event, or a converter's Lua form ("ImportConverter0", "ExportConverter3").
bool IsLuaKey(std::string_view key) {
  if (InList(kLuaEvents, key)) return true;
  const std::string lower = LowerAscii(key);
  const std::size_t at = lower.rfind("converter");
  return at != std::string::npos && at > 0 && NumberedKey(lower.substr(at), "converter");
}

// What the number reader makes of the whole value: leading blanks, a sign, digits and
// trailing blanks; anything else is a mistake (an empty value is a default, not a mistake).
bool IsNumberText(std::string_view value) {
  value = text::Trim(value);
  if (value.empty()) return true;
  if (value.front() == '-' || value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return false;
  for (const char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

// The line as the message quotes it: control bytes other than tabs shown as '?'.
std::string Quoted(std::string_view line) {
  std::string out = "'";
  for (const char c : line)
    out.push_back(std::iscntrl(static_cast<unsigned char>(c)) && c != '\t' ? '?' : c);
  return out + "'";
}

struct Checker {
  std::string prefix;  // "*** FILE line "
  std::string main;    // lower-cased main section
  std::vector<std::string> found;

  void Report(int line, const std::string& what) {
    found.push_back(prefix + std::to_string(line) + ": " + what);
  }

  // A key = value line under `section` (lower-cased; empty before the first section).
  void CheckKey(int line, const std::string& section, std::string_view key,
                std::string_view value) {
    const std::string shown = "[" + section + "]";
    if (section == main) {
      if (IsNumberKey(key) && !IsNumberText(value))
        Report(line, std::string(key) + " = " + std::string(value) +
                         ": the value must be a number; it is read as " +
                         std::to_string(IniNumber(value)));
      return;
    }
    if (section == "lua") {
      if (!IsLuaKey(key))
        Report(line, std::string(key) +
                         " under [lua] does nothing: [lua] holds only event scripts " +
                         "and converters' Lua forms" +
                         (IsMainKey(key) ? "; move it above [lua], into [" + main + "]" : ""));
      return;
    }
    if (section == "webdefaults") {
      if (!InList(kWebDefaults, key))
        Report(line, std::string(key) + " under [webdefaults] does nothing" +
                         (IsMainKey(key) ? "; move it into [" + main + "]" : ""));
      return;
    }
    if (section == "scripts") return;  // any name may be a script's
    if (IsMainKey(key))
      Report(line, std::string(key) +
                       (section.empty() ? " before the first section" : " under " + shown) +
                       " does nothing; move it into [" + main + "]");
  }
};

}  // namespace

std::vector<std::string> CheckIniText(std::string_view file_name, std::string_view text,
                                      std::string_view main_section) {
  Checker checker{"*** " + std::string(file_name) + " line ", LowerAscii(main_section), {}};
  std::string section;
  // Per section and key: the line that gave it first, and the main section's device values.
  std::map<std::pair<std::string, std::string>, int> first_line;
  std::map<std::string, std::pair<int, std::string>> main_values;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ' ' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        checker.Report(number, Quoted(line) + " is no section header: it lacks its ']', so the " +
                                   "lines below it stay in " +
                                   (section.empty() ? "no section" : "[" + section + "]"));
        continue;
      }
      section = LowerAscii(line.substr(1, close - 1));
      continue;
    }
    if (line.front() == '#' || line.front() == '\t') {
      checker.Report(
          number,
          Quoted(line) + (line.front() == '#' ? " is read as a setting: comments begin with ';'"
                                              : " begins with a tab, so its key is never found"));
      continue;
    }
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) {
      checker.Report(number, Quoted(line) + " is neither a comment, a [section] nor key = value");
      continue;
    }
    const std::string_view key = text::TrimRight(line.substr(0, equals));
    std::string_view value = text::Trim(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == value.back() &&
        (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    const auto [at, fresh] = first_line.try_emplace({section, LowerAscii(key)}, number);
    if (!fresh) {
      checker.Report(number, std::string(key) + " is given again; the first value, on line " +
                                 std::to_string(at->second) + ", is the one used");
      continue;
    }
    checker.CheckKey(number, section, key, value);
    if (section == checker.main) main_values[LowerAscii(key)] = {number, std::string(value)};
  }

  // Every MAG device needs its folder: without one, objects would go to a folder "NULL".
  const auto count = main_values.find("magdevices");
  const int devices = count == main_values.end() ? 1 : std::max(0, IniNumber(count->second.second));
  for (int n = 0; n < devices; ++n) {
    const std::string key = "MAGDevice" + std::to_string(n);
    const auto given = main_values.find(LowerAscii(key));
    if (given == main_values.end())
      checker.found.push_back("*** " + std::string(file_name) + ": " + key + " is missing from [" +
                              checker.main + "]: nothing is stored on MAG" + std::to_string(n) +
                              " until it names a folder");
    else if (given->second.second.empty())
      checker.Report(given->second.first, key + " is empty: nothing is stored on MAG" +
                                              std::to_string(n) + " until it names a folder");
  }
  return checker.found;
}

}  // namespace tarvo
