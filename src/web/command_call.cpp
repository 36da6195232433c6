#include "web/command_call.h"

#include "dicomlib/data/object.h"
#include "dicomlib/data/vr.h"

namespace tarvo::web {

std::vector<std::string> CutFields(std::string_view text, char separator, std::size_t limit) {
  std::vector<std::string> fields;
  while (limit == 0 || fields.size() + 1 < limit) {
    const std::size_t comma = text.find(separator);
    if (comma == std::string_view::npos) break;
    fields.emplace_back(text.substr(0, comma));
    text.remove_prefix(comma + 1);
  }
  fields.emplace_back(text);
  return fields;
}

std::optional<std::string> FieldAt(const std::vector<std::string>& fields, std::size_t index) {
  if (index >= fields.size()) return std::nullopt;
  return fields[index];
}

bool IsExactKey(std::string_view key) {
  return key.find_first_of("*?\\") == std::string_view::npos;
}

int LeadingNumber(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7fffffffLL) value = 0x7fffffffLL;
  }
  return static_cast<int>(negative ? -value : value);
}

std::optional<std::string> UploadedBytes(const DICOMCommandObject& request) {
  const VR* vr = request.GetVR(tag::ServerCommandUpload);
  if (!vr) return std::nullopt;
  const auto bytes = vr->bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string SafeExtension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot);
  for (const char c : extension)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return {};
  return std::string(extension);
}

}  // namespace tarvo::web
