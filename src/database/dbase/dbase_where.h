// Conditions of any shape for the dBase engine's queries that its per-field
// rules cannot serve: columns of several tables (qualified by table name or
// not), equality joins between them, AND, OR, NOT and parentheses, the
// comparisons = <> != < > <= >=, LIKE with % and _ anywhere, IN, BETWEEN,
// IS [NOT] NULL and UPPER/LOWER/TRIM of an operand. Matching ignores letter
// case and trailing blanks; an empty field is NULL.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct DBaseOperand {
  bool is_column = false;
  std::string table;    // the prefix of a qualified column, else empty
  std::string column;   // bare column name
  std::string value;    // a literal's text
  bool number = false;  // the literal was written as a bare number
  int slot = -1;        // after Resolve: table position in FROM and field
  int field = -1;
};

struct DBaseExpr {
  enum Kind { kAnd, kOr, kNot, kCompare, kLike, kIn, kBetween, kIsNull };
  Kind kind = kAnd;
  std::vector<DBaseExpr> children;     // kAnd, kOr, kNot
  std::vector<DBaseOperand> operands;  // the tested operand first
  std::string op;                      // kCompare: = <> < > <= >=
  bool negated = false;                // NOT LIKE / NOT IN / NOT BETWEEN / IS NOT NULL
  std::string pattern;                 // kLike: the pattern, lower case
  std::vector<char> pattern_kind;      // kLike: 'c' plain, '%' any run, '_' one character
};

// Parses a condition; nullopt with `error` naming the part that could not be
// read. An empty condition is an empty kAnd (true).
std::optional<DBaseExpr> ParseDBaseWhere(std::string_view where, bool double_backslash,
                                         std::string& error);

// Gives each column operand its slot and field; `resolve` returns false for a
// column it does not know, and ResolveDBaseWhere then names it in `error`.
bool ResolveDBaseWhere(DBaseExpr& expr, const std::function<bool(DBaseOperand&)>& resolve,
                       std::string& error);

// The highest slot a condition reads (-1 for none).
int DBaseWhereMaxSlot(const DBaseExpr& expr);

// Evaluates a resolved condition; `cell(slot, field)` is the field's text.
bool EvalDBaseWhere(const DBaseExpr& expr,
                    const std::function<std::string_view(int slot, int field)>& cell);

// Case-blind, trailing-blank-blind key of a text, as equality compares it.
std::string DBaseEqualityKey(std::string_view text);

}  // namespace tarvo
