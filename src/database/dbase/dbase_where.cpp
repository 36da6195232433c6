/*
 * Turns a WHERE text into an expression tree and evaluates that tree against table cells. Parser
 * first cuts the text into tokens, then descends from Or through And and Not to Predicate and
 * Operand, each level consuming tokens by moving `pos_`. The tree knows columns only by name, so
 * ResolveDBaseWhere has to run before EvalDBaseWhere, which fetches cells by the slot and field of
 * each operand. Comparisons ignore letter case and trailing blanks, and the parser relies on that
 * when it lowers patterns and skips functions such as upper or trim.
 */
#include "database/dbase/dbase_where.h"

#include <algorithm>
#include <cstdlib>

#include "database/dbase/dbase_sql.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// `raw` points into the parsed text and owns nothing, so tokens are valid only while that text is.
struct Token {
  enum Kind { kEnd, kWord, kString, kNumber, kOp, kOpen, kClose, kComma };
  Kind kind = kEnd;
  std::string_view raw;  // as written; for kString the whole literal
};

// Serves one Parse call: the token list and position are never reset. A false return from a
// parsing method ends the whole parse, and `pos_` then marks where the error message starts
// quoting.
class Parser {
 public:
  Parser(std::string_view text, bool double_backslash)
      : text_(text), double_backslash_(double_backslash) {}

  std::optional<DBaseExpr> Parse(std::string& error) {
    if (!Tokenize()) {
      error = "unclosed literal or unknown character near '" +
              std::string(text_.substr(error_at_, 40)) + "'";
      return std::nullopt;
    }
    DBaseExpr expr;
    // Blank text is no error; it yields a default-constructed expression.
    if (Peek().kind == Token::kEnd) return expr;
    // Leftover tokens are an error too: in a = 1 b = 2 the condition ends after 1, and the message
    // quotes from b.
    if (!Or(expr) || Peek().kind != Token::kEnd) {
      error = "'" + std::string(Rest().substr(0, 60)) + "'";
      return std::nullopt;
    }
    return expr;
  }

