// ExecuteConverter: selection of the converter line, the [lua] override and the filters, then
// the statement loop of interpreter.cpp.
#include "convert/converter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "convert/forward.h"
#include "convert/interpreter.h"
#include "convert/live_values.h"
#include "convert/upcalls.h"
#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

struct FamilyRow {
  int number;
  std::string_view name;
};

// These numbers match exactly: 1200 is Retrieve, but 1203 finds no row and ends up as Import with
// index 3. Compression is absent because it covers a range, which FamilyName tests after the
// table.
constexpr FamilyRow kFamilies[] = {
    {1000, "Query"},
    {1100, "WorkListQuery"},
    {1200, "Retrieve"},
    {1300, "RetrieveResult"},
    {1500, "QueryResult"},
    {1600, "ModalityWorkListQueryResult"},
    {1700, "MergeSeries"},
    {1800, "MergeStudies"},
    {1900, "Archive"},
    {2000, "MoveDevice"},
    {2100, "RejectedImage"},
    {2200, "RejectedImageWorkList"},
    {2300, "VirtualServerQuery"},
    {2400, "VirtualServerQueryResult"},
    {2500, "Regen"},
    {2600, "RegenFail"},
};

// Runs of converters on this thread, nested ones included.
thread_local int active_runs = 0;

// Counts a run for as long as the object lives, so each return below its construction takes the
// run off again. Runs on other threads do not add to this depth.
struct RunCount {
  RunCount() { ++active_runs; }
  ~RunCount() { --active_runs; }
};

// A filter setting: present but empty disables the converter; else it must match.
bool FilterPasses(std::string_view key, std::string_view value, std::size_t size) {
  const std::string filter = GetMainIni(key, "*", size);
  return !filter.empty() && MatchFilter(value, filter) != 0;
}

}  // namespace

// The name is also the stem of the ini keys: 1403 gives Compression with index 3, hence the key
// CompressionConverter3 and the filter CompressionModality3.
std::string_view FamilyName(int number) {
  for (const FamilyRow& row : kFamilies)
    if (row.number == number) return row.name;
  if (number >= 1400 && number <= 1499) return "Compression";
  return "Import";
}

int FamilyIndex(int number) { return number < 0 ? number : number % 100; }

// Numbers of different families share slots, since the last two digits decide: 5 and 1205 both
// give slot 5, while 25 and -1 both land in the last one, 19.
int ForwardSlot(int number) {
  if (number < 0) return kForwardSlotCount - 1;
  const int index = number % 100;
  return index < kForwardSlotCount ? index : kForwardSlotCount - 1;
}

int NestedRuns() { return active_runs; }

// Works in a fixed order: depth check, Lua override, filters, line. The override is taken before
// the filters are read, so they do not hold it back, and a caller's text (negative number) goes to
// the statement loop past both.
int ExecuteConverter(DICOMCommandObject* command, DICOMDataObject* object, int number,
                     const char* modality, const char* station, const char* sop,
                     const char* patient, ExtendedPDU_Service* association, std::string* storage,
                     std::string_view text) {
  if (!object) {
    if (number >= 0 && number < kForwardSlotCount) CloseForwardSlot(number);
    return kNotRun;
  }
  const std::string_view family = FamilyName(number);
  const int index = FamilyIndex(number);
  if (active_runs >= kMaxNesting) {
    ConsoleSink.Printf("*** %sconverter%d.%d: converters nested more than %d deep; not run\n",
                       std::string(family).c_str(), index, 0, kMaxNesting);
    return kNotRun;
  }
  // Made after the depth check, so a refused run is not counted: sixteen runs may be active, and
  // the seventeenth is turned away.
  const RunCount counted;
  std::string key;
  if (number >= 0) {
    if (MainSection().empty()) return kNotRun;
    key = std::string(family) + "Converter" + std::to_string(index);
    const std::string override_chunk = GetIniString("lua", key, "", ConfigFile(), 512);
    if (!override_chunk.empty()) {
      ConverterScriptData data;
      data.association = association;
      data.command = command;
      data.object = object;
      data.number = number;
      data.modality = modality ? modality : "";
      data.station = station ? station : "";
      data.sop = sop ? sop : "";
      data.patient = patient ? patient : "";
      data.storage = storage;
      // Set before the chunk runs: one that leaves the result alone counts as done, not as
      // kNotRun.
      data.result = kDone;
      RunLua(association, override_chunk, data);
      return data.result;
    }
  }

  // A statement line: its macros read these values.
  LiveValues values(object, association, modality, station, sop, patient);
  RunContext ctx;
  ctx.family = family;
  ctx.number = number;
  ctx.index = index;
  ctx.command = command;
  ctx.association = association;
  ctx.storage = storage;
  ctx.values = &values;
  if (number < 0) return RunStatementLoop(ctx, text, ImportRules());

  const std::string suffix = std::to_string(index);
  // A null modality or station skips its own filter, but the two AE filters below apply to every
  // numbered run that gets this far, with the titles that LiveValues supplies.
  if (modality && !FilterPasses(std::string(family) + "Modality" + suffix, modality, 64))
    return kNotRun;
  if (station && !FilterPasses(std::string(family) + "StationName" + suffix, station, 64))
    return kNotRun;
  if (!FilterPasses(std::string(family) + "CallingAE" + suffix, values.CallingAE(), 18))
    return kNotRun;
  if (!FilterPasses(std::string(family) + "CalledAE" + suffix, values.CalledAE(), 18))
    return kNotRun;

  const std::string line = GetMainIni(key, "", 512);
  if (line.empty()) return kNotRun;
  return RunStatementLoop(ctx, line, ImportRules());
}

