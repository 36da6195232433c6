/*
 * Checks outside SQL text against a small grammar and rebuilds it from the tokens read, so the
 * input itself is never passed through. Each public function first deals with blank text, then
 * builds a Reader, whose constructor splits the whole text into tokens. A recursive descent over
 * those tokens returns the rewritten text piece by piece, and Finish refuses anything left over.
 * The first error is kept in the Reader and moves it to the end token, so the methods in progress
 * unwind without exceptions and their partial text is dropped.
 */
#include "database/sql_condition.h"

#include <array>
#include <cstddef>
#include <optional>
#include <vector>

#include "database/environment.h"

namespace tarvo {

namespace {

// Parentheses and NOTs nested deeper than this are refused, so that no text can exhaust the
// stack of the reading thread.
constexpr int kMaxDepth = 64;

// kEnd closes every successful token list, so a look at the current token needs no bounds check.
enum class Kind { kWord, kString, kNumber, kOperator, kOpen, kClose, kComma, kDot, kEnd };

struct Token {
  Kind kind = Kind::kEnd;
  std::string text;  // a word or operator as written; a literal's value with its quotes removed
  // Zero-based byte offset in the source text, used only for error messages.
  std::size_t at = 0;
};

// Plain ASCII comparisons, independent of the locale. A byte above 127 passes none of these tests,
// so outside a literal it is refused.
bool IsWordStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsWordChar(char c) { return IsWordStart(c) || IsDigit(c); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Makes a refused character readable in a message: a semicolon is shown in quotes, while the byte
// 0xE9 becomes "byte 0xe9", since 0xE9 >> 4 is 14 ('e') and 0xE9 & 15 is 9.
std::string Shown(char c) {
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    static constexpr char kHex[] = "0123456789abcdef";
    const auto u = static_cast<unsigned char>(c);
    return std::string("byte 0x") + kHex[u >> 4] + kHex[u & 15];
  }
  return std::string("'") + c + "'";
}

// Positions are reported from 1 and count bytes, not characters.
std::string At(std::size_t at) { return " at position " + std::to_string(at + 1); }

// Splits the text into tokens; on a character outside the grammar `error` is set.
std::vector<Token> Tokenize(std::string_view text, std::string& error) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    Token token;
    token.at = i;
    // A zero byte stands for "no next character"; it matches none of the two-character tests
    // below.
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (IsWordStart(c)) {
      std::size_t end = i;
      while (end < text.size() && IsWordChar(text[end])) ++end;
      token.kind = Kind::kWord;
      token.text = std::string(text.substr(i, end - i));
      i = end;
    } else if (IsDigit(c) || ((c == '-' || c == '+') && IsDigit(next)) ||
               (c == '.' && IsDigit(next))) {
      // A sign belongs to the number only when a digit follows directly, so "-5" is one token but
      // "-.5" is refused. There is no arithmetic: "a-5" gives a word and a number, which no rule
      // accepts side by side.
      std::size_t end = i + (c == '-' || c == '+' ? 1 : 0);
      bool point = false;
      while (end < text.size() && (IsDigit(text[end]) || (text[end] == '.' && !point))) {
        point = point || text[end] == '.';
        ++end;
      }
      // Without this check "12abc" would split into a number and a word. It also refuses "1.2.3",
      // where the loop stops at the second point, and exponents such as "1e5".
      if (end < text.size() && (IsWordChar(text[end]) || text[end] == '.')) {
        error = "malformed number" + At(i);
        return {};
      }
      token.kind = Kind::kNumber;
      token.text = std::string(text.substr(i, end - i));
      i = end;
    } else if (c == '\'') {
      std::size_t end = i + 1;
      bool closed = false;
      while (end < text.size()) {
        // A doubled quote is one quote of the value, a single one ends the literal: 'O''Brien' is
        // stored as O'Brien. The value is quoted again when it is written out.
        if (text[end] == '\'') {
          if (end + 1 < text.size() && text[end + 1] == '\'') {
            token.text += '\'';
            end += 2;
            continue;
          }
          closed = true;
          ++end;
          break;
        }
        token.text += text[end++];
      }
      if (!closed) {
        error = "unclosed literal" + At(i);
        return {};
      }
      token.kind = Kind::kString;
      i = end;
    } else if ((c == '-' && next == '-') || (c == '/' && next == '*')) {
      // These would be refused further down as unexpected characters anyway; the branch gives a
      // clearer reason.
      error = "comment" + At(i);
      return {};
    } else if (c == '<' || c == '>' || c == '=' || (c == '!' && next == '=')) {
      std::size_t length = 1;
      // A lone "!" never gets here, so "!" always means the two characters "!=".
      if ((c == '<' && (next == '>' || next == '=')) || (c == '>' && next == '=') || c == '!')
        length = 2;
      token.kind = Kind::kOperator;
      token.text = std::string(text.substr(i, length));
      i += length;
    } else if (c == '(' || c == ')' || c == ',' || c == '.') {
      token.kind = c == '('   ? Kind::kOpen
                   : c == ')' ? Kind::kClose
                   : c == ',' ? Kind::kComma
                              : Kind::kDot;
      token.text = std::string(1, c);
      ++i;
    } else {
      error = "unexpected " + Shown(c) + At(i);
      return {};
    }
    tokens.push_back(std::move(token));
  }
  Token end;
  end.at = text.size();
  tokens.push_back(end);
  return tokens;
}

