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

// Main-section keys read outside the settings tables, each with how it is read. Every key that
// the program reads from the main section through GetMainIni or GetMainIniInt is here or in
// the settings tables (a unit test holds the sources to that).
enum class Read { kNumber, kText };
struct MainKey {
  std::string_view name;
  Read read;
};
constexpr MainKey kMainKeysElsewhere[] = {
    {"SqLite", Read::kNumber},
    {"Postgres", Read::kNumber},
    {"Mysql", Read::kNumber},
    {"DoubleBackSlashToDB", Read::kNumber},
    {"UseEscapeStringConstants", Read::kNumber},
    {"LongQueryDBF", Read::kNumber},
    {"PackDBF", Read::kNumber},
    {"IndexDBF", Read::kNumber},
    {"MAGDevices", Read::kNumber},
    {"MIRRORDevices", Read::kNumber},
    {"CACHEDevices", Read::kNumber},
    {"JUKEBOXDevices", Read::kNumber},
    {"MAGDeviceThreshHold", Read::kNumber},
    {"MAGDeviceFullThreshHold", Read::kNumber},
    {"IgnoreMAGDeviceThreshHold", Read::kNumber},
    {"NightlyCleanThreshhold", Read::kNumber},
    {"ExportConverters", Read::kNumber},
    {"ImportConverters", Read::kNumber},
    {"Prefetcher", Read::kNumber},
    {"NoDicomCheck", Read::kNumber},
    {"ForwardAssociationRelease", Read::kNumber},
    {"ForwardAssociationCloseDelay", Read::kNumber},
    {"ForwardAssociationRefreshDelay", Read::kNumber},
    {"RetryForwardFailed", Read::kNumber},
    {"RetryForwardRemoteDICOMError", Read::kNumber},
    {"MaximumExportRetries", Read::kNumber},
    {"MaximumDelayedFetchForwardRetries", Read::kNumber},
    {"DelayedForwarderThreads", Read::kNumber},
    {"WEBReadOnly", Read::kNumber},
    {"WEBPush", Read::kNumber},
    {"UseBuiltInJPEG", Read::kNumber},
    {"UseBuiltInDecompressor", Read::kNumber},
    {"StopOnJPEGWarnings", Read::kNumber},
    {"DecompressNon16BitsJpeg", Read::kNumber},
    {"SendUpperCaseAE", Read::kNumber},
    {"OverlapVirtualGet", Read::kNumber},
    {"MaxFileNameLength", Read::kNumber},
    {"ImportExportDragAndDrop", Read::kNumber},
    {"IgnoreOutOfMemoryErrors", Read::kNumber},
    {"SQLiteStartup", Read::kText},
    {"WatchFolder", Read::kText},
    {"TempDir", Read::kText},
    {"InstructingPeers", Read::kText},
    {"FileNameSyntax", Read::kText},
    {"WebServerFor", Read::kText},
    {"WEBScriptAddress", Read::kText},
    {"WEBMAG0Address", Read::kText},
    {"WebCodeBase", Read::kText},
    {"Dictionary", Read::kText},
    {"LRUSort", Read::kText},
    {"ForwardAssociationLevel", Read::kText},
    {"UIDPrefix", Read::kText},
    {"ArchiveConverter0", Read::kText},
    {"MoveDeviceConverter0", Read::kText},
    // A folder, or a number; read by its leading integer to decide whether to copy at all.
    {"MIRRORDevice0", Read::kText},
    {"ziptime", Read::kText},
};

const MainKey* FindMainKey(std::string_view key) {
  for (const MainKey& entry : kMainKeysElsewhere)
    if (text::EqualsNoCase(entry.name, key)) return &entry;
  return nullptr;
}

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

// The main-section keys read with a number after their name: the devices, the converters and
// their filters, the virtual servers.
constexpr std::string_view kNumberedMainKeys[] = {"MAGDevice",
                                                  "MIRRORDevice",
                                                  "CACHEDevice",
                                                  "JUKEBOXDevice",
                                                  "ImportConverter",
                                                  "ExportConverter",
                                                  "ExportFilter",
                                                  "ExportModality",
                                                  "ExportStationName",
                                                  "ExportCallingAE",
                                                  "ExportCalledAE",
                                                  "VirtualServerFor",
                                                  "VirtualServerPerSeries"};

