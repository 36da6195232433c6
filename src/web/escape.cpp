#include "web/escape.h"

#include <algorithm>

#include "runtime/text.h"

namespace tarvo::web {

std::string EscapeHtml(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '`':
        out += "&#96;";
        break;
      case '\0':
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool KeptInUrl(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == ':' || c == '/';
}

}  // namespace

std::string EscapeAttributeValue(std::string_view value) {
  bool plain = true;
  for (const char c : value) plain = plain && c != '~' && KeptInUrl(static_cast<unsigned char>(c));
  return plain ? std::string(value) : "'" + EscapeHtml(value) + "'";
}

namespace {

// Every byte that `kept` does not keep as '%' and two upper-case hexadecimal digits.
template <typename Kept>
std::string PercentEncoded(std::string_view value, Kept kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (kept(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string EscapeUrlPart(std::string_view value) { return PercentEncoded(value, KeptInUrl); }

std::string EscapeUrlQuery(std::string_view value) {
  return PercentEncoded(value, [](unsigned char c) {
    return KeptInUrl(c) || c == '&' || c == '=' || c == '%' || c == '+';
  });
}

namespace {

// `text` with every `doubled` byte written twice.
std::string WithDoubled(std::string_view text, char doubled) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out += c;
    if (c == doubled) out += c;
  }
  return out;
}

}  // namespace

std::string SqlLiteralBody(std::string_view value) { return WithDoubled(value, '\''); }

std::string EscapeFormatPiece(std::string_view piece) { return WithDoubled(piece, '%'); }

namespace {

// Whether `text` ends with the opening of a quoted form field value: VALUE=' or VALUE="
// (the name in any case).
bool EndsInQuotedFieldValue(std::string_view text) {
  static constexpr std::string_view kName = "value=";
  if (text.size() < kName.size() + 1) return false;
  const char quote = text.back();
  if (quote != '\'' && quote != '"') return false;
  const std::string_view name = text.substr(text.size() - kName.size() - 1, kName.size());
  for (std::size_t i = 0; i < kName.size(); ++i) {
    const char c = name[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kName[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// Whether `tag` (the text after a tag's '<') ends where a link attribute's value begins:
// NAME= or NAME=' or NAME=" for one of the attributes that a browser follows or loads.
bool BeginsLinkAttribute(std::string_view tag) {
  if (!tag.empty() && (tag.back() == '\'' || tag.back() == '"')) tag.remove_suffix(1);
  if (!tag.ends_with('=')) return false;
  tag.remove_suffix(1);
  std::size_t start = tag.size();
  while (start > 0 && !IsBlankByte(tag[start - 1])) --start;
  if (start == 0) return false;  // the tag's own name
  const std::string_view name = tag.substr(start);
  for (const std::string_view link :
       {"href", "src", "action", "formaction", "background", "data", "poster", "cite", "codebase",
        "longdesc", "usemap", "lowsrc", "dynsrc", "xlink:href"})
    if (text::EqualsNoCase(name, link)) return true;
  return false;
}

}  // namespace

bool UnsafeLinkStart(std::string_view preceding, std::string_view value) {
  const std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  const std::size_t path = value.find_first_of("/?#");
  if (path != std::string_view::npos && path < colon) return false;
  const std::string_view scheme = value.substr(0, colon);
  if (text::EqualsNoCase(scheme, "http") || text::EqualsNoCase(scheme, "https")) return false;
  const auto open = preceding.rfind('<');
  if (open == std::string_view::npos || preceding.find('>', open) != std::string_view::npos)
    return false;
  return BeginsLinkAttribute(preceding.substr(open + 1));
}

std::string EscapeAnswerText(std::string_view answer) {
  if (!answer.empty() && answer.size() % 2 == 0 && answer.back() == '\0') answer.remove_suffix(1);
  return EscapeHtml(answer);
}

std::string EscapeInMarkup(std::string_view preceding, std::string_view value) {
  const auto open = preceding.rfind('<');
  const auto close = preceding.rfind('>');
  const bool inside_tag =
      open != std::string_view::npos && (close == std::string_view::npos || close < open);
  if (inside_tag && UnsafeLinkStart(preceding, value)) return {};
  // A form field shows its value as it is, so the edited value is the stored one.
  if (inside_tag && EndsInQuotedFieldValue(preceding)) return EscapeHtml(value);
  return inside_tag ? EscapeUrlPart(value) : EscapeHtml(value);
}

bool InsideTag(std::string_view preceding) {
  const auto open = preceding.rfind('<');
  return open != std::string_view::npos && preceding.find('>', open) == std::string_view::npos;
}

namespace {

// True when `tag` (the text after a tag's '<') ends inside a quoted value of an attribute
// that is not a link (VALUE='..., TITLE="...): the value is then shown as it stands, so it
// takes the text form, not a link's.
bool InQuotedTextAttribute(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && !IsBlankByte(tag[i])) ++i;  // the tag's name
  while (i < tag.size()) {
    while (i < tag.size() && IsBlankByte(tag[i])) ++i;
    const std::size_t name_start = i;
    while (i < tag.size() && tag[i] != '=' && !IsBlankByte(tag[i])) ++i;
    const std::string_view name = tag.substr(name_start, i - name_start);
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    if (i < tag.size() && (tag[i] == '\'' || tag[i] == '"')) {
      const std::size_t close = tag.find(tag[i], i + 1);
      if (close == std::string_view::npos) {
        for (const std::string_view link : {"href", "src", "action", "background"})
          if (text::EqualsNoCase(name, link)) return false;
        return true;
      }
      i = close + 1;
    } else {
      while (i < tag.size() && !IsBlankByte(tag[i])) ++i;
    }
  }
  return false;
}

// True when `tag` (the text after a tag's '<') ends inside a quoted SQL literal of a link's
// parameter: the parameter's text so far (after the tag's last '?' or '&') holds an odd
// number of quotes. Values filled in earlier are encoded, so every quote there is the format's.
bool InOpenSqlLiteral(std::string_view tag) {
  const std::size_t start = tag.find_last_of("?&");
  if (start == std::string_view::npos) return false;
  const std::string_view parameter = tag.substr(start + 1);
  return std::count(parameter.begin(), parameter.end(), '\'') % 2 == 1;
}

}  // namespace

// A value filled into an HTML listing: the text form inside a quoted attribute that is not
// a link, else EscapeInMarkup's choice (the link form inside a tag, the text form outside).
// A value that lands inside a quoted literal of a link's condition (query=patientid+=+'%s')
// has its quotes doubled first, so the condition the link carries reads back as that value.
std::string EscapeListingValue(std::string_view written, std::string_view value) {
  const std::size_t open = written.rfind('<');
  const std::size_t close = written.rfind('>');
  const bool in_tag =
      open != std::string_view::npos && (close == std::string_view::npos || close < open);
  if (in_tag && InQuotedTextAttribute(written.substr(open + 1))) return EscapeHtml(value);
  if (in_tag && InOpenSqlLiteral(written.substr(open + 1)))
    return EscapeUrlPart(SqlLiteralBody(value));
  return EscapeInMarkup(written, value);
}

}  // namespace tarvo::web