// Folds only A-Z and a-z, which suffices because word tokens are ASCII.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Words of the grammar, which are never read as names.
bool IsKeyword(std::string_view word) {
  // ESCAPE is listed although no rule reads it: a LIKE followed by an ESCAPE clause is refused.
  // NULL is listed so that "x = NULL" fails instead of naming a column.
  static constexpr std::array<std::string_view, 12> kKeywords = {
      "AND", "OR", "NOT", "LIKE", "IN", "IS", "NULL", "BETWEEN", "ASC", "DESC", "ESCAPE", "SELECT"};
  for (const std::string_view keyword : kKeywords)
    if (EqualsNoCase(word, keyword)) return true;
  return false;
}

// The configured name of a table that `name` names, or nullopt.
std::optional<std::string> ConfiguredTable(std::string_view name) {
  static constexpr std::array<std::array<std::string_view, 2>, 5> kTables = {{
      {"PatientTableName", "DICOMPatients"},
      {"StudyTableName", "DICOMStudies"},
      {"SeriesTableName", "DICOMSeries"},
      {"ImageTableName", "DICOMImages"},
      {"WorkListTableName", "DICOMWorkList"},
  }};
  for (const auto& [key, fallback] : kTables) {
    // Settings are looked up on each call. An empty setting matches nothing, and the configured
    // spelling is returned, so "dicomstudies" comes out as "DICOMStudies" under the default.
    std::string configured = DbSetting(key, fallback);
    if (!configured.empty() && EqualsNoCase(name, configured)) return configured;
  }
  return std::nullopt;
}

// Reads one text, once. Every reading method consumes the tokens it accepts and returns their
// rewritten form, or calls Fail and returns text that must not be used. Callers check Failed after
// construction, before the first read, because a failed split leaves no tokens to look at.
class Reader {
 public:
  Reader(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags)
      : dialect_(dialect), flags_(flags) {
    // Must stay in the body: error_ is declared after tokens_, so in the initialiser list Tokenize
    // would write to a string not yet constructed.
    tokens_ = Tokenize(text, error_);
  }

  bool Failed() const { return !error_.empty(); }
  bool AtEnd() const { return Peek().kind == Kind::kEnd; }
  const std::string& Error() const { return error_; }

  // The last step of every reading. Leftover tokens are an error: "a = 1 b" fails with "unexpected
  // 'b' at position 7". Failed is tested before AtEnd because the token list may be empty.
  SqlReading Finish(std::string text) {
    if (!Failed() && !AtEnd()) Fail("unexpected " + Describe(Peek()));
    if (Failed()) return {{}, error_};
    return {std::move(text), {}};
  }

  // table name
  std::string Table() {
    const Token& token = Peek();
    if (token.kind != Kind::kWord) return Fail("expected a table name, found " + Describe(token));
    const auto table = ConfiguredTable(token.text);
    if (!table) return Fail("unknown table '" + token.text + "'" + At(token.at));
    ++next_;
    return *table;
  }

  // identifier | table '.' identifier
  std::string Column() {
    // The reference stays valid while next_ advances, since tokens_ does not change after
    // construction.
    const Token& token = Peek();
    if (token.kind != Kind::kWord || IsKeyword(token.text))
      return Fail("expected a column, found " + Describe(token));
    ++next_;
    // The name before a dot must be a configured table, but a column name itself is checked only
    // for its form, not for its existence.
    if (Peek().kind == Kind::kOpen) return Fail("function call" + At(token.at));
    if (Peek().kind != Kind::kDot) return token.text;
    ++next_;
    const auto table = ConfiguredTable(token.text);
    if (!table) return Fail("unknown table '" + token.text + "'" + At(token.at));
    const Token& name = Peek();
    if (name.kind != Kind::kWord || IsKeyword(name.text))
      return Fail("expected a column after '" + token.text + ".', found " + Describe(name));
    ++next_;
    if (Peek().kind == Kind::kOpen || Peek().kind == Kind::kDot)
      return Fail("unexpected " + Describe(Peek()));
    return *table + "." + name.text;
  }

