// Reading SQL text that comes from outside (server commands, the web program): table lists,
// column lists, sort orders, conditions and value lists.
//
// Each reader accepts only a small grammar and writes the text out again from what it read, so
// nothing but that grammar can reach a statement: the tables are the five configured ones
// (PatientTableName .. WorkListTableName, compared without regard to case and written as
// configured), columns are identifiers or table.identifier, values are quoted literals or
// numbers, and every literal is written anew through QuoteSqlLiteral for the back end. A
// condition is comparisons (=, <>, !=, <, >, <=, >=, [NOT] LIKE, [NOT] IN (...),
// IS [NOT] NULL, [NOT] BETWEEN .. AND ..) of columns and values, joined by AND, OR, NOT and
// parentheses. Keywords may be written in any case and come out in upper case.
//
// Literals are read by the standard rule (a quote inside is doubled, a backslash is an
// ordinary character), whatever the back end; the back end's quoting then escapes what it must.
// A semicolon, a comment, a double-quoted or bracketed name, a function call, a subquery, an
// unknown table or an unclosed literal is refused with the reason.
#pragma once

#include <string>
#include <string_view>

#include "database/sql_text.h"

namespace tarvo {

// The result of reading outside SQL text: the text written out again, or why it was refused.
struct SqlReading {
  std::string text;
  std::string error;  // empty when the text was accepted
  explicit operator bool() const { return error.empty(); }
};
SqlReading ReadSqlTables(
    std::string_view text);  // one or more configured table names, ','-separated
SqlReading ReadSqlColumns(std::string_view text);  // identifiers or table.identifier, ','-separated
SqlReading ReadSqlSort(std::string_view text);     // columns, each with optional ASC/DESC
SqlReading ReadSqlCondition(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags);
SqlReading ReadSqlValues(std::string_view text, SqlDialect dialect,
                         const SqlTextFlags& flags);  // addrecord: literals/numbers, ','-separated

}  // namespace tarvo
