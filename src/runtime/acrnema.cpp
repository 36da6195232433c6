#include "runtime/acrnema.h"

#include "platform/files.h"
#include "runtime/settings.h"
#include "runtime/snapshot.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

Snapshot<ACRNemaList>& Current() {
  static auto* current = new Snapshot<ACRNemaList>;  // never destroyed: looked up until exit
  return *current;
}

std::string RemoveBlockComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto open = text.find("/*");
    out.append(text.substr(0, open));
    if (open == std::string_view::npos) break;
    const auto close = text.find("*/", open + 2);
    if (close == std::string_view::npos) break;  // an open comment runs to the end
    text.remove_prefix(close + 2);
  }
  return out;
}

bool IsWordBreak(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view WithoutLineComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '#' || line[i] == ';') return line.substr(0, i);
    if (line[i] == '/' && i + 1 < line.size() && line[i + 1] == '/') return line.substr(0, i);
  }
  return line;
}

std::optional<ACRNemaAddress> EntryOfLine(std::string_view line) {
  line = WithoutLineComment(line);
  std::string* fields[4];
  ACRNemaAddress entry;
  fields[0] = &entry.title;
  fields[1] = &entry.address;
  fields[2] = &entry.port;
  fields[3] = &entry.compression;
  int count = 0;
  std::size_t i = 0;
  while (count < 4) {
    while (i < line.size() && IsWordBreak(line[i])) ++i;
    if (i == line.size()) break;
    const std::size_t start = i;
    while (i < line.size() && !IsWordBreak(line[i])) ++i;
    *fields[count++] = std::string(line.substr(start, i - start));
  }
  if (count == 0) return std::nullopt;
  return entry;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool IsIPv4Literal(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const auto dot = s.find('.');
    const std::string_view number = part < 3 ? s.substr(0, dot) : s;
    if (part < 3 && dot == std::string_view::npos) return false;
    if (!IsDigits(number) || number.size() > 3 || std::stoi(std::string(number)) > 255) {
      return false;
    }
    if (part < 3) s.remove_prefix(dot + 1);
  }
  return true;
}

// Fills the '*' at the end of a wildcard entry's address and port with `tail`. False when the
// result would not be what the pattern promises.
bool FillWildcard(ACRNemaAddress& entry, std::string_view tail) {
  if (entry.address.ends_with('*')) {
    entry.address.pop_back();
    const bool numeric = !entry.address.empty() &&
                         entry.address.find_first_not_of("0123456789.") == std::string::npos;
    entry.address.append(tail);
    if (numeric && !IsIPv4Literal(entry.address)) return false;
  }
  if (entry.port.ends_with('*')) {
    entry.port.pop_back();
    entry.port.append(tail);
    if (!IsDigits(entry.port) || entry.port.size() > 5 || std::stoi(entry.port) > 65535) {
      return false;
    }
  }
  return true;
}

}  // namespace

ACRNemaList ParseACRNemaMap(std::string_view text) {
  const std::string plain = RemoveBlockComments(text);
  ACRNemaList entries;
  std::string_view rest = plain;
  while (!rest.empty()) {
    const auto end = rest.find_first_of("\r\n");
    if (auto entry = EntryOfLine(rest.substr(0, end))) entries.push_back(std::move(*entry));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return entries;
}

bool LoadACRNemaMap() { return LoadACRNemaMap(CurrentSettings()->ACRNemaMap); }

bool LoadACRNemaMap(const std::string& file) {
  const auto text = platform::ReadTextFile(file);
  if (!text) return false;
  ACRNemaList added = ParseACRNemaMap(*text);
  Current().Update([&](ACRNemaList& entries) {
    entries.insert(entries.end(), std::make_move_iterator(added.begin()),
                   std::make_move_iterator(added.end()));
  });
  return true;
}

bool FreeACRNemaMap() {
  SetACRNemaMap({});
  return true;
}

std::shared_ptr<const ACRNemaList> ACRNemaMap() { return Current().Get(); }

void SetACRNemaMap(ACRNemaList entries) { Current().Set(std::move(entries)); }

std::optional<ACRNemaAddress> LookupACRNema(std::string_view title) {
  return LookupACRNema(*ACRNemaMap(), title);
}

std::optional<ACRNemaAddress> LookupACRNema(const ACRNemaList& map, std::string_view title) {
  title = text::TrimRight(title, " \t\r\n");
  if (title.empty()) return std::nullopt;
  for (const ACRNemaAddress& entry : map) {
    if (entry.title.ends_with('*')) {
      const std::string_view stem = std::string_view(entry.title).substr(0, entry.title.size() - 1);
      if (!text::StartsWithNoCase(title, stem)) continue;
      ACRNemaAddress found = entry;
      if (FillWildcard(found, title.substr(stem.size()))) return found;
    } else if (entry.title == title) {
      return entry;
    }
  }
  for (const ACRNemaAddress& entry : map) {
    if (text::EqualsNoCase(entry.title, title)) return entry;
  }
  return std::nullopt;
}

}  // namespace tarvo
