#include "database/bound_literals.h"

#include <cctype>

namespace tarvo {

namespace {

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool StartsWithWordNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((text[i] | 0x20) != word[i]) return false;
  return text.size() == word.size() || !IsWordChar(text[word.size()]);
}

// Reads the literal whose opening quote is at `open`; with `escapes`, a backslash escapes the
// next character. Only the escapes that sql_text.h writes are taken: \\ and \' stand for the
// character, and (MySQL) \% and \_ keep their backslash for LIKE. Returns the position of the
// closing quote, or npos when the literal is unsure or unterminated.
size_t ReadLiteral(std::string_view body, size_t open, bool escapes, bool keeps_pattern_escapes,
                   std::string& value) {
  for (size_t j = open + 1; j < body.size(); ++j) {
    const char c = body[j];
    if (c == '\0') return std::string_view::npos;
    if (c == '\'') {
      if (j + 1 < body.size() && body[j + 1] == '\'') {
        value.push_back('\'');
        ++j;
        continue;
      }
      return j;
    }
    if (c == '\\' && escapes) {
      if (j + 1 >= body.size()) return std::string_view::npos;
      const char next = body[j + 1];
      if (next == '\\' || next == '\'') {
        value.push_back(next);
      } else if (keeps_pattern_escapes && (next == '%' || next == '_')) {
        value.push_back('\\');
        value.push_back(next);
      } else {
        return std::string_view::npos;
      }
      ++j;
      continue;
    }
    value.push_back(c);
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<BoundStatement> BindLiterals(std::string_view statement, const LiteralRules& rules,
                                           size_t max_values) {
  const bool postgres = rules.dialect == SqlDialect::kPostgres;
  const bool mysql = rules.dialect == SqlDialect::kMySql;
  if (!postgres && !mysql) return std::nullopt;
  size_t start = 0;
  while (start < statement.size() && std::isspace(static_cast<unsigned char>(statement[start])))
    ++start;
  const std::string_view body = statement.substr(start);
  bool data = false;
  for (const std::string_view word : {"select", "insert", "update", "delete"})
    data = data || StartsWithWordNoCase(body, word);
  if (!data) return std::nullopt;

  BoundStatement bound;
  bound.text.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    const char next = i + 1 < body.size() ? body[i + 1] : '\0';
    if (c == '\0' || c == ';') return std::nullopt;
    if ((c == '-' && next == '-') || (c == '/' && next == '*')) return std::nullopt;
    // Marks or quotes of the server's own that a lifted value would be confused with.
    if (postgres && c == '$') return std::nullopt;
    if (mysql && (c == '?' || c == '#' || c == '"')) return std::nullopt;
    const char name_quote = postgres ? '"' : '`';
    if (c == name_quote) {  // a quoted name stays as it is
      const size_t end = body.find(name_quote, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      bound.text.append(body.substr(i, end + 1 - i));
      i = end;
      continue;
    }
    if (c != '\'') {
      bound.text.push_back(c);
      continue;
    }
    // A prefix before the quote: PostgreSQL's E'..' is read with escapes; any other (a
    // national, bit, hex or character-set literal) leaves the statement as text.
    bool escapes = rules.backslash_escapes;
    if (!bound.text.empty() && IsWordChar(bound.text.back())) {
      const size_t size = bound.text.size();
      const bool e_prefix = postgres && (bound.text.back() | 0x20) == 'e' &&
                            (size < 2 || !IsWordChar(bound.text[size - 2]));
      if (!e_prefix) return std::nullopt;
      bound.text.pop_back();
      escapes = true;
    }
    std::string value;
    const size_t end = ReadLiteral(body, i, escapes, mysql, value);
    if (end == std::string_view::npos || bound.values.size() == max_values) return std::nullopt;
    bound.values.push_back(std::move(value));
    if (postgres)
      bound.text.append("$").append(std::to_string(bound.values.size()));
    else
      bound.text.push_back('?');
    i = end;
  }
  return bound;
}

}  // namespace tarvo
