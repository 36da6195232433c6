#include "web/markup_answer.h"

#include <algorithm>
#include <set>
#include <vector>

#include "runtime/text.h"
#include "web/client.h"
#include "web/escape.h"
#include "web/format.h"

namespace tarvo::web {
namespace {

constexpr char kHole = '\x01';  // where a value of the format lands in its template

// Whether `text` opens a tag at `at` as a browser reads one: '<' then a letter, '/' or '!'.
bool OpensTag(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size() || text[at] != '<') return false;
  const char c = text[at + 1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!';
}

// The end (one past the '>') of the tag opening at `open`, quoted attribute values read whole;
// npos when the text ends first.
std::size_t TagEnd(std::string_view text, std::size_t open) {
  char quote = 0;
  bool after_equals = false;
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '>') return i + 1;
    if (after_equals && (c == '"' || c == '\'')) {
      quote = c;
      after_equals = false;
      continue;
    }
    if (c == '=') {
      after_equals = true;
    } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      after_equals = false;
    }
  }
  return std::string_view::npos;
}

// A tag of the format: its literal pieces and, between them, the form of each value.
struct TagPattern {
  std::vector<std::string> pieces;  // one more than forms
  std::vector<ValueForm> forms;
};

// Whether `c` may stand in a value written in `form` (what the escaping functions write).
bool FitsForm(ValueForm form, char c) {
  const auto u = static_cast<unsigned char>(c);
  const bool alnum = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9');
  switch (form) {
    case ValueForm::kText:
      return u != '<' && u != '>' && u != '"' && u != '\'' && u != '`';
    case ValueForm::kScript:
      return alnum || c == '\\';
    case ValueForm::kLink:
      return alnum || std::string_view("-._~:/%").find(c) != std::string_view::npos;
    case ValueForm::kLinkStart:  // no ':' of a value can name a scheme
      return alnum || std::string_view("-._~/%").find(c) != std::string_view::npos;
  }
  return false;
}

// Whether `tag` is `pattern` with each value in its form. Values are matched by trying every
// length; the table of tried (piece, position) pairs keeps this quadratic at worst.
bool Matches(const TagPattern& pattern, std::string_view tag) {
  const std::size_t columns = tag.size() + 1;
  std::vector<char> failed(pattern.pieces.size() * columns, 0);
  auto match = [&](auto&& self, std::size_t piece, std::size_t at) -> bool {
    char& seen = failed[piece * columns + at];
    if (seen) return false;
    const std::string& literal = pattern.pieces[piece];
    const bool ok = [&] {
      if (tag.substr(at, literal.size()) != literal) return false;
      std::size_t end = at + literal.size();
      if (piece + 1 == pattern.pieces.size()) return end == tag.size();
      const ValueForm form = pattern.forms[piece];
      for (;; ++end) {
        if (self(self, piece + 1, end)) return true;
        if (end >= tag.size() || !FitsForm(form, tag[end])) return false;
      }
    }();
    if (!ok) seen = 1;
    return ok;
  };
  return match(match, 0, 0);
}

// The tag patterns of `format`: the format applied to holes, each hole's form read from the
// markup before it.
std::optional<std::vector<TagPattern>> PatternsOf(std::string_view format) {
  const std::size_t conversions =
      static_cast<std::size_t>(std::count(format.begin(), format.end(), '%')) + 1;
  const std::vector<FormatValue> holes(conversions, FormatValue(std::string_view()));
  const std::string filled = FormatValues(
      format, holes, [](std::string_view, std::string_view) { return std::string(1, kHole); });
  std::set<std::string> seen;
  std::vector<TagPattern> patterns;
  for (std::size_t at = 0; at < filled.size(); ++at) {
    if (!OpensTag(filled, at)) continue;
    const std::size_t end = TagEnd(filled, at);
    if (end == std::string::npos) break;
    const std::string_view tag = std::string_view(filled).substr(at, end - at);
    // A script element's text is no markup that a value can be checked in.
    if (text::StartsWithNoCase(tag, "<script")) return std::nullopt;
    if (seen.insert(std::string(tag)).second) {
      TagPattern pattern;
      pattern.pieces.emplace_back();
      for (std::size_t i = 0; i < tag.size(); ++i) {
        if (tag[i] != kHole) {
          pattern.pieces.back() += tag[i];
          continue;
        }
        pattern.forms.push_back(FormAt(std::string_view(filled).substr(0, at + i)));
        pattern.pieces.emplace_back();
      }
      patterns.push_back(std::move(pattern));
    }
    at = end - 1;
  }
  return patterns;
}

}  // namespace

bool AnswerFitsFormat(std::string_view answer, std::string_view format) {
  const auto patterns = PatternsOf(format);
  if (!patterns || patterns->empty()) return false;
  for (std::size_t at = 0; at < answer.size(); ++at) {
    if (answer[at] == kHole) return false;
    if (!OpensTag(answer, at)) continue;
    const std::size_t end = TagEnd(answer, at);
    if (end == std::string_view::npos) return false;
    const std::string_view tag = answer.substr(at, end - at);
    if (std::none_of(patterns->begin(), patterns->end(),
                     [&](const TagPattern& pattern) { return Matches(pattern, tag); }))
      return false;
    at = end - 1;
  }
  return true;
}

std::string ShownAnswer(std::string_view answer, std::string_view format) {
  std::string_view text = answer;
  if (!text.empty() && text.size() % 2 == 0 && text.back() == '\0') text.remove_suffix(1);
  return AnswerFitsFormat(text, format) ? HtmlAnswer(text) : EscapeAnswerText(text);
}

}  // namespace tarvo::web
