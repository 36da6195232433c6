// The query cache in front of the virtual servers (VirtualQueryCached).
#include <array>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/files.h"
#include "query/query_log.h"
#include "query/virtual_query.h"
#include "runtime/device_config.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i;
      for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
      t[i] = r;
    }
    return t;
  }();
  return table;
}

// The CRC register over `bytes`, started at 0 and not inverted at the end.
uint32_t Crc(std::span<const std::byte> bytes) {
  uint32_t r = 0;
  for (const std::byte b : bytes) r = (r >> 8) ^ CrcTable()[(r ^ static_cast<uint32_t>(b)) & 0xFF];
  return r;
}

// The elements of `object` in Pop order (group lengths included); the object
// is rebuilt unchanged.
template <typename Fn>
void ForEachPopped(DICOMDataObject& object, Fn fn) {
  std::vector<std::unique_ptr<VR>> elements;
  while (auto vr = object.Pop()) elements.push_back(std::move(vr));
  for (const auto& vr : elements) fn(*vr);
  for (auto& vr : elements) object.Push(std::move(vr));
}

uint32_t QueryHash(DICOMDataObject& q) {
  uint32_t h = 0;
  ForEachPopped(q, [&](const VR& vr) {
    h += Crc(vr.bytes()) + static_cast<uint32_t>(vr.Group) * 4523u +
         static_cast<uint32_t>(vr.Element) * 1023u;
  });
  return h;
}

bool SameElements(DICOMDataObject& a, DICOMDataObject& b) {
  std::vector<std::unique_ptr<VR>> x, y;
  while (auto vr = a.Pop()) x.push_back(std::move(vr));
  while (auto vr = b.Pop()) y.push_back(std::move(vr));
  bool same = x.size() == y.size();
  for (size_t i = 0; same && i < x.size(); ++i) {
    same = x[i]->Group == y[i]->Group && x[i]->Element == y[i]->Element &&
           x[i]->Length == y[i]->Length &&
           std::equal(x[i]->bytes().begin(), x[i]->bytes().end(), y[i]->bytes().begin());
  }
  for (auto& vr : x) a.Push(std::move(vr));
  for (auto& vr : y) b.Push(std::move(vr));
  return same;
}

std::string TextOf(const DICOMObject& object, Tag t) {
  const VR* vr = object.GetVR(t);
  if (!vr || vr->empty()) return {};
  return std::string(tarvo::text::TrimPadding(vr->text()));
}

void SetText(DICOMDataObject& object, Tag t, std::string_view text, uint16_t type, char pad) {
  object.DeleteVR(t);
  object.Push(VR::Text(t.group, t.element, text, type, pad));
}

void SetNonVirtual(DICOMDataObject& object) {
  object.DeleteVR(tagx::VirtualServerMask);
  object.SetUS(tagx::VirtualServerMask, static_cast<uint16_t>(kNoVirtualServers));
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[48];
  std::snprintf(text, sizeof text, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  return text;
}

// A date of 8 digits as reported, else "00000000" (so that no remote text
// can shape the cache path).
std::string CacheDate(const std::string& text) {
  if (text.size() != 8) return "00000000";
  for (const char c : text)
    if (c < '0' || c > '9') return "00000000";
  return text;
}

std::unique_ptr<DICOMDataObject> ReadFile(const fs::path& path) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return nullptr;
  PDU_Service codec;
  codec.AttachRTC(&GlobalDictionary, false);
  auto object = ReadDICOMFile(codec, path);
  if (object) object->RemoveMetaGroup();
  return object;
}

struct CacheFiles {
  fs::path folder, query, result;
};

CacheFiles FilesFor(const std::string& date, uint32_t key) {
  CacheFiles f;
  f.folder = fs::path(tarvo::MAG0Folder()) / "printer_files" / "querycache" / date.substr(0, 4) /
             date.substr(4, 4);
  char name[32];
  std::snprintf(name, sizeof name, "%08x", key);
  f.query = f.folder / (std::string(name) + ".query.dcm");
  f.result = f.folder / (std::string(name) + ".result.dcm");
  return f;
}

