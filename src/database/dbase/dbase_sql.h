// Reading the SQL texts that callers write (column, value and update lists,
// conditions) for the dBase engine. Every reader here is quote-aware: a
// comma, "and" or operator inside a literal is part of the value, so no
// value can reach another column or condition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// Splits at commas outside quotes and parentheses; items are trimmed.
std::vector<std::string> SplitSqlList(std::string_view text);

// A column reference without its table prefix ("DICOMWorkList.PatientID").
std::string_view BareColumnName(std::string_view column);

// Reads one value item: a quoted literal (E prefix allowed; '' is a quote;
// with `double_backslash` a run of backslashes is one), or a bare word (a
// number) as it stands; NULL is empty. nullopt for anything else.
std::optional<std::string> ReadSqlValue(std::string_view item, bool double_backslash);

struct SqlAssignment {
  std::string column;
  std::string value;
};
// "col = value, col = value"; nullopt when an item cannot be read.
std::optional<std::vector<SqlAssignment>> ParseUpdateList(std::string_view text,
                                                          bool double_backslash);

enum class SqlOperator { kEqual, kLike, kIn, kAtLeast, kAtMost };

struct SqlComparison {
  std::string column;
  SqlOperator op = SqlOperator::kEqual;
  // For kLike: the pattern with its escapes resolved; `wildcards` marks the
  // positions of unescaped % characters.
  std::string value;
  std::vector<bool> wildcards;
  std::vector<std::string> list;  // kIn alternatives
  // kLike: an unescaped _, or a % neither first nor last.
  bool inner_wildcard = false;
};

struct SqlConditionParse {
  std::vector<SqlComparison> comparisons;
  bool complete = true;  // false when a part could not be read
};
// Conditions joined by AND.
SqlConditionParse ParseCondition(std::string_view where, bool double_backslash);

}  // namespace tarvo
