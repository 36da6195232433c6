#include "database/sql_text.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  SqlDialect dialect;
  SqlTextFlags flags;
  const char* literal;    // QuoteSqlLiteral
  const char* condition;  // QuoteSqlCondition
};

constexpr SqlTextFlags kPlain{};
constexpr SqlTextFlags kDouble{true, false, false};
constexpr SqlTextFlags kEscape{false, true, false};
constexpr SqlTextFlags kUtf8{false, false, true};

const Case kCases[] = {
    {"DOE*", SqlDialect::kSqlServer, kPlain, "'DOE*'", "?'DOE%'"},
    {"A_B*", SqlDialect::kSqlServer, kPlain, "'A_B*'", "?'A[_]B%'"},
    {"A_B*", SqlDialect::kSqlite, kPlain, "'A_B*'", "?'A\\_B%' ESCAPE '\\'"},
    {"A_B*", SqlDialect::kPostgres, kPlain, "'A_B*'", "?E'A\\\\_B%' ESCAPE E'\\\\'"},
    {"A_B*", SqlDialect::kMySql, kPlain, "'A_B*'", "?'A\\_B%'"},
    {"A_B*", SqlDialect::kDBase, kPlain, "'A_B*'", "?'A\\_B%'"},
    {"**", SqlDialect::kSqlite, kPlain, "'**'", "?'%'"},
    {" *", SqlDialect::kSqlite, kPlain, "' *'", "?'%'"},
    {"O'Brien  ", SqlDialect::kSqlite, kPlain, "'O''Brien'", "'O''Brien'"},
    {"a?c", SqlDialect::kMySql, kPlain, "'a?c'", "?'a_c'"},
    // A backslash is doubled wherever it escapes, so \' cannot end a literal.
    {"a\\'b", SqlDialect::kMySql, kPlain, "'a\\\\''b'", "'a\\\\''b'"},
    {"a\\b", SqlDialect::kSqlite, kPlain, "'a\\b'", "'a\\b'"},
    {"a\\b", SqlDialect::kPostgres, kPlain, "'a\\b'", "E'a\\\\b'"},
    {"a\\b", SqlDialect::kPostgres, kEscape, "E'a\\\\b'", "E'a\\\\b'"},
    {"ab", SqlDialect::kPostgres, kEscape, "'ab'", "E'ab'"},
    {"a\\b", SqlDialect::kMySql, kEscape, "'a\\\\b'", "'a\\\\b'"},  // MariaDB has no E'..'
    {"a\\\\b\\c", SqlDialect::kMySql, kDouble, "'a\\\\b\\\\c'", "'a\\\\b\\\\c'"},
    {"a\\b", SqlDialect::kSqlServer, kDouble, "'a\\\\b'", "'a\\\\b'"},
    // Pattern characters that must match themselves.
    {"1%*", SqlDialect::kSqlServer, kPlain, "'1%*'", "?'1[%]%'"},
    {"[x*", SqlDialect::kSqlite, kPlain, "'[x*'", "?'\\[x%' ESCAPE '\\'"},
    {"a\\*", SqlDialect::kMySql, kPlain, "'a\\\\*'", "?'a\\\\\\\\%'"},
    {"a\\*", SqlDialect::kPostgres, kPlain, "'a\\*'", "?E'a\\\\\\\\%' ESCAPE E'\\\\'"},
    {"a\\*", SqlDialect::kSqlServer, kPlain, "'a\\*'", "?'a[\\]%'"},
    {"DOE*", SqlDialect::kSqlite, kPlain, "'DOE*'", "?'DOE%'"},  // no escape, no clause
    {"M\xe9", SqlDialect::kSqlite, kUtf8, "'M\xc3\xa9'", "'M\xc3\xa9'"},
    {"M\xe9", SqlDialect::kSqlite, kPlain, "'M\xe9'", "'M\xe9'"},
};

TEST(SqlTextTest, LiteralsAndConditionsPerDialect) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " dialect " + std::to_string(static_cast<int>(c.dialect)));
    EXPECT_EQ(QuoteSqlLiteral(c.text, c.dialect, c.flags), c.literal);
    EXPECT_EQ(QuoteSqlCondition(c.text, c.dialect, c.flags), c.condition);
  }
}

TEST(SqlTextTest, ZeroBytesAreLeftOutAndConditionsAreFormed) {
  EXPECT_EQ(QuoteSqlLiteral(std::string("a\0b", 3), SqlDialect::kSqlite, kPlain), "'ab'");
  // A zero byte between backslashes leaves them one run; plain runs around quotes and bytes
  // above 127 stay whole, and trailing blanks still go.
  EXPECT_EQ(QuoteSqlLiteral(std::string("x\\\0\\y", 5), SqlDialect::kMySql, kDouble), "'x\\\\y'");
  EXPECT_EQ(QuoteSqlLiteral("ab'\xe9"
                            "cd'' ",
                            SqlDialect::kSqlite, kUtf8),
            "'ab''\xc3\xa9"
            "cd'''''");
  EXPECT_EQ(MakeCondition("PatientNam", "?'DOE%'"), "PatientNam LIKE 'DOE%'");
  EXPECT_EQ(MakeCondition("PatientNam", "'DOE'"), "PatientNam = 'DOE'");
}

}  // namespace
