/*
 * Sends a C-FIND to another server and returns its answers in the shape the caller asked for.
 * VirtualQuery resolves the entry and its flags, sends an adapted copy of the query and appends
 * the identifiers received to results. The new records are then cleaned, turned back from the
 * Kodak form and converted, in that order, before an optional image type filter. How the exchange
 * ended is kept per thread, apart from the record count, so LastVirtualQueryCompleted must be
 * called on the same thread before its next query.
 */
#include "query/virtual_query.h"

#include <set>
#include <vector>

#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/dump.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "query/dimse_client.h"
#include "query/query_log.h"
#include "query/result_records.h"
#include "query/upcalls.h"
#include "runtime/acrnema.h"
#include "runtime/settings.h"

namespace tarvo {

namespace {

// One flag per thread, so that queries running side by side do not overwrite each other's outcome.
thread_local bool last_completed = false;

// Takes off a single blank, the padding that brings a DICOM text to even length: "AXIAL " becomes
// "AXIAL". Further blanks stay.
std::string Trimmed(std::string text) {
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// An absent element and an empty one both give an empty string, so callers cannot tell them apart.
std::string ValueText(const DICOMObject& object, Tag t) {
  const VR* vr = object.GetVR(t);
  if (!vr || vr->empty()) return {};
  std::string text(vr->text());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// Looks at the first character only: "*" blocks the query, "2024*" does not.
bool WildcardDateBlocked(const DICOMDataObject& query) {
  for (const Tag t : {tag::PatientBirthDate, tag::StudyDate, tag::SeriesDate, tag::AcquisitionDate,
                      tag::ContentDate}) {
    const VR* vr = query.GetVR(t);
    if (vr && !vr->empty() && static_cast<const char*>(vr->Data)[0] == '*') return true;
  }
  return false;
}

bool InLayout(const DBENTRY* layout, uint16_t group, uint16_t element) {
  return LookupFieldEntry(group, element, layout) != nullptr;
}

// Whether a tag is a key that `level` returns.
bool BelongsToLevel(int level, uint16_t group, uint16_t element) {
  // Level 0 stands for a level text that VirtualLevelNumber does not know; only worklist keys
  // count there.
  if (level == 0) return InLayout(WorkListLayout, group, element);
  auto count = [&](std::initializer_list<uint16_t> elements) {
    if (group != 0x0020) return false;
    for (const uint16_t e : elements)
      if (e == element) return true;
    return false;
  };
  // Levels add up: a key of a higher level also belongs to the levels below it. The elements of
  // group 0020 listed by number are accepted besides the layouts, so (0020,1206) passes from level
  // 2 on and (0020,1209) from level 3 on.
  if (InLayout(PatientLayout, group, element) || count({0x1200, 0x1202, 0x1204})) return true;
  if (level >= 2 && (InLayout(StudyLayout, group, element) || count({0x1206, 0x1208}))) return true;
  if (level >= 3 && (InLayout(SeriesLayout, group, element) || count({0x1209}))) return true;
  if (level >= 4 && InLayout(ImageLayout, group, element)) return true;
  if (level >= 5 && InLayout(WorkListLayout, group, element)) return true;
  return false;
}

// Cleans one record to the asked keys: returns the number of asked keys it
// held, negative when it also held other elements.
int CleanRecord(DICOMDataObject& record, const std::vector<Tag>& asked) {
  const std::set<Tag> wanted(asked.begin(), asked.end());
  std::vector<std::unique_ptr<VR>> kept;
  std::set<Tag> present;
  bool exact = true;
  // The record is emptied completely and refilled from kept, so what is not put into kept is freed
  // here.
  while (auto vr = record.Pop()) {
    const Tag t{vr->Group, vr->Element};
    // Group lengths and the query level are dropped without making the record count as inexact,
    // since they are not keys a server added to the answer.
    if (vr->Element == 0 || t == tag::QueryRetrieveLevel) continue;
    // The set the server's answer is written in stays with its values.
    if (t == tag::SpecificCharacterSet) {
      kept.push_back(std::move(vr));
      continue;
    }
    if (wanted.count(t)) {
      present.insert(t);
      kept.push_back(std::move(vr));
    } else {
      exact = false;
    }
  }
  for (auto& vr : kept) record.Push(std::move(vr));
  // Asked keys that the server left out are added with no value, so the caller still finds the
  // element.
  for (const Tag t : asked)
    if (!present.count(t)) record.Push(std::make_unique<VR>(t.group, t.element, 0, false));
  const int hits = static_cast<int>(present.size());
  // The extra -1 keeps an inexact record negative even without hits: 3 hits plus other elements
  // give -4, 0 hits plus others give -1, and 0 hits alone give 0.
  return exact ? hits : -1 - hits;
}

// v contains a: in "\" + v + "\" the first occurrence of a stands between
// backslashes.
bool ContainsValue(std::string v, const std::string& a) {
  v = "\\" + Trimmed(std::move(v)) + "\\";
  // For "ORIGINAL\PRIMARY" the text searched is "\ORIGINAL\PRIMARY\". "PRIMARY" is found at 10
  // with backslashes at 9 and 17 and matches; "PRIM" is also found at 10, but 'A' follows it at
  // 14. A hit at 0 means that a is empty or starts with a backslash; it is refused, which also
  // keeps at - 1 in range.
  const size_t at = v.find(a);
  if (at == std::string::npos || at == 0) return false;
  return v[at - 1] == '\\' && at + a.size() < v.size() && v[at + a.size()] == '\\';
}

// A record without the element passes, as there is nothing to compare. type must not be empty,
// since an empty one would fail each record that has an image type; VirtualQuery checks this
// before filtering. An empty other skips the second test.
bool PassesImageTypeFix(const DICOMDataObject& record, const std::string& type,
                        const std::string& other) {
  const std::string t = ValueText(record, tag::ImageType);
  if (!t.empty() && !ContainsValue(t.substr(0, 253), type)) return false;
  const std::string o = ValueText(record, Tag{0x0018, 0x0068});
  if (!other.empty() && !o.empty() && !ContainsValue(o.substr(0, 253), other)) return false;
  return true;
}

// Levels 2 to 4, and an unknown level 0, use the study root.
std::string_view FindClassOf(int level) {
  if (level == 1) return dimse_client::kPatientRootFind;
  if (level == 5) return dimse_client::kWorkListFind;
  return dimse_client::kStudyRootFind;
}

// The C-FIND exchange: appends every response's identifier until a response
// without one. True when that final response had a success status.
bool RunFind(PDU_Service& pdu, std::string_view sop_class, DICOMDataObject& identifier,
             QueryResults& results) {
  DICOMCommandObject command;
  dimse_client::MakeRequest(command, sop_class, dimse_client::kCFindRQ, 1, true);
  if (!dimse_client::Send(pdu, command, sop_class, &identifier)) return false;
  while (true) {
    DICOMCommandObject response;
    // When the association breaks off, the identifiers already appended stay in results. The
    // caller can then return a positive count while the query counts as not completed.
    if (!pdu.Read(&response)) return false;
    if (!dimse_client::AnnouncesData(response)) {
      const auto status = dimse_client::Get16(response, tag::Status);
      // A final response without a status is taken as success.
      return !status || *status == 0;
    }
    auto data = std::make_unique<DICOMDataObject>();
    if (!pdu.Read(data.get())) return false;
    data->RemoveMetaGroup();
    results.records.push_back(std::move(data));
  }
}

}  // namespace

int VirtualLevelNumber(std::string_view level) {
  struct Entry {
    std::string_view prefix;
    int number;
  };
  static constexpr Entry kLevels[] = {
      {"PATIENT", 1}, {"STUDY", 2}, {"SERIES", 3}, {"IMAGE", 4}, {"WORKLIST", 5}};
  // Comparing only the start lets a padded text such as "STUDY " still give 2.
  for (const Entry& e : kLevels)
    if (level.substr(0, e.prefix.size()) == e.prefix) return e.number;
  return 0;
}

std::string VirtualServerEntry(int server) {
  // Tested before the cast, because a negative number would turn into a huge index.
  if (server < 0 || server > 9) return {};
  return tarvo::CurrentSettings()->VirtualServerFor[static_cast<size_t>(server)];
}

// Only the first comma splits: "ARCHIVE,FIXKODAK,CACHE" gives the title "ARCHIVE" and the flags
// "FIXKODAK,CACHE".
VirtualServerName SplitVirtualServerEntry(std::string_view entry) {
  const size_t comma = entry.find(',');
  if (comma == std::string_view::npos) return {std::string(entry), {}};
  return {std::string(entry.substr(0, comma)), std::string(entry.substr(comma + 1))};
}

bool LastVirtualQueryCompleted() { return last_completed; }

namespace {

// False, logged, for a FIXKODAK server asked with a wildcard date (such servers do not answer
// it sensibly).
bool KodakQueryAllowed(const DICOMDataObject& query, const VirtualServerName& name) {
  // This only warns; the query still goes out unless a wildcard date blocks it.
  if (tarvo::CurrentSettings()->FixKodak == 0)
    query_log::Console(
        "*** Virtual query - FIXKODAK is set for server %s but FixKodak is not set in "
        "dicom.ini\n",
        name.ae.c_str());
  if (WildcardDateBlocked(query)) {
    query_log::Console("Virtual query - blocked wildcard date query to %s\n", name.ae.c_str());
    return false;
  }
  return true;
}

// The copy of `query` that goes out: the level set, no transfer syntax, the Kodak patient ID
// form where asked, then the virtual-server query converter.
std::unique_ptr<DICOMDataObject> QueryToSend(const DICOMDataObject& query, std::string_view level,
                                             bool kodak, ExtendedPDU_Service& pdu) {
  // Works on a copy because the caller's query is needed unchanged later, when CleanAnswers reads
  // the asked keys from it.
  auto send = CloneDICOMObject(&query);
  send->DeleteVR(tag::QueryRetrieveLevel);
  send->Push(VR::Text(tag::QueryRetrieveLevel.group, tag::QueryRetrieveLevel.element, level,
                      vrtype::CS, ' '));
  send->DeleteVR(tag::TransferSyntaxUID);
  if (kodak) FixKodakPatientID(*send, 1);
  RunConverter(nullptr, send.get(), converter::kVirtualServerQuery, {}, &pdu);
  return send;
}

// Cleans the answers from `before` on to the keys of `level_number` that `asked` held. When the
// first answer holds exactly those keys the server is trusted to answer exactly and the rest
// stay as they came.
void CleanAnswers(QueryResults& results, std::size_t before, const DICOMDataObject& asked_keys,
                  int level_number, const VirtualServerName& name) {
  // The keys come from the caller's query, not from the copy that was sent, so a key that a
  // converter added to the copy is cleaned out of the answers again.
  std::vector<Tag> asked;
  for (const VR& vr : asked_keys)
    if (BelongsToLevel(level_number, vr.Group, vr.Element)) asked.push_back({vr.Group, vr.Element});
  query_log::Debug("Virtualquery: processing response from server: %s\n", name.ae.c_str());

  for (size_t i = before; i < results.records.size(); ++i) {
    const int hits = CleanRecord(*results.records[i], asked);
    // Only the first answer decides. With 5 asked keys, 5 hits end the loop; 4 hits, or -6 for all
    // five plus other elements, let it run on and clean the remaining answers.
    if (i != before) continue;
    if (hits == static_cast<int>(asked.size())) break;  // the server answers exactly
    query_log::Debug("Virtualquery: cleaning response from server: %s %d %d\n", name.ae.c_str(),
                     hits, static_cast<int>(asked.size()));
  }
}

// IMAGETYPEFIX: removes the records whose image type (or (0018,0068)) lacks the asked value.
void ApplyImageTypeFix(QueryResults& results, const std::string& asked_type,
                       const std::string& asked_other) {
  int removed = 0;
  // Runs from the back, so that an erase shifts only records that were already checked.
  for (size_t i = results.records.size(); i-- > 0;) {
    if (PassesImageTypeFix(*results.records[i], asked_type, asked_other)) continue;
    results.records.erase(results.records.begin() + static_cast<std::ptrdiff_t>(i));
    ++removed;
  }
  if (removed) query_log::Console("IMAGETYPEFIX removed %d incorrect query results\n", removed);
}

}  // namespace

int VirtualQuery(const DICOMDataObject& query, std::string_view level, int server,
                 QueryResults& results, const char* ae) {
  // Cleared before anything can fail, so that an early return does not leave the outcome of an
  // earlier query standing.
  last_completed = false;
  // A given ae takes precedence over the server number; its first 47 characters are used.
  const std::string entry = ae ? std::string(ae).substr(0, 47) : VirtualServerEntry(server);
  if (entry.empty()) return 0;
  const VirtualServerName name = SplitVirtualServerEntry(entry);
  const int level_number = VirtualLevelNumber(level);

  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const auto address = tarvo::LookupACRNema(name.ae);
  if (!address) return 0;

  const bool kodak = name.flags.find("FIXKODAK") != std::string::npos ||
                     name.flags.find("fixkodak") != std::string::npos;
  if (kodak && !KodakQueryAllowed(query, name)) return 0;

  const std::string_view sop_class = FindClassOf(level_number);
  if (!dimse_client::Open(pdu, name.ae, address->address, address->port, {sop_class},
                          tarvo::CurrentSettings()->TCPIPTimeOut)) {
    query_log::Console("*** Virtual query - failed to connect for C-FIND to %s\n", name.ae.c_str());
    return 0;
  }

  auto send = QueryToSend(query, level, kodak, pdu);
  // results may already hold records of other servers; the ones from this index on are new.
  const size_t before = results.records.size();
  // Read from the copy after the converters ran, so the filter compares with the image type that
  // was really asked of the server.
  const std::string asked_type = Trimmed(ValueText(*send, tag::ImageType)).substr(0, 127);
  const std::string asked_other = Trimmed(ValueText(*send, Tag{0x0018, 0x0068})).substr(0, 127);

  last_completed = RunFind(pdu, sop_class, *send, results);
  pdu.Close();

  const size_t added = results.records.size() - before;
  // Zero is also returned when the server answered properly but had no match;
  // LastVirtualQueryCompleted tells that from a failure.
  if (added == 0) return 0;
  if (query_log::Level() >= 3) {
    query_log::Debug("Virtual query: first response from %s (total %d records)\n", name.ae.c_str(),
                     static_cast<int>(added));
    DumpDICOMObject(*results.records[before]);
  }

  // Cleaning has to come before the result converters, or it would remove elements that they add.
  CleanAnswers(results, before, query, level_number, name);
  for (size_t i = before; i < results.records.size(); ++i) {
    if (kodak) FixKodakPatientID(*results.records[i], 0);
    RunConverter(nullptr, results.records[i].get(), converter::kVirtualServerQueryResult, {}, &pdu);
  }
  if (!asked_type.empty() && name.flags.find("IMAGETYPEFIX") != std::string::npos)
    ApplyImageTypeFix(results, asked_type, asked_other);
  // Signed, because the filter can remove more records than this query added.
  return static_cast<int>(results.records.size()) - static_cast<int>(before);
}

}  // namespace tarvo
