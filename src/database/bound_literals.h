// Taking the string literals out of a data statement, for the client-server
// back ends' prepared statements.
//
// The callers write their values into the statement text as quoted literals
// (sql_text.h). So that a statement of one shape is parsed and planned once
// per connection, a single SELECT, INSERT, UPDATE or DELETE has its string
// literals replaced by the server's parameter marks, and each literal's value
// is decoded exactly as the server would read it in the text: bound as a text
// parameter, it reaches the database as the same bytes. A literal the decoder
// is not sure of (an escape other than those sql_text.h writes, a prefixed or
// national literal) leaves the whole statement as text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql_text.h"

namespace tarvo {

struct BoundStatement {
  std::string text;                 // with $1, $2, .. (PostgreSQL) or ? (MySQL) for the values
  std::vector<std::string> values;  // the literals' values, in order
};

// How the server reads a literal's backslashes.
struct LiteralRules {
  SqlDialect dialect = SqlDialect::kPostgres;
  // MySQL without NO_BACKSLASH_ESCAPES: a backslash escapes inside every literal.
  bool backslash_escapes = true;
};

// The statement with its literals as parameters; nullopt when it is to be sent as text
// (schema statements, transaction brackets, several statements, comments, parameter marks
// or dollar quotes already in the text, more than `max_values` literals, a literal the
// rules above leave unsure).
std::optional<BoundStatement> BindLiterals(std::string_view statement, const LiteralRules& rules,
                                           size_t max_values = 999);

}  // namespace tarvo