bool IsNumberedMainKey(std::string_view key) {
  for (const std::string_view name : kNumberedMainKeys)
    if (NumberedKey(key, name)) return true;
  return false;
}

bool IsNumberKey(std::string_view key) {
  const MainKey* entry = FindMainKey(key);
  return IsNumberSettingsKey(key) || (entry && entry->read == Read::kNumber);
}

// A key that only the main section gives meaning to.
bool IsMainKey(std::string_view key) {
  return IsSettingsKey(key) || FindMainKey(key) || IsNumberedMainKey(key);
}

// A [lua] key: an event, or a converter's Lua form ("ImportConverter0", "ExportConverter3").
bool IsLuaKey(std::string_view key) {
  if (InList(kLuaEvents, key)) return true;
  const std::string lower = LowerAscii(key);
  const std::size_t at = lower.rfind("converter");
  return at != std::string::npos && at > 0 && NumberedKey(lower.substr(at), "converter");
}

// Whether the number reader takes the whole value: blanks, a sign, digits and blanks (or
// nothing, which is a default).
bool IsWholeNumber(std::string_view value) {
  value = text::Trim(value);
  if (value.empty()) return true;
  if (value.front() == '-' || value.front() == '+') value.remove_prefix(1);
  return !value.empty() &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What to write in place of a word where a number belongs.
std::string NumberAdvice(std::string_view value) {
  const std::string word = LowerAscii(text::Trim(value));
  for (const std::string_view yes : {"yes", "true", "on", "y"})
    if (word == yes) return "write 1";
  for (const std::string_view no : {"no", "false", "off", "n"})
    if (word == no) return "write 0";
  return "write a whole number (1 for yes, 0 for no)";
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
      if (!IsNumberKey(key) || IsWholeNumber(value)) return;
      if (IniHoldsNumber(value))
        Report(line, std::string(key) + " = " + std::string(value) +
                         ": the value must be a number; it is read as " +
                         std::to_string(IniNumber(value)));
      else
        Report(line, std::string(key) + " = " + std::string(value) +
                         " is no number: " + NumberAdvice(value) + "; until then " +
                         std::string(key) + " keeps its default");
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

bool IsMainSectionKey(std::string_view key) { return IsMainKey(key); }

std::vector<std::string> CheckIniText(std::string_view file_name, std::string_view text,
                                      std::string_view main_section) {
  Checker checker{"*** " + std::string(file_name) + " line ", LowerAscii(main_section), {}};
  // Per section and key: the line that gave it first, and the main section's device values.
  std::map<std::pair<std::string, std::string>, int> first_line;
  std::map<std::string, std::pair<int, std::string>> main_values;
  std::string section;  // where the lines stand, as the reader has it
  ForEachIniLine(text, [&](const IniLine& line) {
    const int number = line.number;
    switch (line.kind) {
      case IniLine::Kind::kComment:
        return;
      case IniLine::Kind::kSection:
        section = line.section;
        return;
      case IniLine::Kind::kBrokenSection:
        checker.Report(number, Quoted(line.text) + " is no section header: it lacks its ']', " +
                                   "so the lines below it stay in " +
                                   (section.empty() ? "no section" : "[" + section + "]"));
        return;
      case IniLine::Kind::kKey:
        break;
    }
    if (line.text.front() == '#' || line.text.front() == '\t') {
      checker.Report(number,
                     Quoted(line.text) + (line.text.front() == '#'
                                              ? " is read as a setting: comments begin with ';'"
                                              : " begins with a tab, so its key is never found"));
      return;
    }
    if (!line.has_equals) {
      checker.Report(number,
                     Quoted(line.text) + " is neither a comment, a [section] nor key = value");
      return;
    }
    const auto [at, fresh] = first_line.try_emplace({section, LowerAscii(line.key)}, number);
    if (!fresh) {
      checker.Report(number, std::string(line.key) + " is given again; the first value, on line " +
                                 std::to_string(at->second) + ", is the one used");
      return;
    }
    checker.CheckKey(number, section, line.key, line.value);
    if (section == checker.main)
      main_values[LowerAscii(line.key)] = {number, std::string(line.value)};
  });

  // Every MAG device needs its folder: without one, objects would go to a folder "NULL".
  const auto count = main_values.find("magdevices");
  const int devices =
      count == main_values.end() ? 1 : std::max(0, IniSettingNumber(count->second.second, "1"));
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
