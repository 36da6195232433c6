/*
 * Answers text searches and series and image listings by running queries and writing the records
 * through a caller's format into `out`, which is appended to. Each entry point builds an
 * identifier, and Ask sends it either to the local database engine or to another server. The
 * finder runs several such passes, one for each reading of the search text, and merges them by
 * removing duplicates before formatting. The listers need one query each and can also return just
 * a count. The result is 1 only if each query that ran completed, though records gathered before a
 * failure are still written.
 */
#include "query/finder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dicomlib/data/tags.h"
#include "query/db_query.h"
#include "query/duplicates.h"
#include "query/file_location.h"
#include "query/query_results.h"
#include "query/result_records.h"
#include "query/virtual_query.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

std::string TextOf(const DICOMObject& object, Tag t) {
  return std::string(tarvo::text::TrimPadding(object.GetString(t)));
}

bool IsLocal(std::string_view ae) { return ae == "local"; }

// Runs one query at `level` on the chosen source, appending to `results`.
bool Ask(std::string_view ae, std::string_view level, DICOMDataObject& query,
         QueryResults& results) {
  if (!IsLocal(ae)) {
    const std::string title(ae);
    // The outcome of this call is fetched separately, so it must be read before another virtual
    // query runs.
    VirtualQuery(query, level, 0, results, title.c_str());
    return LastVirtualQueryCompleted();
  }
  // Two letters select the level; text that matches none of the three is asked at patient level.
  QueryLevel engine = QueryLevel::kPatient;
  if (level.substr(0, 2) == "ST") engine = QueryLevel::kStudy;
  if (level.substr(0, 2) == "SE") engine = QueryLevel::kSeries;
  if (level.substr(0, 2) == "IM") engine = QueryLevel::kImage;
  return QueryOnLevel(engine, query, results, nullptr, {}) == 1;
}

void Key(DICOMDataObject& query, Tag t, std::string_view value = {}) {
  // Removing the old element first lets a later Key call replace an empty return key with a search
  // value.
  query.DeleteVR(t);
  query.Push(MakeVRFromText(t, value));
}

// Adds the columns that a level shows after patient name and ID. Patient level needs no more, and
// `series_key` narrows image level only.
void ReturnKeys(DICOMDataObject& query, std::string_view level, const std::string& series_key) {
  if (level.substr(0, 2) == "ST") {
    for (const Tag t : {tag::StudyInstanceUID, tag::StudyDate, tag::ModalitiesInStudy})
      Key(query, t);
  } else if (level.substr(0, 2) == "SE") {
    for (const Tag t : {tag::StudyInstanceUID, tag::StudyDate, tag::SeriesTime,
                        tag::SeriesInstanceUID, tag::Modality})
      Key(query, t);
  } else if (level.substr(0, 2) == "IM") {
    Key(query, tag::StudyInstanceUID);
    Key(query, tag::SeriesInstanceUID, series_key);
    for (const Tag t : {tag::SOPInstanceUID, tag::InstanceNumber, tag::SliceLocation})
      Key(query, t);
  }
}

bool IsNumberIn(std::string_view text, long long low, long long high) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  const long long n = std::atoll(std::string(text).c_str());
  // Both bounds are excluded: with 1900 and 2200 the years 1901 to 2199 pass. Callers give at most
  // 8 digits, so the conversion cannot overflow.
  return n > low && n < high;
}

// The Study Date key of a date text, or "invalid".
std::string DateKey(const std::string& t) {
  auto date = [](std::string_view d) { return IsNumberIn(d, 19000000, 22000000); };
  // A year becomes a range over its days: "2024" gives "20240101-20241231".
  if (t.size() == 4 && IsNumberIn(t, 1900, 2200)) return t + "0101-" + t + "1231";
  // Day 31 closes the range whatever the month: "202404" gives "20240401-20240431".
  if (t.size() == 6 && IsNumberIn(t, 190000, 220000)) return t + "01-" + t + "31";
  if (t.size() == 8 && date(t)) return t;
  // Ranges open at one end, "20240101-" and "-20240101", pass through unchanged.
  if (t.size() == 9 && t[8] == '-' && date(std::string_view(t).substr(0, 8))) return t;
  if (t.size() == 9 && t[0] == '-' && date(std::string_view(t).substr(1))) return t;
  if (t.size() == 17 && t[8] == '-' && date(std::string_view(t).substr(0, 8)) &&
      date(std::string_view(t).substr(9)))
    return t;
  return "invalid";
}

// `fields` is how many columns a record shows, `values` how many arguments the format gets by
// repeating them.
struct FieldLayout {
  size_t fields, values;
};

FieldLayout LayoutOf(std::string_view level) {
  // Five columns are patient name and ID plus the three keys of ReturnKeys, repeated seven times
  // to 35. The seven columns of series and image level give 49, the two of patient level 16.
  if (level.substr(0, 2) == "ST") return {5, 35};
  if (level.substr(0, 2) == "SE" || level.substr(0, 2) == "IM") return {7, 49};
  return {2, 16};
}

}  // namespace

