/*
 * Cuts SQL fragments apart and turns the pieces into strings, column names and comparisons. Lists
 * and conditions first pass through SplitOutside, whose parts are views into the caller's text;
 * LiteralBody then accepts a piece only if one literal fills it, and UnquoteLiteral makes the
 * final copy. An update list fails as a whole on the first bad item, while ParseCondition keeps
 * the comparisons it can read and clears `complete`.
 */
#include "database/dbase/dbase_sql.h"

#include "runtime/text.h"

namespace tarvo {

namespace {

// Position of the quote that closes the literal opened at `open`, or npos.
size_t ClosingQuote(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] != '\'') continue;
    // A doubled quote is content, so both are skipped: in 'it''s' opened at 0, the pair at 3 and 4
    // is passed over and the result is 6.
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      ++i;
      continue;
    }
    return i;
  }
  return std::string_view::npos;
}

// Splits at `separator` (a word like " and ", case-blind) outside quotes and
// parentheses.
std::vector<std::string_view> SplitOutside(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      const size_t close = ClosingQuote(text, i);
      // With no closing quote the scan stops, and everything since the last separator becomes one
      // final part.
      if (close == std::string_view::npos) break;
      i = close;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && text::StartsWithNoCase(text.substr(i), separator)) {
      parts.push_back(text.substr(start, i - start));
      // The loop's own ++i completes the jump: in "a = 'x' and b = 'y'" the match at 7 moves i to
      // 11, and the next part starts at 12.
      i += separator.size() - 1;
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Expects a body whose quotes come in pairs, as LiteralBody delivers it, because each quote met
// drops the character after it.
std::string UnquoteLiteral(std::string_view body, bool double_backslash) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\'') {
      out += '\'';
      ++i;  // the second quote of a pair
      continue;
    }
    if (c == '\\' && double_backslash) {
      out += '\\';
      while (i + 1 < body.size() && body[i + 1] == '\\') ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// The body of a quoted literal item (after an optional E), or nullopt.
std::optional<std::string_view> LiteralBody(std::string_view item) {
  item = text::Trim(item);
  if (!item.empty() && (item[0] == 'E' || item[0] == 'e') && item.size() > 1 && item[1] == '\'')
    item.remove_prefix(1);
  if (item.size() < 2 || item.front() != '\'') return std::nullopt;
  // The first closing quote must be the last character: 'a' || 'b' closes at 2 and is refused
  // instead of being read as one long text.
  if (ClosingQuote(item, 0) != item.size() - 1) return std::nullopt;
  return item.substr(1, item.size() - 2);
}

// Looks at the characters only, not their order, so 2024-01-05 passes as well as -3.5.
bool IsBareWord(std::string_view item) {
  if (item.empty()) return false;
  for (const char c : item)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')) return false;
  return true;
}

}  // namespace

std::vector<std::string> SplitSqlList(std::string_view text) {
  std::vector<std::string> items;
  // Blank text means no items; SplitOutside would return one empty part for it.
  if (text::Trim(text).empty()) return items;
  for (const std::string_view part : SplitOutside(text, ",")) items.emplace_back(text::Trim(part));
  return items;
}

// Returns a view into `column`, so the caller's text must outlive the result.
std::string_view BareColumnName(std::string_view column) {
  column = text::Trim(column);
  const size_t dot = column.rfind('.');
  if (dot != std::string_view::npos) column.remove_prefix(dot + 1);
  return column;
}

std::optional<std::string> ReadSqlValue(std::string_view item, bool double_backslash) {
  item = text::Trim(item);
  if (const auto body = LiteralBody(item)) return UnquoteLiteral(*body, double_backslash);
  if (text::EqualsNoCase(item, "null")) return std::string();
  if (IsBareWord(item)) return std::string(item);
  return std::nullopt;
}

std::optional<std::vector<SqlAssignment>> ParseUpdateList(std::string_view text,
                                                          bool double_backslash) {
  std::vector<SqlAssignment> assignments;
  for (const std::string& item : SplitSqlList(text)) {
    // The first = ends the column name; later ones stay in the value, as in note = 'a=b'.
    const size_t equal = item.find('=');
    if (equal == std::string::npos) return std::nullopt;
    const std::string_view column = BareColumnName(std::string_view(item).substr(0, equal));
    const auto value = ReadSqlValue(std::string_view(item).substr(equal + 1), double_backslash);
    if (column.empty() || !value) return std::nullopt;
    assignments.push_back({std::string(column), *value});
  }
  return assignments;
}

