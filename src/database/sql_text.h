// SQL literal text: the one place where a value becomes part of a statement.
//
// Every value the system writes into SQL goes through QuoteSqlLiteral (keys,
// inserts, updates) or QuoteSqlCondition (query values, which may carry the
// DICOM wildcards * and ?). Both close every way a value could end its
// literal early: quotes are doubled, and wherever the dialect lets a
// backslash escape, each backslash is escaped too. The output includes the
// quotes (and an E prefix where one is written).
#pragma once

#include <string>
#include <string_view>

// Literal rules of the back ends. kSqlServer is the ODBC default (brackets
// escape pattern characters); ODBC connections to other systems take the
// dialect of the system the driver reports.
enum class SqlDialect { kSqlServer, kSqlite, kPostgres, kMySql, kDBase, kNull };

struct SqlTextFlags {
  bool double_backslash = false;         // DoubleBackSlashToDB
  bool escape_string_constants = false;  // UseEscapeStringConstants
  bool utf8 = false;                     // UTF8ToDB: Latin-1 bytes are written as UTF-8
};

// The flags from the settings DoubleBackSlashToDB, UseEscapeStringConstants
// and UTF8ToDB.
SqlTextFlags CurrentSqlTextFlags();

// `text` as a quoted literal, with its trailing blanks removed.
std::string QuoteSqlLiteral(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags);

// The mark in front of a condition value that is a pattern.
inline constexpr char kWildcardMark = '?';

// `text` as a condition value. When it holds * or ? it becomes a LIKE pattern
// (* -> %, ? -> _, the dialect's own pattern characters escaped, plus an
// ESCAPE clause where the dialect needs one) and the result starts with
// kWildcardMark; the caller then writes "LIKE " and the rest, else "= " and
// the whole result. "**" and " *" count as "*".
std::string QuoteSqlCondition(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags);

// "column LIKE pattern" or "column = literal" from a QuoteSqlCondition result.
std::string MakeCondition(std::string_view column, std::string_view quoted_condition);