  // 'literal' | number | NULL (when `null_allowed`)
  std::string Value(bool null_allowed, bool pattern = false) {
    const Token& token = Peek();
    if (token.kind == Kind::kString) {
      ++next_;
      // A pattern keeps its trailing blanks, which count in LIKE; an ordinary literal loses them,
      // so 'AB ' is written as 'AB'.
      return pattern ? QuoteSqlPatternLiteral(token.text, dialect_, flags_)
                     : QuoteSqlLiteral(token.text, dialect_, flags_);
    }
    if (token.kind == Kind::kNumber) {
      ++next_;
      return token.text;
    }
    if (null_allowed && IsWord(token, "NULL")) {
      ++next_;
      return "NULL";
    }
    return Fail("expected a value, found " + Describe(token));
  }

  // Items of `item` separated by commas; at least one.
  template <typename Item>
  std::string List(Item item, const char* separator = ",") {
    std::string out = item();
    while (!Failed() && Peek().kind == Kind::kComma) {
      ++next_;
      out += separator;
      out += item();
    }
    return out;
  }

  std::string SortItem() {
    std::string out = Column();
    if (IsWord(Peek(), "ASC") || IsWord(Peek(), "DESC")) {
      // The blank before the direction matters to SqlBackend::Query, which puts a single sort term
      // in parentheses only if it holds neither a blank nor a comma.
      out += IsWord(Peek(), "ASC") ? " ASC" : " DESC";
      ++next_;
    }
    return out;
  }

  // OR of ANDs of NOTs of primaries.
  std::string Condition(int depth = 0) {
    std::string out = Conjunction(depth);
    while (!Failed() && IsWord(Peek(), "OR")) {
      ++next_;
      out += " OR " + Conjunction(depth);
    }
    return out;
  }

 private:
  // AND binds tighter than OR because Condition calls this for each of its terms. The output keeps
  // the order and the parentheses of the input, so the database groups it the same way.
  std::string Conjunction(int depth) {
    std::string out = Negation(depth);
    while (!Failed() && IsWord(Peek(), "AND")) {
      ++next_;
      out += " AND " + Negation(depth);
    }
    return out;
  }

  std::string Negation(int depth) {
    if (Failed()) return {};
    // Both NOT and "(" add one level, so "NOT (" costs two. Depth 64 still passes and 65 is
    // refused; terms side by side share a depth.
    if (depth > kMaxDepth) return Fail("condition nested too deeply");
    if (IsWord(Peek(), "NOT")) {
      ++next_;
      return "NOT " + Negation(depth + 1);
    }
    if (Peek().kind == Kind::kOpen) {
      ++next_;
      // The word would be refused later as a keyword; testing here names the real reason.
      if (IsWord(Peek(), "SELECT")) return Fail("subquery" + At(Peek().at));
      std::string inner = Condition(depth + 1);
      if (Failed()) return {};
      if (Peek().kind != Kind::kClose) return Fail("expected ')', found " + Describe(Peek()));
      ++next_;
      return "(" + inner + ")";
    }
    return Predicate();
  }

  std::string Operand(bool pattern = false) {
    const Kind kind = Peek().kind;
    if (kind == Kind::kString || kind == Kind::kNumber) return Value(false, pattern);
    if (kind == Kind::kOpen) return Fail("subquery or expression" + At(Peek().at));
    return Column();
  }

