#include "query/result_records.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "database/sql_value.h"
#include "dicomlib/data/tags.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

bool IsUidTag(uint16_t group, uint16_t element) {
  const Tag t{group, element};
  return t == tag::SOPInstanceUID || t == tag::StudyInstanceUID || t == tag::SeriesInstanceUID;
}

// ISO 8859-1 from UTF-8 text; characters outside it become '_'.
std::string Utf8ToLatin1(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0xC0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t n = 0;
    while (i + 1 + n < text.size() && (static_cast<unsigned char>(text[i + 1 + n]) & 0xC0) == 0x80)
      ++n;
    if (n == 1 && (c == 0xC2 || c == 0xC3)) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      out += static_cast<char>(c == 0xC2 ? next : (next | 0xC0));
    } else {
      out += '_';
    }
    i += 1 + n;
  }
  return out;
}

template <typename T>
std::unique_ptr<VR> Binary(uint16_t group, uint16_t element, T value) {
  auto vr = std::make_unique<VR>(group, element, static_cast<uint32_t>(sizeof(T)), true);
  if (vr->Data) std::memcpy(vr->Data, &value, sizeof(T));  // little endian host
  return vr;
}

long long ReadInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double ReadReal(std::string_view text) {
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace

std::unique_ptr<VR> ColumnToVR(const DBENTRY* row, uint16_t group, uint16_t element,
                               std::string_view text) {
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  const int type = row ? row->DICOMType : DT_STR;
  switch (type) {
    case DT_STR:
    case DT_DATE:
    case DT_MSTR:
    case DT_ISTR: {
      const bool utf8 = tarvo::CurrentSettings()->UTF8FromDB != 0;
      const std::string value = utf8 ? Utf8ToLatin1(text) : std::string(text);
      return VR::Text(group, element, value, 0, ' ');
    }
    case DT_UI:
      return VR::Text(group, element, text, 0, '\0');
    case DT_UINT16:
      return Binary(group, element, static_cast<uint16_t>(ReadInteger(text)));
    case DT_UINT32:
      return Binary(group, element, static_cast<uint32_t>(ReadInteger(text)));
    case DT_FL:
      return Binary(group, element, static_cast<float>(ReadReal(text)));
    case DT_FD:
      return Binary(group, element, ReadReal(text));
    default:
      return nullptr;
  }
}

std::unique_ptr<VR> MakeVRFromText(uint16_t group, uint16_t element, std::string_view text) {
  return VR::Text(group, element, text, 0, IsUidTag(group, element) ? '\0' : ' ');
}

const DBENTRY* LookupFieldEntry(uint16_t group, uint16_t element, const DBENTRY* layout) {
  for (const DBENTRY* row = layout; row && row->Element; ++row)
    if (row->Group == group && row->Element == element && row->DICOMType != DT_STARTSEQUENCE &&
        row->DICOMType != DT_ENDSEQUENCE)
      return row;
  return nullptr;
}

const DBENTRY* FindDBEntry(uint16_t group, uint16_t element) {
  return FindLayoutEntry(group, element);
}

int IndexInLayout(const DBENTRY* layout, uint16_t group, uint16_t element) {
  int i = 0;
  for (const DBENTRY* row = layout; row && row->Element; ++row, ++i)
    if (row->Group == group && row->Element == element) return i;
  return 0;
}

std::unique_ptr<VR> MakeRetrieveAETitleVR() {
  const std::string title = tarvo::text::PaddedAETitle(tarvo::CurrentSettings()->MyACRNema);
  return VR::Text(tag::RetrieveAETitle.group, tag::RetrieveAETitle.element, title, vrtype::AE);
}

void AddCharacterSet(DICOMDataObject& record, int number) {
  if (number == 0 || record.GetVR(tag::SpecificCharacterSet)) return;
  record.Push(VR::Text(tag::SpecificCharacterSet.group, tag::SpecificCharacterSet.element,
                       "ISO_IR " + std::to_string(number), vrtype::CS, ' '));
}

}  // namespace tarvo