// Answers one study or series from its cache files; false on a miss.
bool ReadCache(const CacheFiles& files, DICOMDataObject& q, QueryResults& results,
               const std::string& patient, const std::string& study, const std::string& series) {
  auto stored = ReadFile(files.query);
  if (!stored || !SameElements(*stored, q)) return false;
  auto result = ReadFile(files.result);
  if (!result) return false;
  VR* sequence = result->GetVR(tagx::CachedRecords);
  if (!sequence) return false;
  int n = 0;
  if (sequence->SQObjectArray)
    for (uint32_t i = 0; i < sequence->SQObjectArray->Count; ++i) {
      results.records.push_back(CloneDICOMObject(sequence->SQObjectArray->Get(i)));
      ++n;
    }
  query_log::Debug("VirtualQueryCached: read %d cache records for %s:%s/%s from %s\n", n,
                   patient.c_str(), study.c_str(), series.c_str(), files.result.c_str());
  return true;
}

void WriteCache(const CacheFiles& files, DICOMDataObject& q, const QueryResults& results,
                size_t first) {
  std::error_code error;
  fs::create_directories(files.folder, error);
  DICOMDataObject result;
  auto sequence =
      std::make_unique<VR>(tagx::CachedRecords.group, tagx::CachedRecords.element, 0, false);
  sequence->TypeCode = vrtype::SQ;
  for (size_t i = first; i < results.records.size(); ++i)
    sequence->AddItem(CloneDICOMObject(results.records[i].get()));
  result.Push(std::move(sequence));
  // The result file first: a reader that finds the query file finds its answer.
  std::string result_name = files.result.string();
  if (!SaveDICOMFile(result_name, &result)) return;
  auto copy = CloneDICOMObject(&q);
  std::string query_name = files.query.string();
  SaveDICOMFile(query_name, copy.get());
}

}  // namespace

namespace {

// What one cached virtual query works with.
struct CacheScope {
  std::string_view level;
  int server = 0;
  std::string entry;  // the virtual server's configuration line
  bool series_mode = false;
  bool nonvirtual = false;
  Tag date_tag, count_tag;
  std::string image_type;
  std::string today;
};

// The studies or series that hold the asked images, with their instance counts: one
// higher-level query of the virtual server.
QueryResults QueryParents(const DICOMDataObject& query, const CacheScope& scope) {
  auto higher = CloneDICOMObject(&query);
  higher->RemoveMetaGroup();
  SetText(*higher, scope.date_tag, "", vrtype::DA, ' ');
  SetText(*higher, tag::QueryRetrieveLevel, scope.series_mode ? "SERIES" : "STUDY", vrtype::CS,
          ' ');
  if (!higher->GetVR(tag::StudyInstanceUID))
    SetText(*higher, tag::StudyInstanceUID, "", vrtype::UI, 0);
  if (scope.series_mode && !higher->GetVR(tag::SeriesInstanceUID))
    SetText(*higher, tag::SeriesInstanceUID, "", vrtype::UI, 0);
  SetText(*higher, scope.count_tag, "", vrtype::IS, ' ');
  if (scope.nonvirtual) SetNonVirtual(*higher);
  QueryResults parents;
  VirtualQuery(*higher, scope.series_mode ? "SERIES" : "STUDY", scope.server, parents, nullptr);
  return parents;
}

// The images of one study or series: from the cache when it has them, else from the server
// (kept in the cache when that query completed). Today's and uncounted ones are not cached.
void QueryParentImages(const DICOMDataObject& query, const DICOMDataObject& parent,
                       const CacheScope& scope, QueryResults& results) {
  std::string patient_text = TextOf(parent, tag::PatientID);
  if (patient_text.empty()) patient_text = "unknown";
  const std::string study = TextOf(parent, tag::StudyInstanceUID);
  const std::string series = TextOf(parent, tag::SeriesInstanceUID);
  const int count = std::atoi(TextOf(parent, scope.count_tag).c_str());
  const std::string date = CacheDate(TextOf(parent, scope.date_tag));

  auto q = CloneDICOMObject(&query);
  q->RemoveMetaGroup();
  SetText(*q, tag::StudyInstanceUID, study, vrtype::UI, '\0');
  if (scope.series_mode) SetText(*q, tag::SeriesInstanceUID, series, vrtype::UI, '\0');
  if (scope.nonvirtual) SetNonVirtual(*q);

  if (count < 1) {
    query_log::Debug("VirtualQueryCached: %s does not provide computed fields - cannot cache\n,",
                     scope.entry.c_str());
    VirtualQuery(*q, scope.level, scope.server, results, nullptr);
    return;
  }
  if (date == scope.today) {
    VirtualQuery(*q, scope.level, scope.server, results, nullptr);
    return;
  }
  const uint32_t h = QueryHash(*q);
  const uint32_t e = Crc(std::as_bytes(std::span(scope.entry.data(), scope.entry.size())));
  const uint32_t s = scope.series_mode ? 1 : 0;
  const uint32_t key =
      e + static_cast<uint32_t>(count) * (h + 6 * s + 41) + (scope.image_type.empty() ? 0u : 273u);
  const CacheFiles files = FilesFor(date, key);
  if (ReadCache(files, *q, results, patient_text, study, series)) return;

  // A miss: ask the server into a private list first, so that what it does
  // to the list cannot reach the caller's earlier records.
  QueryResults fresh;
  VirtualQuery(*q, scope.level, scope.server, fresh, nullptr);
  const bool completed = LastVirtualQueryCompleted();
  if (completed) WriteCache(files, *q, fresh, 0);
  query_log::Debug("VirtualQueryCached: %s %d cache records for %s:%s/%s in %s\n",
                   completed ? "stored" : "did not store", static_cast<int>(fresh.size()),
                   patient_text.c_str(), study.c_str(), series.c_str(), files.result.c_str());
  for (auto& record : fresh.records) results.records.push_back(std::move(record));
}

}  // namespace

