/*
 * Answers a C-FIND request by merging records from up to ten virtual servers with those of the
 * local database engine, or by a single worklist query. The level text read from the identifier
 * picks the engine, and each query root narrows the levels it accepts through EngineFor. The
 * converter hooks turn a destroy answer into false and let other statuses pass. Level and
 * RecordCount are overwritten by each search, while the skip second is shared between associations
 * and therefore atomic.
 */
#include "query/query_search.h"

#include <atomic>

#include <ctime>
#include "database/sql_value.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "query/answer_charset.h"
#include "query/db_query.h"
#include "query/duplicates.h"
#include "query/match.h"
#include "query/query_log.h"
#include "query/upcalls.h"
#include "query/virtual_query.h"
#include "query/worklist_query.h"

namespace tarvo {

namespace {

// The second in which a result hook found no QueryResult converter configured;
// 0 when no skip is in force. A lost update only lets one result more or less
// skip a converter run that could not have done anything.
std::atomic<long long> skip_second{0};

long long NowSeconds() { return static_cast<long long>(std::time(nullptr)); }

// The level text of an identifier, at most 10 characters.
std::string ReadLevel(const DICOMDataObject& identifier) {
  const VR* vr = identifier.GetVR(tag::QueryRetrieveLevel);
  if (!vr || vr->empty()) return {};
  std::string text =
      FindLayoutEntry(vr->Group, vr->Element) ? VRValueText(vr) : std::string(vr->text());
  // Only NULs are stripped here, not spaces, which is one reason LevelEngine compares prefixes.
  text = text.substr(0, 10);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

bool Prefix(std::string_view level, std::string_view prefix) {
  return level.substr(0, prefix.size()) == prefix;
}

// Case-sensitive, and text after the keyword is ignored: "SERIES " gives 2, while "series" or an
// empty level gives -1.
int LevelEngine(std::string_view level) {
  if (Prefix(level, "PATIENT")) return 0;
  if (Prefix(level, "STUDY")) return 1;
  if (Prefix(level, "SERIES")) return 2;
  if (Prefix(level, "IMAGE")) return 3;
  return -1;
}

void DumpFirst(const char* name, const QueryResults& results) {
  if (query_log::Level() < 3 || results.records.empty() ||
      std::string_view(name) == "PatientRootQuery")
    return;
  query_log::Debug("First record of cleaned response:\n");
  DumpDICOMObject(*results.records.front());
}

void LogLevel(const char* name, const std::string& level, const DICOMDataObject& identifier) {
  query_log::Console("(%s) search level: %s\n", name, level.c_str());
  if (query_log::Level() >= 2) DumpDICOMObject(identifier);
}

}  // namespace

bool ServerQuery::QueryConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                                     DICOMDataObject* identifier) {
  return RunConverter(command, identifier, converter::kQuery, {}, association) !=
         converter::kDestroy;
}

bool ServerQuery::ResultConverterHook(ExtendedPDU_Service* association, DICOMCommandObject* command,
                                      DICOMDataObject* result) {
  if (!result) return true;  // a counted entry carries nothing to convert
  // With the skip set in second 100, results in that second pass unconverted. The first one in a
  // later second clears the skip and still passes; the next one tries the converters again.
  if (const long long second = skip_second.load(); second != 0) {
    if (second != NowSeconds()) skip_second.store(0);
    return true;
  }
  const int status = RunConverter(command, result, converter::kQueryResult, {}, association);
  // The status alone is not enough: a skip set while a converter is configured would let later
  // results bypass it.
  if (status == converter::kNoConverter && !ConverterConfigured(converter::kQueryResult))
    skip_second.store(NowSeconds());
  return status != converter::kDestroy;
}

bool ServerQuery::SearchOn(DICOMDataObject& identifier, QueryResults& results) {
  Level = ReadLevel(identifier);
  LogLevel(Name(), Level, identifier);
  // Bit n selects virtual server n, so a mask of 5 asks servers 0 and 2; zero selects them all.
  unsigned mask = VRValueAsUINT16(identifier.GetVR(tagx::VirtualServerMask));
  if (mask == 0) mask = kAllVirtualServers;
  int sources = 0;
  for (int n = 0; n < 10; ++n)
    if ((mask & (1u << n)) && VirtualQueryCached(identifier, Level, n, results) != 0) ++sources;
  // Marks where the engine's records begin, after those of the virtual servers.
  const size_t before = results.size();
  QueuePrefetch(identifier, 0);
  const int engine = EngineFor(Level);
  bool ok = false;
  // An unserved level leaves ok false, yet virtual server records stay in the list and are still
  // counted.
  if (engine >= 0)
    ok = QueryOnLevel(static_cast<QueryLevel>(engine), identifier, results, nullptr, {}) == 1;
  // Must follow the prefetch and the engine, which both take the identifier; later steps use the
  // saved Level.
  identifier.Reset();
  AddObjectCharacterSets(results, before);
  if (results.size() != before) ++sources;
  // One source alone is not checked for duplicates; one virtual server plus new engine records
  // makes two.
  if (sources >= 2) RemoveQueryDuplicates(Level, results);
  DumpFirst(Name(), results);
  RecordCount = static_cast<uint32_t>(results.size());
  return ok;
}

int PatientRootSearch::EngineFor(std::string_view level) const { return LevelEngine(level); }

int StudyRootSearch::EngineFor(std::string_view level) const {
  const int engine = LevelEngine(level);
  return engine == 0 ? -1 : engine;
}

// Series (2) and image (3) become -1; an unknown level is already -1.
int PatientStudyOnlySearch::EngineFor(std::string_view level) const {
  const int engine = LevelEngine(level);
  return engine > 1 ? -1 : engine;
}

bool WorkListSearch::QueryConverterHook(ExtendedPDU_Service* association,
                                        DICOMCommandObject* command, DICOMDataObject* identifier) {
  return RunConverter(command, identifier, converter::kWorkListQuery, {}, association) !=
         converter::kDestroy;
}

bool WorkListSearch::ResultConverterHook(ExtendedPDU_Service* association,
                                         DICOMCommandObject* command, DICOMDataObject* result) {
  if (!result) return true;
  return RunConverter(command, result, converter::kModalityWorkListQueryResult, {}, association) !=
         converter::kDestroy;
}

// Goes straight to the worklist query, without EngineFor, virtual servers or duplicate removal,
// and leaves the identifier unreset here.
bool WorkListSearch::SearchOn(DICOMDataObject& identifier, QueryResults& results) {
  Level = ReadLevel(identifier);
  LogLevel(Name(), Level, identifier);
  const bool ok = QueryOnModalityWorkList(identifier, results) == 1;
  DumpFirst(Name(), results);
  RecordCount = static_cast<uint32_t>(results.size());
  return ok;
}

}  // namespace tarvo