bool ConverterConfigured(int number) {
  if (MainSection().empty()) return false;
  const std::string key =
      std::string(FamilyName(number)) + "Converter" + std::to_string(FamilyIndex(number));
  return !GetIniString("lua", key, "", ConfigFile(), 512).empty() ||
         !GetMainIni(key, "", 512).empty();
}

std::vector<int> ConfiguredImportConverters() {
  // Worked out again whenever the settings' table changes: a list kept by the file's own stamp
  // could be made from the settings as they were a moment before the file changed, and then
  // kept after they moved on.
  struct Cache {
    std::mutex lock;
    std::shared_ptr<const IniTable> table;  // held, so that its address is not reused
    std::string file;
    std::vector<int> numbers;
  };
  static auto* cache = new Cache;  // never destroyed: read until exit
  const std::string file = ConfigFile();
  // Taken before the converters are looked up: if the settings change during the loop below, the
  // list is stored under the older table, and the next call sees a different one and works it out
  // again.
  auto table = CurrentIniTable(file);
  std::lock_guard<std::mutex> hold(cache->lock);
  // A null table is never a hit, so the list is then built anew on each call.
  if (table && cache->table == table && cache->file == file) return cache->numbers;
  std::vector<int> numbers;
  const int count = GetMainIniInt("ImportConverters", "99");
  for (int i = 0; i < count; ++i)
    if (ConverterConfigured(i)) numbers.push_back(i);
  cache->table = std::move(table);
  cache->file = file;
  cache->numbers = numbers;
  return numbers;
}

// The order of the tests matters: "*CT*" must be caught as "contains" before its last star makes
// it a prefix. "**" leaves an empty inner text, which is found in every value. Blanks are trimmed
// from the value alone, so a trailing blank in the filter counts.
int MatchFilter(std::string_view value, std::string_view filter) {
  if (filter == "*") return 1;
  if (value.size() > 511) value = value.substr(0, 511);
  value = text::TrimRight(value, " ");
  const std::size_t n = filter.size();
  if (n > 1 && filter.front() == '*' && filter.back() == '*') {
    const std::string inner = text::LowerAscii(filter.substr(1, n - 2));
    return text::LowerAscii(value).find(inner) != std::string::npos ? 1 : 0;
  }
  if (n > 1 && filter.back() == '*')
    return text::StartsWithNoCase(value, filter.substr(0, n - 1)) ? 1 : 0;
  if (n > 1 && filter.front() == '*') return text::EndsWithNoCase(value, filter.substr(1)) ? 1 : 0;
  return text::EqualsNoCase(value, filter) ? 1 : 0;
}

std::time_t MakeTimeFromTm(std::tm* time) { return std::mktime(time); }

int IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') ? 1 : 0;
}

// For example "  1F" gives 31 with length 4 but 1 with length 3, as the two blanks use up part of
// it. No digit gives 0, and past eight digits the upper ones are shifted out of the 32 bits.
std::uint32_t HexToInt(std::string_view text, std::size_t length) {
  std::uint32_t value = 0;
  std::size_t i = 0;
  const std::size_t end = std::min(length, text.size());
  while (i < end && text[i] == ' ') ++i;
  for (; i < end && IsHexDigit(text[i]); ++i) {
    const char c = text[i];
    const int digit = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

}  // namespace tarvo::convert