int VirtualQueryCached(DICOMDataObject& query, std::string_view level, int server,
                       QueryResults& results) {
  CacheScope scope;
  scope.level = level;
  scope.server = server;
  scope.image_type = TextOf(query, tag::ImageType);
  scope.entry = VirtualServerEntry(server);
  if (scope.entry.empty()) return 0;
  const bool cache = scope.entry.find(",CACHE") != std::string::npos;
  const bool studies = scope.entry.find(",CACHESTUDIES") != std::string::npos;
  scope.nonvirtual = scope.entry.find(",NONVIRTUAL") != std::string::npos;

  auto straight = [&]() {
    if (!scope.nonvirtual) return VirtualQuery(query, level, server, results, nullptr);
    const unsigned old =
        query.GetVR(tagx::VirtualServerMask)
            ? query.GetUINT16(tagx::VirtualServerMask.group, tagx::VirtualServerMask.element)
            : 0;
    SetNonVirtual(query);
    const int n = VirtualQuery(query, level, server, results, nullptr);
    query.DeleteVR(tagx::VirtualServerMask);
    query.SetUS(tagx::VirtualServerMask, static_cast<uint16_t>(old));
    return n;
  };
  if (!cache) return straight();

  auto length = [&](Tag t) {
    const VR* vr = query.GetVR(t);
    return vr ? vr->Length : 0u;
  };
  const VR* patient_vr = query.GetVR(tag::PatientID);
  const bool patient =
      patient_vr && !patient_vr->empty() && patient_vr->text().find('*') == std::string_view::npos;
  scope.series_mode = !studies;
  if (level.substr(0, 5) != "IMAGE" || length(tag::SOPInstanceUID) != 0 ||
      !(patient || length(tag::StudyInstanceUID) != 0 ||
        (scope.series_mode && length(tag::SeriesInstanceUID) != 0)))
    return straight();

  scope.today = Today();
  scope.date_tag = scope.series_mode ? tag::SeriesDate : tag::StudyDate;
  scope.count_tag = scope.series_mode ? tagx::NumberOfSeriesRelatedInstances
                                      : tagx::NumberOfStudyRelatedInstances;
  const QueryResults parents = QueryParents(query, scope);
  for (const auto& parent : parents.records) QueryParentImages(query, *parent, scope, results);
  return 1;
}

}  // namespace tarvo