  // One comparison. Its left side may be a column or a value, and every path needs a comparison
  // after it, so a bare column is no condition.
  std::string Predicate() {
    std::string out = Operand();
    if (Failed()) return {};
    const Token& token = Peek();
    if (token.kind == Kind::kOperator) {
      ++next_;
      return out + " " + (token.text == "!=" ? std::string("<>") : token.text) + " " + Operand();
    }
    if (IsWord(token, "IS")) {
      ++next_;
      out += " IS ";
      if (IsWord(Peek(), "NOT")) {
        ++next_;
        out += "NOT ";
      }
      if (!IsWord(Peek(), "NULL")) return Fail("expected NULL, found " + Describe(Peek()));
      ++next_;
      return out + "NULL";
    }
    // Only LIKE, IN or BETWEEN may follow this NOT; "x NOT = 3" ends in the failure at the bottom.
    if (IsWord(token, "NOT")) {
      ++next_;
      out += " NOT";
    }
    const Token& word = Peek();
    if (IsWord(word, "LIKE")) {
      ++next_;
      return out + " LIKE " + Operand(true);
    }
    if (IsWord(word, "IN")) {
      ++next_;
      if (Peek().kind != Kind::kOpen)
        return Fail("expected '(' after IN, found " + Describe(Peek()));
      ++next_;
      if (IsWord(Peek(), "SELECT")) return Fail("subquery" + At(Peek().at));
      // Items are literals or numbers only. NULL and columns are refused, and so is an empty list,
      // because List reads at least one item.
      std::string list = List([this] { return Value(false); }, ", ");
      if (Failed()) return {};
      if (Peek().kind != Kind::kClose) return Fail("expected ')', found " + Describe(Peek()));
      ++next_;
      return out + " IN (" + list + ")";
    }
    if (IsWord(word, "BETWEEN")) {
      ++next_;
      out += " BETWEEN " + Operand();
      if (Failed()) return {};
      // This AND is consumed here, before Conjunction can see it. In "x BETWEEN 1 AND 5 AND y = 2"
      // the first AND belongs to the range and the second joins the two predicates.
      if (!IsWord(Peek(), "AND")) return Fail("expected AND, found " + Describe(Peek()));
      ++next_;
      return out + " AND " + Operand();
    }
    return Fail("expected a comparison, found " + Describe(word));
  }

  static bool IsWord(const Token& token, std::string_view word) {
    return token.kind == Kind::kWord && EqualsNoCase(token.text, word);
  }

  // Gives only the position of a literal, so its value does not appear in the message.
  static std::string Describe(const Token& token) {
    switch (token.kind) {
      case Kind::kEnd:
        return "the end of the text";
      case Kind::kString:
        return "a literal" + At(token.at);
      default:
        return "'" + token.text + "'" + At(token.at);
    }
  }

  const Token& Peek() const { return tokens_[next_]; }

  // Keeps the first reason, since later failures only follow from it. The empty result lets a
  // caller write "return Fail(...)".
  std::string Fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    // From here on every reader stops at the end token.
    next_ = tokens_.empty() ? 0 : tokens_.size() - 1;
    return {};
  }

  SqlDialect dialect_;
  SqlTextFlags flags_;
  std::vector<Token> tokens_;
  // Index of the next unread token. It is advanced only past a token already recognised, so it
  // never passes the end token.
  std::size_t next_ = 0;
  std::string error_;
};

bool IsEmpty(std::string_view text) {
  for (const char c : text)
    if (!IsBlank(c)) return false;
  return true;
}

// Lists that must name at least one item.
template <typename Item>
SqlReading ReadList(std::string_view text, const char* what, Item item) {
  if (IsEmpty(text)) return {{}, std::string("no ") + what};
  // Dialect and flags have no effect here: tables, columns and sort items contain no literals.
  Reader reader(text, SqlDialect::kSqlite, {});
  if (reader.Failed()) return {{}, reader.Error()};
  std::string out = reader.List([&] { return item(reader); });
  return reader.Finish(std::move(out));
}

}  // namespace

SqlReading ReadSqlTables(std::string_view text) {
  return ReadList(text, "table", [](Reader& reader) { return reader.Table(); });
}

SqlReading ReadSqlColumns(std::string_view text) {
  return ReadList(text, "column", [](Reader& reader) { return reader.Column(); });
}

SqlReading ReadSqlSort(std::string_view text) {
  // Blank text means no sorting and is accepted as empty, whereas ReadList would refuse it.
  if (IsEmpty(text)) return {};
  return ReadList(text, "sort column", [](Reader& reader) { return reader.SortItem(); });
}

SqlReading ReadSqlCondition(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags) {
  // Blank text is accepted and stays empty, which Query takes as no WHERE clause.
  if (IsEmpty(text)) return {};
  Reader reader(text, dialect, flags);
  if (reader.Failed()) return {{}, reader.Error()};
  std::string out = reader.Condition();
  return reader.Finish(std::move(out));
}

SqlReading ReadSqlValues(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags) {
  if (IsEmpty(text)) return {{}, "no value"};
  Reader reader(text, dialect, flags);
  if (reader.Failed()) return {{}, reader.Error()};
  // NULL is allowed here, unlike in conditions: "1,null,'a'" becomes "1, NULL, 'a'".
  std::string out = reader.List([&] { return reader.Value(true); }, ", ");
  return reader.Finish(std::move(out));
}

}  // namespace tarvo
