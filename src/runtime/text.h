// Small text helpers for every component from the runtime up. ASCII only: the case rules of
// the configuration files, SQL names and the dBase engine fold A to Z and nothing else.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tarvo::text {

inline char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

inline std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

inline std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperAscii(c);
  return out;
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

inline bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

inline bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualsNoCase(s.substr(s.size() - suffix.size()), suffix);
}

inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

inline std::string_view TrimRight(std::string_view s, std::string_view chars = " \t") {
  const auto end = s.find_last_not_of(chars);
  return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}

// A DICOM value's text without the spaces and NULs that pad it at the end.
inline std::string_view TrimPadding(std::string_view value) {
  return TrimRight(value, std::string_view(" \0", 2));
}

// An AE title as a 16-character field: cut to 16 characters and padded with spaces, the form in
// which two titles compare.
inline std::string PaddedAETitle(std::string_view title) {
  std::string field(title.substr(0, 16));
  field.resize(16, ' ');
  return field;
}

inline std::string_view Trim(std::string_view s, std::string_view chars = " \t") {
  const auto begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  return TrimRight(s.substr(begin), chars);
}

// Whether a link keeps `c` as it is in a parameter value: letters, digits, '-', '.', '_', '~',
// ':' and '/'.
inline bool KeptInUrl(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
}

// `value` with every byte that `kept` does not keep as `prefix` and two hexadecimal digits
// taken from `digits` ("0123456789ABCDEF" or the lower-case set).
inline std::string HexEscaped(std::string_view value, bool (*kept)(unsigned char),
                              std::string_view prefix, const char* digits) {
  // Most values need nothing escaped: copy the part before the first byte that does whole.
  std::size_t first = 0;
  while (first < value.size() && kept(static_cast<unsigned char>(value[first]))) ++first;
  std::string out(value.substr(0, first));
  if (first == value.size()) return out;
  out.reserve(value.size() + 8);
  for (const char ch : value.substr(first)) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      out += prefix;
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// `value` with every byte that `kept` does not keep as '%' and two upper-case hexadecimal
// digits.
inline std::string PercentEncoded(std::string_view value, bool (*kept)(unsigned char)) {
  return HexEscaped(value, kept, "%", "0123456789ABCDEF");
}

// One parameter value of a link (KeptInUrl bytes as they are, all others encoded): a blank
// is "%20", and no '&', '#', '+', quote or '<' remains.
inline std::string UrlPart(std::string_view value) { return PercentEncoded(value, &KeptInUrl); }

// Calls `each` with every line of `text`, its line end included; a last line without one is
// passed as it is.
template <typename Each>
void ForEachLine(std::string_view text, Each each) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
    each(text.substr(0, end));
    text.remove_prefix(end);
  }
}

}  // namespace tarvo::text