namespace {

// Resolves the escapes of a LIKE pattern: a backslash makes the next
// character plain; unescaped % are wildcards.
void ReadPattern(std::string_view body, bool double_backslash, SqlComparison& out) {
  // Only quote pairs are undone here; the backslashes must survive for the loop below, where they
  // tell a plain % from a wildcard.
  const std::string literal = UnquoteLiteral(body, false);
  (void)double_backslash;
  // `value` and `wildcards` grow together, one flag per character: a\%% becomes the value a%% with
  // the flags false, false, true.
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '\\' && i + 1 < literal.size()) {
      out.value += literal[++i];
      out.wildcards.push_back(false);
      continue;
    }
    out.value += c;
    out.wildcards.push_back(c == '%');
    if (c == '_') out.inner_wildcard = true;
  }
  for (size_t i = 1; i + 1 < out.wildcards.size(); ++i)
    if (out.wildcards[i]) out.inner_wildcard = true;
}

std::optional<SqlComparison> ParseComparison(std::string_view text, bool double_backslash) {
  text = text::Trim(text);
  while (text.size() >= 2 && text.front() == '(' && text.back() == ')')
    text = text::Trim(text.substr(1, text.size() - 2));
  // The column is the first word; the operator follows it.
  size_t end = 0;
  while (end < text.size() && text[end] != ' ' && text[end] != '=' && text[end] != '<' &&
         text[end] != '>')
    ++end;
  SqlComparison comparison;
  comparison.column = std::string(BareColumnName(text.substr(0, end)));
  std::string_view rest = text::Trim(text.substr(end));
  struct Op {
    std::string_view text;
    SqlOperator op;
  };
  static constexpr Op kOps[] = {{">=", SqlOperator::kAtLeast}, {"<=", SqlOperator::kAtMost},
                                {"=", SqlOperator::kEqual},    {"like ", SqlOperator::kLike},
                                {"in ", SqlOperator::kIn},     {"in(", SqlOperator::kIn}};
  const Op* found = nullptr;
  for (const Op& op : kOps)
    if (text::StartsWithNoCase(rest, op.text)) {
      found = &op;
      break;
    }
  if (!found || comparison.column.empty()) return std::nullopt;
  comparison.op = found->op;
  // For "in(" only two characters are dropped, which keeps the bracket that the list check below
  // looks for.
  std::string_view value = text::Trim(rest.substr(found->text == "in(" ? 2 : found->text.size()));
  if (comparison.op == SqlOperator::kIn) {
    if (value.size() >= 2 && value.front() == '(' && value.back() == ')') {
      for (const std::string& item : SplitSqlList(value.substr(1, value.size() - 2))) {
        const auto one = ReadSqlValue(item, double_backslash);
        if (!one) return std::nullopt;
        comparison.list.push_back(*one);
      }
      return comparison;
    }
    const auto one = ReadSqlValue(value, double_backslash);
    // ReadSqlValue would also take a number or NULL; the LiteralBody test limits this form to a
    // quoted text.
    if (!one || !LiteralBody(value)) return std::nullopt;
    size_t start = 0;  // 'CT|MR'
    while (true) {
      const size_t bar = one->find('|', start);
      comparison.list.push_back(one->substr(start, bar == std::string::npos ? bar : bar - start));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    return comparison;
  }
  const auto body = LiteralBody(value);
  if (!body) return std::nullopt;  // a bare number or an expression
  if (comparison.op == SqlOperator::kLike) {
    std::string_view pattern = *body;
    // Drop an ESCAPE clause's effect: the engine always escapes with '\'.
    ReadPattern(pattern, double_backslash, comparison);
    return comparison;
  }
  comparison.value = UnquoteLiteral(*body, double_backslash);
  return comparison;
}

}  // namespace

// A part that fails is left out and only `complete` tells, so check it before taking the
// comparisons for the whole condition. In a = 'x' OR b = 'y' the text stays one part whose value
// is not a single literal, which gives no comparisons and `complete` false.
SqlConditionParse ParseCondition(std::string_view where, bool double_backslash) {
  SqlConditionParse parse;
  if (text::Trim(where).empty()) return parse;
  for (std::string_view part : SplitOutside(where, " and ")) {
    // "x LIKE 'a\%' ESCAPE '\'": the clause names the escape the engine uses anyway.
    const auto parts = SplitOutside(part, " escape ");
    part = parts.front();
    const auto comparison = ParseComparison(part, double_backslash);
    if (comparison)
      parse.comparisons.push_back(*comparison);
    else
      parse.complete = false;
  }
  return parse;
}

}  // namespace tarvo
