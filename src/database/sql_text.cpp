#include "database/sql_text.h"

#include "database/environment.h"

namespace tarvo {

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

constexpr unsigned char kEscape = 0x1B;

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// "**" and " *" stand for "*".
std::string_view NormalisedPattern(std::string_view text) {
  return text == "**" || text == " *" ? std::string_view("*") : text;
}

// The bytes of one UTF-8 sequence starting at `at`, or 1 when the bytes there form none.
std::size_t CharacterLength(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  const std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  if (c < 0xC2 || length > text.size() - at) return 1;
  for (std::size_t k = 1; k < length; ++k)
    if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 1;
  return length;
}

}  // namespace

std::vector<bool> MultiByteBytes(std::string_view text) {
  std::vector<bool> inside(text.size(), false);
  bool multi_byte = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != kEscape) {
      inside[i] = multi_byte;
      continue;
    }
    // ESC, intermediate bytes 0x20-0x2F, one final byte: a multi-byte set when the first
    // intermediate byte is '$'.
    multi_byte = i + 1 < text.size() && text[i + 1] == '$';
    inside[i] = true;
    while (i + 1 < text.size() && text[i + 1] >= 0x20 && text[i + 1] <= 0x2F) inside[++i] = true;
    if (i + 1 < text.size() && text[i + 1] >= 0x30 && text[i + 1] <= 0x7E) inside[++i] = true;
  }
  return inside;
}

bool HasDicomWildcard(std::string_view text) {
  text = NormalisedPattern(text);
  if (text.find_first_of("*?") == std::string_view::npos) return false;
  const std::vector<bool> inside = MultiByteBytes(text);
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((text[i] == '*' || text[i] == '?') && !inside[i]) return true;
  return false;
}

bool LikeMatches(std::string_view pattern, std::string_view value, int escape) {
  // Without an escape sequence no byte is part of a multi-byte character: no mask is made.
  auto mask = [](std::string_view text) {
    return Contains(text, static_cast<char>(kEscape)) ? MultiByteBytes(text) : std::vector<bool>();
  };
  const std::vector<bool> p_mask = mask(pattern), v_mask = mask(value);
  auto p_inside = [&](std::size_t i) { return !p_mask.empty() && p_mask[i]; };
  auto v_inside = [&](std::size_t i) { return !v_mask.empty() && v_mask[i]; };
  std::size_t p = 0, v = 0;
  // Where the last '%' was seen, and the value position it has taken up to, for backing up.
  std::size_t star_p = std::string_view::npos, star_v = 0;
  while (v < value.size()) {
    if (p < pattern.size()) {
      const auto pc = static_cast<unsigned char>(pattern[p]);
      if (pc == '%') {
        star_p = ++p;
        star_v = v;
        continue;
      }
      if (pc == '_') {
        v += CharacterLength(value, v);
        ++p;
        continue;
      }
      std::size_t literal = p;
      if (escape >= 0 && pc == escape && p + 1 < pattern.size()) literal = p + 1;
      const auto lc = static_cast<unsigned char>(pattern[literal]);
      const auto vc = static_cast<unsigned char>(value[v]);
      const bool fold = !p_inside(literal) && !v_inside(v) && IsAsciiLetter(lc);
      if (lc == vc || (fold && FoldAscii(lc) == FoldAscii(vc))) {
        p = literal + 1;
        ++v;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    v = ++star_v;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  return p == pattern.size();
}

SqlTextFlags CurrentSqlTextFlags() {
  SqlTextFlags flags;
  DbSqlTextFlags(flags.double_backslash, flags.escape_string_constants, flags.utf8);
  return flags;
}

namespace {

std::string QuoteLiteral(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags,
                         bool trim) {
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
  if (trim) TrimTrailingBlanks(out, body);
  out += '\'';
  return out;
}

}  // namespace

std::string QuoteSqlLiteral(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags) {
  return QuoteLiteral(text, dialect, flags, true);
}

std::string QuoteSqlPatternLiteral(std::string_view text, SqlDialect dialect,
                                   const SqlTextFlags& flags) {
  return QuoteLiteral(text, dialect, flags, false);
}

std::string QuoteSqlCondition(std::string_view text, SqlDialect dialect,
                              const SqlTextFlags& flags) {
  text = NormalisedPattern(text);
  const bool pattern = HasDicomWildcard(text);
  const std::vector<bool> inside = pattern ? MultiByteBytes(text) : std::vector<bool>();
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

  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    const bool is_backslash = c == '\\';
    const bool wildcard = pattern && !inside[i];
    if (flags.utf8 && c >= 0x80) {
      AppendLatin1(out, c, flags);
    } else if (c == '*' && wildcard) {
      out += '%';
    } else if (c == '?' && wildcard) {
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

namespace {

// The value as a regular expression of the kind MatchCondition describes, anchored at both ends.
std::string PatternRegex(std::string_view text, SqlDialect dialect) {
  const std::vector<bool> inside = MultiByteBytes(text);
  std::string re = dialect == SqlDialect::kMySql ? "(?s-i)^" : "^";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) continue;
    if (!inside[i] && c == '*') {
      re += ".*";
    } else if (!inside[i] && c == '?') {
      re += '.';
    } else if (!inside[i] && IsAsciiLetter(c)) {
      re += '[';
      re += static_cast<char>(c & ~0x20);
      re += static_cast<char>(c | 0x20);
      re += ']';
    } else if (IsAsciiLetter(c) || (c >= '0' && c <= '9') || c < 0x20 || c >= 0x80) {
      re += static_cast<char>(c);
    } else {
      // A backslash before any other character makes it stand for itself.
      re += '\\';
      re += static_cast<char>(c);
    }
  }
  re += dialect == SqlDialect::kMySql ? "\\z" : "$";
  return re;
}

}  // namespace

std::string MatchCondition(std::string_view column, std::string_view text, SqlDialect dialect,
                           const SqlTextFlags& flags) {
  const bool regex = dialect == SqlDialect::kPostgres || dialect == SqlDialect::kMySql;
  if (!regex || !HasDicomWildcard(text))
    return MakeCondition(column, QuoteSqlCondition(text, dialect, flags));
  std::string_view value = NormalisedPattern(text);
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  // The expression's backslashes are its own: none of them is a stored separator.
  SqlTextFlags literal_flags = flags;
  literal_flags.double_backslash = false;
  std::string out(column);
  out += dialect == SqlDialect::kMySql ? " REGEXP " : " ~ ";
  out += QuoteSqlLiteral(PatternRegex(value, dialect), dialect, literal_flags);
  return out;
}

}  // namespace tarvo
