#include "query/answer_charset.h"

#include <optional>
#include <string>

#include "database/sql_value.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/tags.h"
#include "query/db_query.h"
#include "query/file_location.h"

namespace tarvo {

namespace {

bool IsText(const VR& vr) {
  const DBENTRY* row = FindLayoutEntry(vr.Group, vr.Element);
  return row &&
         (row->DICOMType == DT_STR || row->DICOMType == DT_MSTR || row->DICOMType == DT_ISTR);
}

bool NeedsCharacterSet(const DICOMDataObject& record) {
  if (record.GetVR(tag::SpecificCharacterSet)) return false;
  for (const VR& vr : record) {
    if (!IsText(vr)) continue;
    for (const char c : vr.text())
      if (static_cast<unsigned char>(c) >= 0x80 || c == 0x1B) return true;
  }
  return false;
}

// The image query that finds the objects holding the record's values.
DICOMDataObject ObjectsOf(const DICOMDataObject& record) {
  DICOMDataObject query;
  for (const VR& vr : record)
    if (FindLayoutEntry(vr.Group, vr.Element) && !vr.empty())
      query.Push(VR::Copy(vr.Group, vr.Element, vr.bytes(), vr.TypeCode));
  query.Push(std::make_unique<VR>(tagx::ObjectFile.group, tagx::ObjectFile.element, 0, false));
  return query;
}

std::optional<std::string> TextOf(const DICOMDataObject& record, Tag t) {
  const VR* vr = record.GetVR(t);
  if (!vr) return std::nullopt;
  std::string text(vr->text());
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

std::unique_ptr<VR> CharacterSetOf(const DICOMDataObject& record) {
  DICOMDataObject query = ObjectsOf(record);
  QueryResults found;
  QueryOptions exact;
  exact.exact = true;
  if (QueryOnLevel(QueryLevel::kImage, query, found, nullptr, exact) != 1) return nullptr;
  for (const auto& image : found.records) {
    if (!image) continue;
    const auto file = TextOf(*image, tagx::ObjectFile);
    const auto device = TextOf(*image, tagx::DeviceName);
    if (!file || !device) continue;
    const auto path = LocateImageFile(*device, *file);
    if (!path) continue;
    const auto object = LoadDICOMFile(*path);
    const VR* charset = object ? object->GetVR(tag::SpecificCharacterSet) : nullptr;
    if (!charset) return nullptr;
    return VR::Copy(charset->Group, charset->Element, charset->bytes(), charset->TypeCode);
  }
  return nullptr;
}

}  // namespace

void AddObjectCharacterSets(QueryResults& results, std::size_t from) {
  for (std::size_t i = from; i < results.records.size(); ++i) {
    DICOMDataObject* record = results.records[i].get();
    if (!record || !NeedsCharacterSet(*record)) continue;
    if (auto charset = CharacterSetOf(*record)) record->Push(std::move(charset));
  }
}

}  // namespace tarvo