int RunFinderQuery(std::string_view ae, std::string_view text, std::string_view format,
                   std::string& out, std::string_view level, const FormatFilter& filter) {
  // A leading '=' asks for an exact match; otherwise "smi" is searched as "*smi*".
  const bool exact = !text.empty() && text.front() == '=';
  const std::string t(exact ? text.substr(1) : text);
  const std::string key = exact ? t : "*" + t + "*";
  const std::string lv(level);
  const bool image = lv.substr(0, 2) == "IM";
  const bool series = lv.substr(0, 2) == "SE";
  const bool study = lv.substr(0, 2) == "ST";
  QueryResults results;
  bool ok = true;
  // Each pass builds a fresh identifier, because the engine consumes the one it is given.
  auto pass = [&](auto fill) {
    DICOMDataObject query;
    query.Push(MakeVRFromText(tag::QueryRetrieveLevel, lv));
    fill(query);
    // Ask stands before `&& ok` so that a pass still runs after an earlier one failed.
    ok = Ask(ae, lv, query, results) && ok;
  };
  pass([&](DICOMDataObject& q) {
    Key(q, tag::PatientName);
    // For an exact image search the text is a Series Instance UID, passed on through ReturnKeys,
    // and the patient ID is left open.
    Key(q, tag::PatientID, image && exact ? std::string() : key);
    ReturnKeys(q, lv, image && exact ? t : std::string());
  });
  if (!image)
    pass([&](DICOMDataObject& q) {
      // The second reading takes the text as a patient name. Image level has no such pass.
      Key(q, tag::PatientName, key);
      Key(q, tag::PatientID);
      ReturnKeys(q, lv, {});
    });
  if ((study || series) && !exact) {
    const std::string date = DateKey(t);
    if (date != "invalid")
      pass([&](DICOMDataObject& q) {
        Key(q, tag::PatientName);
        Key(q, tag::PatientID);
        ReturnKeys(q, lv, {});
        // Must follow ReturnKeys, which sets an empty Study Date that would otherwise replace this
        // value.
        Key(q, tag::StudyDate, date);
      });
  }
  // Exact text of 8 or more characters is also tried as a Study Instance UID to list that study's
  // series.
  if (series && exact && t.size() >= 8)
    pass([&](DICOMDataObject& q) {
      for (const Tag tg : {tag::StudyDate, tag::PatientName, tag::PatientID}) Key(q, tg);
      Key(q, tag::StudyInstanceUID, t);
      for (const Tag tg : {tag::SeriesTime, tag::SeriesInstanceUID, tag::Modality}) Key(q, tg);
    });
  // One record can match in several passes, for instance by both ID and name.
  RemoveQueryDuplicates(lv, results);

  const FieldLayout layout = LayoutOf(lv);
  for (const auto& record : results.records) {
    std::vector<std::string> fields;
    for (const VR& vr : *record) {
      const Tag t{vr.Group, vr.Element};
      // Columns are told apart by position alone, so elements that are not columns must be skipped
      // or the later ones would shift.
      if (vr.Element == 0 || t == tag::QueryRetrieveLevel || t == tag::SpecificCharacterSet)
        continue;
      if (fields.size() == 7) break;
      std::string v(vr.text().substr(0, 255));
      // Takes off one padding character, a blank or a null.
      if (!v.empty() && (v.back() == ' ' || v.back() == '\0')) v.pop_back();
      fields.push_back(v);
    }
    // Records with fewer elements get empty columns, which keeps the index below within range.
    fields.resize(7);
    std::vector<FormatValue> values;
    // The columns repeat in turn: with 5 fields, value 5 is field 0 again, so a format can use a
    // column more than once.
    for (size_t n = 0; n < layout.values; ++n) values.emplace_back(fields[n % layout.fields]);
    out += FormatValues(format, values, filter);
  }
  return ok ? 1 : 0;
}

int RunSeriesLister(std::string_view ae, std::string_view patient_id, std::string_view study,
                    std::string_view format, std::string& out, const FormatFilter& filter) {
  DICOMDataObject query;
  query.Push(MakeVRFromText(tag::QueryRetrieveLevel, "SERIES"));
  if (!patient_id.empty()) Key(query, tag::PatientID, patient_id);
  if (!study.empty()) Key(query, tag::StudyInstanceUID, study);
  Key(query, tag::SeriesInstanceUID);
  QueryResults results;
  const bool ok = Ask(ae, "SERIES", query, results);
  // '?' asks for the number of records, written once with the rest of the format.
  if (!format.empty() && format.front() == '?') {
    out += FormatValues(format.substr(1), {static_cast<long long>(results.records.size())});
    return ok ? 1 : 0;
  }
  long long i = 0;
  for (const auto& record : results.records) {
    // A skipped record does not advance `i`, so the numbers written run without gaps.
    if (!record->GetVR(tag::SeriesInstanceUID)) continue;
    const std::string uid = TextOf(*record, tag::SeriesInstanceUID);
    out += FormatValues(format, {uid, i, uid, i, uid, i}, filter);
    ++i;
  }
  return ok ? 1 : 0;
}

