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

}  // namespace

std::string EscapeAttributeValue(std::string_view value) {
  bool plain = true;
  for (const char c : value)
    plain = plain && c != '~' && text::KeptInUrl(static_cast<unsigned char>(c));
  return plain ? std::string(value) : "'" + EscapeHtml(value) + "'";
}

std::string EscapeUrlPart(std::string_view value) { return text::UrlPart(value); }

std::string EscapeUrlQuery(std::string_view value) {
  return text::PercentEncoded(value, [](unsigned char c) {
    return text::KeptInUrl(c) || c == '&' || c == '=' || c == '%' || c == '+';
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

// The attributes whose value a browser follows, loads or submits to as an address. A value at
// the start of one may bring no scheme of its own, and one after "javascript:" is script.
constexpr std::string_view kUrlAttributes[] = {
    "href",   "src",        "action",   "formaction", "background", "data",
    "poster", "cite",       "codebase", "longdesc",   "usemap",     "lowsrc",
    "dynsrc", "xlink:href", "classid",  "archive",    "profile",    "manifest",
    "icon",   "ping",       "srcset",   "imagesrc",   "srcdoc"};

bool IsUrlAttribute(std::string_view name) {
  for (const std::string_view url : kUrlAttributes)
    if (text::EqualsNoCase(name, url)) return true;
  return false;
}

// Event handler attributes (onclick, onerror, ...) hold script.
bool IsScriptAttribute(std::string_view name) {
  return name.size() > 2 && text::StartsWithNoCase(name, "on");
}

bool IsNameByte(char c) { return !IsBlankByte(c) && c != '=' && c != '>' && c != '/' && c != '<'; }

// Where the end of the page text written so far stands: in page text, in the text of a script
// element, inside a tag between attributes, or inside an attribute's value (its name, its
// quote and the part of the value already written).
struct MarkupPlace {
  enum class Kind { kText, kScript, kTag, kValue };
  Kind kind = Kind::kText;
  std::string attribute;  // kValue: the attribute's name as written
  char quote = 0;         // kValue: the value's quote, 0 for an unquoted value
  std::string so_far;     // kValue: what the value holds before the end
};

// Reads `written` from its start as a browser reads markup: tags, their attributes with quoted
// and unquoted values, and the raw text of script elements up to their end tag. Values filled
// in earlier are escaped, so their bytes never change the reading.
MarkupPlace ReadPlace(std::string_view written) {
  MarkupPlace place;
  std::size_t i = 0;
  const std::size_t n = written.size();
  while (i < n) {
    // Page text, or the raw text of a script element.
    const std::size_t open = written.find('<', i);
    if (open == std::string_view::npos || open + 1 >= n) return place;
    if (place.kind == MarkupPlace::Kind::kScript) {
      if (!text::StartsWithNoCase(written.substr(open), "</script")) {
        i = open + 1;
        continue;
      }
    } else {
      const char next = written[open + 1];
      const bool tag = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') ||
                       next == '/' || next == '!';
      if (!tag) {
        i = open + 1;
        continue;
      }
    }
    // A tag: its name, then attributes up to the closing '>'.
    std::size_t j = open + 1;
    if (written[j] == '/') ++j;
    const std::size_t name_start = j;
    while (j < n && IsNameByte(written[j])) ++j;
    const bool script_start =
        written[open + 1] != '/' &&
        text::EqualsNoCase(written.substr(name_start, j - name_start), "script");
    place = {MarkupPlace::Kind::kTag, {}, 0, {}};
    bool closed = false;
    while (j < n && !closed) {
      if (IsBlankByte(written[j]) || written[j] == '/') {
        ++j;
        continue;
      }
      if (written[j] == '>') {
        closed = true;
        ++j;
        break;
      }
      const std::size_t attribute_start = j;
      while (j < n && IsNameByte(written[j])) ++j;
      if (j == attribute_start && written[j] != '=') {
        ++j;  // a stray byte between attributes
        continue;
      }
      const std::string attribute(written.substr(attribute_start, j - attribute_start));
      std::size_t k = j;
      while (k < n && IsBlankByte(written[k])) ++k;
      if (k >= n) {
        // "NAME" or "NAME " at the end: a value may still follow an '='; nothing is open yet.
        return place;
      }
      if (written[k] != '=') continue;
      ++k;
      while (k < n && IsBlankByte(written[k])) ++k;
      if (k >= n) return {MarkupPlace::Kind::kValue, attribute, 0, {}};
      const char quote = written[k] == '"' || written[k] == '\'' ? written[k] : 0;
      const std::size_t value_start = quote ? k + 1 : k;
      std::size_t value_end = value_start;
      if (quote) {
        value_end = written.find(quote, value_start);
        if (value_end == std::string_view::npos)
          return {MarkupPlace::Kind::kValue, attribute, quote,
                  std::string(written.substr(value_start))};
        j = value_end + 1;
      } else {
        while (value_end < n && !IsBlankByte(written[value_end]) && written[value_end] != '>')
          ++value_end;
        if (value_end >= n)
          return {MarkupPlace::Kind::kValue, attribute, 0,
                  std::string(written.substr(value_start))};
        j = value_end;
      }
    }
    if (!closed) return place;
    place = {script_start ? MarkupPlace::Kind::kScript : MarkupPlace::Kind::kText, {}, 0, {}};
    i = j;
  }
  return place;
}

// The scheme that a link value names, lower-cased: the text before its first ':' when no '/',
// '?' or '#' comes before it (blanks and control bytes left out, as a browser leaves them);
// empty for a relative reference.
std::string SchemeOf(std::string_view link) {
  const std::size_t colon = link.find(':');
  if (colon == std::string_view::npos) return {};
  const std::size_t path = link.find_first_of("/?#");
  if (path != std::string_view::npos && path < colon) return {};
  std::string scheme;
  for (const char c : link.substr(0, colon))
    if (static_cast<unsigned char>(c) > 0x20) scheme += text::LowerAscii(c);
  // A scheme of anything but letters still counts: the caller refuses it.
  return scheme.empty() ? std::string("-") : scheme;
}

bool IsWebScheme(std::string_view scheme) {
  return scheme.empty() || scheme == "http" || scheme == "https";
}

bool IsScriptUrl(std::string_view so_far) {
  const std::string scheme = SchemeOf(so_far);
  return scheme == "javascript" || scheme == "vbscript";
}

}  // namespace

std::string EscapeScriptValue(std::string_view value) {
  return text::HexEscaped(
      value,
      [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      },
      "\\x", "0123456789abcdef");
}

ValueForm FormAt(std::string_view preceding) {
  const MarkupPlace place = ReadPlace(preceding);
  switch (place.kind) {
    case MarkupPlace::Kind::kText:
      return ValueForm::kText;
    case MarkupPlace::Kind::kScript:
      return ValueForm::kScript;
    case MarkupPlace::Kind::kTag:
      return ValueForm::kLink;
    case MarkupPlace::Kind::kValue:
      break;
  }
  if (IsScriptAttribute(place.attribute)) return ValueForm::kScript;
  if (IsUrlAttribute(place.attribute)) {
    if (IsScriptUrl(place.so_far)) return ValueForm::kScript;
    return place.so_far.find_first_of(":/?#") == std::string::npos ? ValueForm::kLinkStart
                                                                   : ValueForm::kLink;
  }
  // A quoted value that is no address shows as it is (a form field holds the value whole).
  return place.quote ? ValueForm::kText : ValueForm::kLink;
}

bool UnsafeLinkStart(std::string_view preceding, std::string_view value) {
  if (FormAt(preceding) != ValueForm::kLinkStart) return false;
  const MarkupPlace place = ReadPlace(preceding);
  return !IsWebScheme(SchemeOf(place.so_far + std::string(value)));
}

std::string EscapeAnswerText(std::string_view answer) {
  if (!answer.empty() && answer.size() % 2 == 0 && answer.back() == '\0') answer.remove_suffix(1);
  return EscapeHtml(answer);
}

std::string EscapeInMarkup(std::string_view preceding, std::string_view value) {
  switch (FormAt(preceding)) {
    case ValueForm::kText:
      return EscapeHtml(value);
    case ValueForm::kScript:
      return EscapeScriptValue(value);
    case ValueForm::kLinkStart:
      if (UnsafeLinkStart(preceding, value)) return {};
      [[fallthrough]];
    case ValueForm::kLink:
      break;
  }
  return EscapeUrlPart(value);
}

bool InsideTag(std::string_view preceding) {
  const MarkupPlace::Kind kind = ReadPlace(preceding).kind;
  return kind == MarkupPlace::Kind::kTag || kind == MarkupPlace::Kind::kValue;
}

namespace {

// True when a link's value so far ends inside a quoted SQL literal of a parameter: the
// parameter's text (after the last '?' or '&') holds an odd number of quotes. Values filled in
// earlier are encoded, so every quote there is the format's.
bool InOpenSqlLiteral(std::string_view link) {
  const std::size_t start = link.find_last_of("?&");
  if (start == std::string_view::npos) return false;
  const std::string_view parameter = link.substr(start + 1);
  return std::count(parameter.begin(), parameter.end(), '\'') % 2 == 1;
}

}  // namespace

std::string EscapeListingValue(std::string_view written, std::string_view value) {
  const ValueForm form = FormAt(written);
  if (form == ValueForm::kLink && InOpenSqlLiteral(ReadPlace(written).so_far))
    return EscapeUrlPart(SqlLiteralBody(value));
  return EscapeInMarkup(written, value);
}

}  // namespace tarvo::web
