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
#include <vector>

namespace tarvo {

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

// As QuoteSqlLiteral, but every blank is kept: a LIKE pattern written as it stands ('%' and
// '_' stay wildcards), where a trailing blank is part of what is matched.
std::string QuoteSqlPatternLiteral(std::string_view text, SqlDialect dialect,
                                   const SqlTextFlags& flags);

// The mark in front of a condition value that is a pattern.
inline constexpr char kWildcardMark = '?';

// Which bytes of `text` are parts of ISO 2022 multi-byte characters: the escape sequences
// themselves and every byte from one that designates a multi-byte set (ESC '$' ...) to the next
// escape sequence. Such a byte is never a wildcard and never a letter to fold, though it may
// equal '*', '?' or 'a'.
std::vector<bool> MultiByteBytes(std::string_view text);

// Whether a value holds a DICOM wildcard ('*' or '?') outside multi-byte characters.
bool HasDicomWildcard(std::string_view text);

// The condition "`column` matches the query value `text`": an equality, or for a value with
// wildcards a pattern in which '*' stands for any run of characters and '?' for one character,
// the letters A to Z and a to z match either case and every other byte only itself. SQLite and
// dBase write LIKE (SQLite connections install a like() of that kind), PostgreSQL and
// MariaDB/MySQL a regular expression, whose classes name both cases of each letter and nothing
// more; other ODBC systems LIKE as they read it.
std::string MatchCondition(std::string_view column, std::string_view text, SqlDialect dialect,
                           const SqlTextFlags& flags);

// The LIKE that SQLite connections use: `value` against `pattern`, byte by byte, '%' any run,
// '_' one character (a whole UTF-8 sequence where the bytes form one, else one byte), `escape`
// (or -1 for none) before a byte that stands for itself; letters A to Z fold onto a to z on
// both sides, except inside multi-byte characters (MultiByteBytes).
bool LikeMatches(std::string_view pattern, std::string_view value, int escape);

// `text` as a condition value. When it holds * or ? it becomes a LIKE pattern
// (* -> %, ? -> _, the dialect's own pattern characters escaped, plus an
// ESCAPE clause where the dialect needs one) and the result starts with
// kWildcardMark; the caller then writes "LIKE " and the rest, else "= " and
// the whole result. "**" and " *" count as "*".
std::string QuoteSqlCondition(std::string_view text, SqlDialect dialect, const SqlTextFlags& flags);

// "column LIKE pattern" or "column = literal" from a QuoteSqlCondition result.
std::string MakeCondition(std::string_view column, std::string_view quoted_condition);

}  // namespace tarvo