 private:
  bool Tokenize() {
    size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      const size_t start = i;
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++i;
        continue;
      }
      Token t;
      // Has to be tested before the word branch, which would otherwise take the E as a word of its
      // own.
      const bool e_literal = (c == 'E' || c == 'e') && i + 1 < text_.size() && text_[i + 1] == '\'';
      if (c == '\'' || e_literal) {
        size_t j = i + (e_literal ? 2 : 1);
        for (; j < text_.size(); ++j) {
          if (text_[j] != '\'') continue;
          if (j + 1 < text_.size() && text_[j + 1] == '\'') {
            ++j;
            continue;
          }
          break;
        }
        if (j >= text_.size()) return Fail(start);
        t = {Token::kString, text_.substr(start, j + 1 - start)};
        i = j + 1;
      } else if (IsWordChar(c)) {
        while (i < text_.size() && (IsWordChar(text_[i]) || text_[i] == '.')) ++i;
        const std::string_view word = text_.substr(start, i - start);
        // A dotted name stays one token. One letter is enough to make it a word: 12 is a number,
        // 12A is a name.
        t = {IsNumber(word) ? Token::kNumber : Token::kWord, word};
      } else if ((c == '-' || c == '+') && i + 1 < text_.size() &&
                 ((text_[i + 1] >= '0' && text_[i + 1] <= '9') || text_[i + 1] == '.')) {
        ++i;
        while (i < text_.size() && (IsWordChar(text_[i]) || text_[i] == '.')) ++i;
        const std::string_view word = text_.substr(start, i - start);
        if (!IsNumber(word)) return Fail(start);
        t = {Token::kNumber, word};
      } else if (c == '(' || c == ')' || c == ',') {
        t = {c == '('   ? Token::kOpen
             : c == ')' ? Token::kClose
                        : Token::kComma,
             text_.substr(i, 1)};
        ++i;
      } else if (c == '=' || c == '<' || c == '>' || c == '!') {
        size_t n = 1;
        if (i + 1 < text_.size()) {
          const char d = text_[i + 1];
          // Two-character operators are taken whole, otherwise a<>'x' would become < followed by a
          // stray >.
          if ((c == '<' && (d == '=' || d == '>')) || (c == '>' && d == '=') ||
              (c == '!' && d == '='))
            n = 2;
        }
        if (c == '!' && n == 1) return Fail(start);
        t = {Token::kOp, text_.substr(i, n)};
        i += n;
      } else {
        return Fail(start);
      }
      tokens_.push_back(t);
    }
    // The end token lets Peek answer for positions past the end, so the parsing methods need no
    // bounds checks.
    tokens_.push_back({Token::kEnd, {}});
    return true;
  }

  bool Fail(size_t at) {
    error_at_ = at;
    return false;
  }

  static bool IsWordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  static bool IsNumber(std::string_view word) {
    if (word.empty()) return false;
    size_t i = (word[0] == '-' || word[0] == '+') ? 1 : 0;
    bool digit = false, point = false;
    for (; i < word.size(); ++i) {
      if (word[i] >= '0' && word[i] <= '9') {
        digit = true;
      } else if (word[i] == '.' && !point) {
        point = true;
      } else {
        return false;
      }
    }
    return digit;
  }

  const Token& Peek(size_t ahead = 0) const {
    const size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Quoted text has another token kind, so the literal 'and' never acts as a keyword.
  bool Keyword(std::string_view word, size_t ahead = 0) const {
    const Token& t = Peek(ahead);
    return t.kind == Token::kWord && text::EqualsNoCase(t.raw, word);
  }
  std::string_view Rest() const {
    if (pos_ >= tokens_.size() || Peek().kind == Token::kEnd) return "(end)";
    // Works because `raw` is a view into `text_`: the pointer difference is the token's offset.
    // The end token has no such pointer, hence the check above.
    return text_.substr(static_cast<size_t>(Peek().raw.data() - text_.data()));
  }

  // And sits below Or and so binds tighter: a = 1 or b = 2 and c = 3 becomes an Or of a = 1 and an
  // And of the other two.
  bool Or(DBaseExpr& out) { return Chain(out, DBaseExpr::kOr, "or", &Parser::And); }
  bool And(DBaseExpr& out) { return Chain(out, DBaseExpr::kAnd, "and", &Parser::Not); }

  // Items of `next` joined by `word`; a single item stands alone.
  bool Chain(DBaseExpr& out, DBaseExpr::Kind kind, std::string_view word,
             bool (Parser::*next)(DBaseExpr&)) {
    DBaseExpr first;
    if (!(this->*next)(first)) return false;
    if (!Keyword(word)) {
      out = std::move(first);
      return true;
    }
    // The chain stays flat: three conditions joined by the same word become one node with three
    // children, not nested pairs.
    out = DBaseExpr{};
    out.kind = kind;
    out.children.push_back(std::move(first));
    while (Keyword(word)) {
      ++pos_;
      DBaseExpr item;
      if (!(this->*next)(item)) return false;
      out.children.push_back(std::move(item));
    }
    return true;
  }

  // NOT covers only the condition right after it: not a = 1 and b = 2 is an And whose first child
  // is the Not. Repeated NOTs nest through the recursion.
  bool Not(DBaseExpr& out) {
    if (Keyword("not")) {
      ++pos_;
      out = DBaseExpr{};
      out.kind = DBaseExpr::kNot;
      out.children.emplace_back();
      return Not(out.children.back());
    }
    if (Peek().kind == Token::kOpen) {
      // A parenthesised condition.
      const size_t saved = pos_;
      ++pos_;
      if (Or(out) && Peek().kind == Token::kClose) {
        ++pos_;
        return true;
      }
      // Going back to the opening bracket makes the error message quote the whole group.
      pos_ = saved;
      return false;
    }
    return Predicate(out);
  }

  bool Operand(DBaseOperand& out) {
    const Token& t = Peek();
    if (t.kind == Token::kString) {
      const auto value = ReadSqlValue(t.raw, double_backslash_);
      if (!value) return false;
      out.value = *value;
      ++pos_;
      return true;
    }
    if (t.kind == Token::kNumber) {
      out.value = std::string(t.raw);
      out.number = true;
      ++pos_;
      return true;
    }
    if (t.kind != Token::kWord) return false;
    // NULL leaves the value empty, which compares equal to a blank field.
    if (text::EqualsNoCase(t.raw, "null")) {
      ++pos_;
      return true;
    }
    // Letter case and trailing blanks do not count, so these change nothing.
    for (const std::string_view function : {"upper", "lower", "ucase", "lcase", "trim", "rtrim"})
      if (text::EqualsNoCase(t.raw, function) && Peek(1).kind == Token::kOpen) {
        pos_ += 2;
        if (!Operand(out) || Peek().kind != Token::kClose) return false;
        ++pos_;
        return true;
      }
    // Keeps a keyword from passing as a column name, as in a = and; it also turns away a subquery
    // at its select.
    if (IsReserved(t.raw)) return false;
    const size_t dot = t.raw.rfind('.');
    out.is_column = true;
    out.column = std::string(BareColumnName(t.raw));
    if (dot != std::string_view::npos) {
      // Only the part next to the column is kept as the table: main.studies.uid gives table
      // studies and column uid.
      std::string_view prefix = t.raw.substr(0, dot);
      const size_t schema = prefix.rfind('.');  // schema.table.column
      if (schema != std::string_view::npos) prefix.remove_prefix(schema + 1);
      out.table = std::string(prefix);
    }
    if (out.column.empty()) return false;
    ++pos_;
    return true;
  }

  static bool IsReserved(std::string_view word) {
    for (const std::string_view reserved :
         {"and", "or", "not", "like", "in", "between", "is", "escape", "select", "exists"})
      if (text::EqualsNoCase(word, reserved)) return true;
    return false;
  }

  // The left operand goes into operands[0] and the right-hand values follow it; EvalDBaseWhere
  // relies on that order. NOT before LIKE, IN or BETWEEN sets `negated` instead of adding a Not
  // node.
  bool Predicate(DBaseExpr& out) {
    out = DBaseExpr{};
    DBaseOperand left;
    if (!Operand(left)) return false;
    out.operands.push_back(std::move(left));
    if (Peek().kind == Token::kOp) {
      out.kind = DBaseExpr::kCompare;
      out.op = std::string(Peek().raw);
      // With one spelling for "not equal", the evaluation has to know only <>.
      if (out.op == "!=") out.op = "<>";
      ++pos_;
      DBaseOperand right;
      if (!Operand(right)) return false;
      out.operands.push_back(std::move(right));
      return true;
    }
    if (Keyword("is")) {
      ++pos_;
      out.kind = DBaseExpr::kIsNull;
      if (Keyword("not")) {
        out.negated = true;
        ++pos_;
      }
      if (!Keyword("null")) return false;
      ++pos_;
      return true;
    }
    if (Keyword("not")) {
      out.negated = true;
      ++pos_;
    }
    if (Keyword("like")) {
      ++pos_;
      out.kind = DBaseExpr::kLike;
      // The pattern is prepared once at parse time, so it has to be a literal; a column or number
      // is refused.
      if (Peek().kind != Token::kString) return false;
      if (!ReadPattern(Peek().raw, out)) return false;
      ++pos_;
      if (Keyword("escape")) {
        // The engine's escape character is always the backslash.
        ++pos_;
        if (Peek().kind != Token::kString) return false;
        const auto escape = ReadSqlValue(Peek().raw, false);
        if (!escape || (*escape != "\\" && *escape != "\\\\")) return false;
        ++pos_;
      }
      return true;
    }
    if (Keyword("in")) {
      ++pos_;
      out.kind = DBaseExpr::kIn;
      if (Peek().kind == Token::kString) {  // 'CT|MR'
        DBaseOperand list;
        if (!Operand(list)) return false;
        size_t start = 0;
        while (true) {
          const size_t bar = list.value.find('|', start);
          DBaseOperand one;
          one.value = list.value.substr(start, bar == std::string::npos ? bar : bar - start);
          out.operands.push_back(std::move(one));
          if (bar == std::string::npos) break;
          start = bar + 1;
        }
        return true;
      }
      if (Peek().kind != Token::kOpen) return false;
      ++pos_;
      while (true) {
        DBaseOperand one;
        // An empty list fails here, because the closing bracket is no operand.
        if (!Operand(one)) return false;
        out.operands.push_back(std::move(one));
        if (Peek().kind == Token::kComma) {
          ++pos_;
          continue;
        }
        if (Peek().kind != Token::kClose) return false;
        ++pos_;
        return true;
      }
    }
    if (Keyword("between")) {
      ++pos_;
      out.kind = DBaseExpr::kBetween;
      DBaseOperand low, high;
      // This AND belongs to BETWEEN and is consumed here; in d between 1 and 5 and m = 'CT' only
      // the second one reaches the And level.
      if (!Operand(low) || !Keyword("and")) return false;
      ++pos_;
      if (!Operand(high)) return false;
      out.operands.push_back(std::move(low));
      out.operands.push_back(std::move(high));
      return true;
    }
    return false;
  }

  // A backslash makes the next character plain; unescaped % and _ are wildcards.
  static bool ReadPattern(std::string_view literal, DBaseExpr& out) {
    const auto body = ReadSqlValue(literal, false);
    if (!body) return false;
    // `pattern` and `pattern_kind` stay the same length, one kind per character: Sm\_% becomes
    // sm_% with the kinds c, c, c, %. Lowering happens here because Like lowers only the value.
    for (size_t i = 0; i < body->size(); ++i) {
      const char c = (*body)[i];
      if (c == '\\' && i + 1 < body->size()) {
        out.pattern += text::LowerAscii((*body)[++i]);
        out.pattern_kind.push_back('c');
        continue;
      }
      out.pattern += text::LowerAscii(c);
      out.pattern_kind.push_back(c == '%' ? '%' : c == '_' ? '_' : 'c');
    }
    // Values lose their trailing blanks before matching, so a pattern ending in plain blanks could
    // not match. A wildcard stops the trimming.
    while (!out.pattern.empty() && out.pattern.back() == ' ' && out.pattern_kind.back() == 'c') {
      out.pattern.pop_back();
      out.pattern_kind.pop_back();
    }
    return true;
  }

  std::string_view text_;
  bool double_backslash_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
  size_t error_at_ = 0;
};

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The result is a view into the operand or into whatever `cell` returned. Callers hold one result
// while fetching the next, so `cell` must not reuse a single buffer between calls.
std::string_view Value(const DBaseOperand& o,
                       const std::function<std::string_view(int, int)>& cell) {
  return o.is_column ? TrimBlanks(cell(o.slot, o.field)) : TrimBlanks(o.value);
}

