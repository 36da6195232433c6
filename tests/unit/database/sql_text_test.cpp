#include "database/sql_text.h"

#include <gtest/gtest.h>

namespace tarvo {

namespace {

struct Case {
  const char* text;
  SqlDialect dialect;
  SqlTextFlags flags;
  const char* literal;    // QuoteSqlLiteral
  const char* condition;  // QuoteSqlCondition
};

constexpr SqlTextFlags kPlain{};
constexpr SqlTextFlags kDouble{.double_backslash = true};
constexpr SqlTextFlags kEscape{.escape_string_constants = true};
constexpr SqlTextFlags kUtf8{.utf8 = true};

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
    // Inside ISO 2022 two-byte characters '*', '?' and '%' are parts of characters: an exact
    // value stays exact, and a pattern escapes them.
    {"\x1b$B$*$?\x1b(B", SqlDialect::kSqlite, kPlain, "'\x1b$B$*$?\x1b(B'", "'\x1b$B$*$?\x1b(B'"},
    {"\x1b$B%*\x1b(B*", SqlDialect::kSqlite, kPlain, "'\x1b$B%*\x1b(B*'",
     "?'\x1b$B\\%*\x1b(B%' ESCAPE '\\'"},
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

TEST(SqlTextTest, PatternsCompareBytesAndFoldOnlyAsciiLetters) {
  struct Like {
    const char* pattern;
    const char* value;
    bool matches;
  };
  const Like likes[] = {
      {"SMITH%", "Smith^John", true},
      {"sm_th", "SMITH", true},
      {"M\xdcLLER%", "M\xfcller", false},  // Latin-1: only A-Z fold
      {"M\xdcLLER%", "M\xdcller", true},
      {"\xb8\xd2\xf0%", "\xb8\xd2\xd0\xdd\xde\xd2", false},  // ISO_IR 144
      {"M_ller", "M\xc3\xbcller", true},                     // '_' takes a whole UTF-8 character
      {"M_ller", "M\xfcller", true},
      {"%A\\%B", "xxa%B", true},  // escaped '%' stands for itself
      {"%A\\%B", "xxaYB", false},
      {"%", "", true},
      {"a%b%c", "aXbYbZc", true},
      {"a%b%c", "aXbYbZ", false},
      // Two-byte characters do not fold: ESC $ B 0x24 0x41 is not ESC $ B 0x24 0x61.
      {"\x1b$B$A\x1b(B%", "\x1b$B$a\x1b(BX", false},
      {"\x1b$B$A\x1b(B%", "\x1b$B$A\x1b(BX", true},
  };
  for (const Like& l : likes)
    EXPECT_EQ(LikeMatches(l.pattern, l.value, '\\'), l.matches) << l.pattern << " " << l.value;

  EXPECT_FALSE(HasDicomWildcard("\x1b$B$*\x1b(B"));
  EXPECT_TRUE(HasDicomWildcard("\x1b$B$*\x1b(B*"));
  const std::vector<bool> inside = MultiByteBytes("a\x1b$B$*\x1b(Bb");
  EXPECT_EQ(inside,
            (std::vector<bool>{false, true, true, true, true, true, true, true, true, false}));

  // PostgreSQL and MariaDB get an expression whose classes name the two cases of a letter.
  EXPECT_EQ(MatchCondition("T.N", "m\xfc*", SqlDialect::kPostgres, kPlain), "T.N ~ '^[Mm]\xfc.*$'");
  EXPECT_EQ(MatchCondition("T.N", "o'b?.*", SqlDialect::kMySql, kPlain),
            "T.N REGEXP '(?s-i)^[Oo]\\\\''[Bb].\\\\..*\\\\z'");
  EXPECT_EQ(MatchCondition("T.N", "a\\b*", SqlDialect::kPostgres, kDouble),
            "T.N ~ '^[Aa]\\\\[Bb].*$'");
  EXPECT_EQ(MatchCondition("T.N", "SMITH", SqlDialect::kPostgres, kPlain), "T.N = 'SMITH'");
  EXPECT_EQ(MatchCondition("T.N", "SM*", SqlDialect::kSqlite, kPlain), "T.N LIKE 'SM%'");
}

}  // namespace

}  // namespace tarvo