int ListImagesToFile(std::string_view ae, std::string_view patient_id, std::string_view study,
                     std::string_view series, std::string_view sop, std::string_view format,
                     std::string& out, const FormatFilter& filter) {
  DICOMDataObject query;
  query.Push(MakeVRFromText(tag::QueryRetrieveLevel, "IMAGE"));
  if (!patient_id.empty()) Key(query, tag::PatientID, patient_id);
  if (!study.empty()) Key(query, tag::StudyInstanceUID, study);
  if (!series.empty()) Key(query, tag::SeriesInstanceUID, series);
  if (!sop.empty()) Key(query, tag::SOPInstanceUID, sop);
  for (const Tag t : {tagx::ObjectFile, tagx::DeviceName, tag::InstanceNumber})
    query.Push(std::make_unique<VR>(t.group, t.element, 0, false));
  // A SOP Instance UID given as a search value already returns its column; an empty one is added
  // only without it.
  if (!query.GetVR(tag::SOPInstanceUID))
    query.Push(
        std::make_unique<VR>(tag::SOPInstanceUID.group, tag::SOPInstanceUID.element, 0, false));
  query.Push(
      std::make_unique<VR>(tag::NumberOfFrames.group, tag::NumberOfFrames.element, 0, false));
  QueryResults results;
  const bool ok = Ask(ae, "IMAGE", query, results);
  auto& records = results.records;
  // Instance-number order; records without one keep their order at the end.
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    const bool x = a->GetVR(tag::InstanceNumber) != nullptr;
    const bool y = b->GetVR(tag::InstanceNumber) != nullptr;
    if (!x || !y) return x && !y;
    return a->GetInteger(tag::InstanceNumber) < b->GetInteger(tag::InstanceNumber);
  });
  if (!format.empty() && format.front() == '?') {
    // Counts the records found, including those whose file the loop below cannot locate.
    out += FormatValues(format.substr(1), {static_cast<long long>(records.size())});
    return ok ? 1 : 0;
  }
  auto blanks_as_url = [](std::string_view text) {
    std::string url;
    for (const char c : text) url += c == ' ' ? "%20" : std::string(1, c);
    return url;
  };
  // With a filter the ID is filtered first and its blanks written as %20 after, so that a
  // link's escape never meets a %20 of its own making; without one the ID and the UID are
  // URL-encoded whole, so an '&' or '#' of theirs stays inside the link's value.
  const std::string patient_url =
      filter ? std::string(patient_id.substr(0, 99)) : text::UrlPart(patient_id.substr(0, 99));
  const FormatFilter url_filter =
      filter ? FormatFilter([&](std::string_view written, std::string_view value) {
        return blanks_as_url(filter(written, value));
      })
             : FormatFilter();
  for (size_t i = 0; i < records.size(); ++i) {
    const DICOMDataObject& r = *records[i];
    const std::string file = TextOf(r, tagx::ObjectFile);
    const std::string device = TextOf(r, tagx::DeviceName);
    const auto full = LocateImageFile(device, file);
    // An image without a located file is left out but keeps its index, so the numbers can show
    // gaps.
    if (!full) continue;
    std::string fmt(format);
    // A trailing '*' is dropped for the last record only; the others pass it on with the format.
    if (i + 1 == records.size() && !fmt.empty() && fmt.back() == '*') fmt.pop_back();
    // The position counted from 0 and from 1: the first image gives "0" and "1".
    const FormatValue a = std::to_string(i), b = std::to_string(i + 1);
    const char first = fmt.empty() ? '\0' : fmt.front();
    const std::string rest = fmt.empty() ? std::string() : fmt.substr(1);
    switch (first) {
      case '#':
        out += FormatValues(rest, {device, file, a, b, device, file, a, b, device, file, a, b},
                            filter);
        break;
      case '@': {
        std::string slashed = file;
        // The recorded name with backslashes turned into slashes; '#' writes it as stored.
        std::replace(slashed.begin(), slashed.end(), '\\', '/');
        out += FormatValues(
            rest, {device, slashed, a, b, device, slashed, a, b, device, slashed, a, b}, filter);
        break;
      }
      case ':': {
        // With a filter the UID stays raw here, since `url_filter` treats it when it is written.
        const std::string uid =
            filter ? TextOf(r, tag::SOPInstanceUID) : text::UrlPart(TextOf(r, tag::SOPInstanceUID));
        out += FormatValues(
            rest, {patient_url, uid, a, b, patient_url, uid, a, b, patient_url, uid, a, b},
            url_filter);
        break;
      }
      case '$':
        out += FormatValues(rest, {static_cast<long long>(r.GetInteger(tag::NumberOfFrames))});
        break;
      default:
        // No selecting character was found, so the whole format is used, with the full path in
        // place of device and file.
        out += FormatValues(fmt, {*full, a, b, *full, a, b, *full, a, b}, filter);
    }
  }
  return ok ? 1 : 0;
}

}  // namespace tarvo