// <0, 0, >0. Numbers written bare compare as numbers with a field that reads
// as one; everything else compares as text, case-blind.
int Compare(const DBaseOperand& a, std::string_view x, const DBaseOperand& b, std::string_view y) {
  // One bare number is enough to try this: the field 010 equals 10 but not '10'. strtod needs
  // terminated text, hence the copies.
  if (a.number || b.number) {
    const std::string xs(x), ys(y);
    char* end_x = nullptr;
    char* end_y = nullptr;
    const double dx = std::strtod(xs.c_str(), &end_x);
    const double dy = std::strtod(ys.c_str(), &end_y);
    // Both texts must be read to their end. The empty checks matter because strtod gives 0 for
    // empty text, which would make a blank field equal 0; instead it falls through to the text
    // comparison and sorts before any number.
    if (!xs.empty() && !ys.empty() && *end_x == '\0' && *end_y == '\0')
      return dx < dy ? -1 : dx > dy ? 1 : 0;
  }
  const size_t n = x.size() < y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    // The unsigned cast puts bytes above 127 after ASCII whether or not plain char is signed.
    const auto cx = static_cast<unsigned char>(text::LowerAscii(x[i]));
    const auto cy = static_cast<unsigned char>(text::LowerAscii(y[i]));
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// Expects `pattern` already in lower case and `kind` of the same length. Only the latest % is
// remembered: on a mismatch it swallows one more character and matching resumes behind it. For
// abbd against a%bd, d fails at the second b, so % takes the first b and bd then matches.
bool Like(std::string_view value, const std::string& pattern, const std::vector<char>& kind) {
  const std::string s = text::LowerAscii(value);
  size_t si = 0, pi = 0, star_p = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (pi < pattern.size() && kind[pi] == '%') {
      star_p = pi++;
      star_s = si;
    } else if (pi < pattern.size() && (kind[pi] == '_' || pattern[pi] == s[si])) {
      ++pi;
      ++si;
    } else if (star_p != std::string::npos) {
      pi = star_p + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (pi < pattern.size() && kind[pi] == '%') ++pi;
  // The value is used up here, so whatever is left of the pattern beyond % wildcards means no
  // match.
  return pi == pattern.size();
}

}  // namespace

std::optional<DBaseExpr> ParseDBaseWhere(std::string_view where, bool double_backslash,
                                         std::string& error) {
  return Parser(where, double_backslash).Parse(error);
}

// `resolve` is expected to fill in the slot and field of each column operand; literals are
// skipped. The walk stops at the first column it refuses, and operands resolved before that keep
// their changes.
bool ResolveDBaseWhere(DBaseExpr& expr, const std::function<bool(DBaseOperand&)>& resolve,
                       std::string& error) {
  for (DBaseExpr& child : expr.children)
    if (!ResolveDBaseWhere(child, resolve, error)) return false;
  for (DBaseOperand& operand : expr.operands)
    if (operand.is_column && !resolve(operand)) {
      error = "column " + (operand.table.empty() ? "" : operand.table + ".") + operand.column;
      return false;
    }
  return true;
}

// Evaluating the expression reads no cell of a slot above the result; -1 means it names no column
// at all. Meaningful only after ResolveDBaseWhere.
int DBaseWhereMaxSlot(const DBaseExpr& expr) {
  int slot = -1;
  for (const DBaseExpr& child : expr.children) slot = std::max(slot, DBaseWhereMaxSlot(child));
  for (const DBaseOperand& operand : expr.operands)
    if (operand.is_column) slot = std::max(slot, operand.slot);
  return slot;
}

// And and Or stop at the first child that decides the result, so later cells may never be fetched.
// Without children, And is true and Or is false.
bool EvalDBaseWhere(const DBaseExpr& expr, const std::function<std::string_view(int, int)>& cell) {
  switch (expr.kind) {
    case DBaseExpr::kAnd:
      for (const DBaseExpr& child : expr.children)
        if (!EvalDBaseWhere(child, cell)) return false;
      return true;
    case DBaseExpr::kOr:
      for (const DBaseExpr& child : expr.children)
        if (EvalDBaseWhere(child, cell)) return true;
      return false;
    case DBaseExpr::kNot:
      return !EvalDBaseWhere(expr.children.front(), cell);
    case DBaseExpr::kCompare: {
      const DBaseOperand& a = expr.operands[0];
      const DBaseOperand& b = expr.operands[1];
      const int c = Compare(a, Value(a, cell), b, Value(b, cell));
      if (expr.op == "=") return c == 0;
      if (expr.op == "<>") return c != 0;
      if (expr.op == "<") return c < 0;
      if (expr.op == ">") return c > 0;
      if (expr.op == "<=") return c <= 0;
      return c >= 0;  // ">="
    }
    case DBaseExpr::kLike:
      // Comparing with `negated` flips the result when it is set: for NOT LIKE, a match gives true
      // != true, which is false. IN, BETWEEN and IS NULL below use the same form.
      return Like(Value(expr.operands[0], cell), expr.pattern, expr.pattern_kind) != expr.negated;
    case DBaseExpr::kIn: {
      const DBaseOperand& a = expr.operands[0];
      const std::string_view x = Value(a, cell);
      bool found = false;
      for (size_t i = 1; i < expr.operands.size() && !found; ++i)
        found = Compare(a, x, expr.operands[i], Value(expr.operands[i], cell)) == 0;
      return found != expr.negated;
    }
    case DBaseExpr::kBetween: {
      const DBaseOperand& a = expr.operands[0];
      const std::string_view x = Value(a, cell);
      // Both bounds belong to the range, and each is compared on its own, so one may be a bare
      // number and the other text.
      const bool inside = Compare(a, x, expr.operands[1], Value(expr.operands[1], cell)) >= 0 &&
                          Compare(a, x, expr.operands[2], Value(expr.operands[2], cell)) <= 0;
      return inside != expr.negated;
    }
    case DBaseExpr::kIsNull:
      // Null means blank here: a field holding only blanks is empty after trimming.
      return Value(expr.operands[0], cell).empty() != expr.negated;
  }
  return false;
}

// Two values get the same key exactly when they are equal as text in Compare. Keys cannot stand in
// for numeric comparison: 010 and 10 have different keys although they compare equal when one is a
// bare number.
std::string DBaseEqualityKey(std::string_view value) { return text::LowerAscii(TrimBlanks(value)); }

}  // namespace tarvo
