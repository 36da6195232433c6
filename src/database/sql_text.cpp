#include "database/sql_text.h"

#include "database/environment.h"

namespace {

bool AllowsEPrefix(SqlDialect dialect) {
  return dialect == SqlDialect::kPostgres || dialect == SqlDialect::kDBase;
}

// True when a backslash escapes inside the literal as written.
bool BackslashEscapes(SqlDialect dialect, bool e_prefix) {
  return dialect == SqlDialect::kMySql || (dialect == SqlDialect::kPostgres && e_prefix);
}

void AppendLatin1(std::string& out, unsigned char c, const SqlTextFlags& flags) {
  if (flags.utf8 && c >= 0x80) {
    out += static_cast<char>(c < 0xC0 ? 0xC2 : 0xC3);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(c);
  }
}

// A plain (non-pattern) backslash. With DoubleBackSlashToDB every run of
// backslashes becomes exactly two; otherwise a backslash is copied, or
// doubled where it would escape.
void AppendBackslash(std::string& out, bool follows_backslash, bool escapes,
                     const SqlTextFlags& flags) {
  if (flags.double_backslash) {
    if (!follows_backslash) out += "\\\\";
  } else {
    out += escapes ? "\\\\" : "\\";
  }
}

void TrimTrailingBlanks(std::string& out, size_t floor) {
  while (out.size() > floor && out.back() == ' ') out.pop_back();
}

// A character that a literal holds as it stands (no quote, backslash, zero byte or, with
// UTF8ToDB, a byte above 127).
bool IsPlain(unsigned char c, const SqlTextFlags& flags) {
  return c != 0 && c != '\\' && c != '\'' && !(flags.utf8 && c >= 0x80);
}

bool Contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }

}  // namespace

SqlTextFlags CurrentSqlTextFlags() {
  SqlTextFlags flags;
  DbSqlTextFlags(flags.double_backslash, flags.escape_string_constants, flags.utf8);
  return flags;
}

std::string QuoteSqlLiteral(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags) {
  const bool has_backslash = Contains(text, '\\');
  const bool e_prefix = AllowsEPrefix(dialect) && has_backslash && flags.escape_string_constants;
  const bool escapes = BackslashEscapes(dialect, e_prefix);
  std::string out;
  out.reserve(text.size() + 4);
  if (e_prefix) out += 'E';
  out += '\'';
  const size_t body = out.size();
  bool follows_backslash = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // A run of characters that are copied as they stand goes in one piece.
    size_t run = i;
    while (run < text.size() && IsPlain(static_cast<unsigned char>(text[run]), flags)) ++run;
    if (run > i) {
      out.append(text.substr(i, run - i));
      follows_backslash = false;
      i = run;
      if (i == text.size()) break;
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    if (c == '\\') {
      AppendBackslash(out, follows_backslash, escapes, flags);
      follows_backslash = true;
      continue;
    }
    follows_backslash = false;
    if (c == '\'')
      out += "''";
    else
      AppendLatin1(out, c, flags);
  }
  TrimTrailingBlanks(out, body);
  out += '\'';
  return out;
}

std::string QuoteSqlCondition(std::string_view text, SqlDialect dialect,
                              const SqlTextFlags& flags) {
  if (text == "**" || text == " *") text = "*";
  const bool pattern = Contains(text, '*') || Contains(text, '?');
  // PostgreSQL escapes in patterns and backslashes need an E'..' literal:
  // in a standard literal a backslash is an ordinary character.
  const bool e_prefix = AllowsEPrefix(dialect) &&
                        (flags.escape_string_constants ||
                         (dialect == SqlDialect::kPostgres &&
                          (Contains(text, '\\') ||
                           (pattern && text.find_first_of("%_[") != std::string_view::npos))));
  const bool escapes = BackslashEscapes(dialect, e_prefix);

  std::string out;
  out.reserve(text.size() * 2 + 20);
  if (pattern) out += kWildcardMark;
  if (e_prefix) out += 'E';
  out += '\'';
  const size_t body = out.size();
  bool used_escape = false;
  bool follows_backslash = false;

  // A pattern character that must match itself.
  auto literal_in_pattern = [&](char c) {
    used_escape = true;
    switch (dialect) {
      case SqlDialect::kSqlServer:
        out += '[';
        out += c;
        out += ']';
        break;
      case SqlDialect::kPostgres:  // E'..': \\ is one backslash, the LIKE escape
        out += "\\\\";
        out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        break;
      case SqlDialect::kMySql:  // the string layer halves backslashes first
        if (c == '\\')
          out += "\\\\\\\\";
        else
          out += '\\', out += c;
        break;
      default:
        out += '\\';
        out += c;
        break;
    }
  };

  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) continue;
    const bool is_backslash = c == '\\';
    if (flags.utf8 && c >= 0x80) {
      AppendLatin1(out, c, flags);
    } else if (c == '*') {
      out += '%';
    } else if (c == '?') {
      out += '_';
    } else if (c == '\'') {
      out += "''";
    } else if (pattern && (c == '%' || c == '_' || c == '[' || is_backslash)) {
      literal_in_pattern(static_cast<char>(c));
    } else if (is_backslash) {
      AppendBackslash(out, follows_backslash, escapes, flags);
    } else {
      out += static_cast<char>(c);
    }
    follows_backslash = is_backslash;
  }
  TrimTrailingBlanks(out, body);
  out += '\'';
  if (pattern && used_escape) {
    if (dialect == SqlDialect::kSqlite) out += " ESCAPE '\\'";
    if (dialect == SqlDialect::kPostgres) out += " ESCAPE E'\\\\'";
  }
  return out;
}

std::string MakeCondition(std::string_view column, std::string_view quoted_condition) {
  std::string out(column);
  if (!quoted_condition.empty() && quoted_condition.front() == kWildcardMark) {
    out += " LIKE ";
    out += quoted_condition.substr(1);
  } else {
    out += " = ";
    out += quoted_condition;
  }
  return out;
}
