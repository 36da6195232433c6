/*
 * Runs the readers for SQL conditions, table lists, column lists, sort orders and value lists over
 * tables of input and expected output. A reader does not pass its input through: it parses the
 * text and writes it anew in one fixed form, or refuses it with an error. Dialect and flags are
 * passed only to the readers that take literals. Table names come from the database environment,
 * so the last test, which renames one, has to put the defaults back.
 */
#include "database/sql_condition.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/database_environment.h"

namespace tarvo {

namespace {

constexpr SqlTextFlags kPlain{};

// An empty string in written is not a refusal: a blank condition is accepted and written as "".
struct Case {
  const char* text;
  const char* written;  // nullptr: refused
};

// A refusal must give an error and leave the text empty, so that a caller who overlooks the error
// has no half-read SQL to use.
void Check(const Case& c, const SqlReading& reading) {
  SCOPED_TRACE(c.text);
  if (c.written) {
    EXPECT_TRUE(reading) << reading.error;
    EXPECT_EQ(reading.text, c.written);
  } else {
    EXPECT_FALSE(reading) << reading.text;
    EXPECT_FALSE(reading.error.empty());
    EXPECT_TRUE(reading.text.empty());
  }
}

TEST(SqlConditionTest, Conditions) {
  // Accepted texts show the fixed form: keywords in capitals, != as <>, single blanks around
  // operators, column names in the case given. Either side of a comparison may be a column, but IN
  // takes literals only, so "a in (b)" is refused. A minus belongs to a number (-2.5) and is never
  // arithmetic ("a = b - 1"). Semicolons and comment marks are refused outside a literal and are
  // plain data inside one.
  const Case kCases[] = {
      {"", ""},
      {"   ", ""},
      {"patientid = 'X'", "patientid = 'X'"},
      {"DICOMStudies.patientid = 'X' and DICOMSeries.studyinsta = 'Y'",
       "DICOMStudies.patientid = 'X' AND DICOMSeries.studyinsta = 'Y'"},
      {"PatientID like '%12%' and PatientNam like '%A%'",
       "PatientID LIKE '%12%' AND PatientNam LIKE '%A%'"},
      // Join conditions as the listing pages write them; table names fold to the configured case.
      {"dicomstudies.studyinsta=DICOMSERIES.studyinsta",
       "DICOMStudies.studyinsta = DICOMSeries.studyinsta"},
      {"a<>1 Or NOT (b != -2.5 and c>=3) or d<=4 OR e<5 or f>.5",
       "a <> 1 OR NOT (b <> -2.5 AND c >= 3) OR d <= 4 OR e < 5 OR f > .5"},
      {"x not like 'a_ ' and y in ('A','B') and z not in (1)",
       "x NOT LIKE 'a_ ' AND y IN ('A', 'B') AND z NOT IN (1)"},
      {"x is null or y IS NOT NULL", "x IS NULL OR y IS NOT NULL"},
      {"StudyDate between '20200101' and '20201231' and n not between 1 and 2",
       "StudyDate BETWEEN '20200101' AND '20201231' AND n NOT BETWEEN 1 AND 2"},
      {"((a = 1))", "((a = 1))"},
      {"1=1", "1 = 1"},
      // Literals are read by the standard rule and written anew: doubled quotes stay doubled,
      // trailing blanks of a compared value go, those of a pattern stay.
      {"PatientNam = 'O''Brien  '", "PatientNam = 'O''Brien'"},
      {"x = 'a;b -- c /* d */'", "x = 'a;b -- c /* d */'"},
      // Hostile texts.
      {"1=1;DROP TABLE DICOMPatients", nullptr},
      {"x' OR '1'='1", nullptr},
      {"patientid = 'x' -- comment", nullptr},
      {"patientid = 'x' /* c */", nullptr},
      {"patientid = 'x' # c", nullptr},
      {"patientid = lower('X')", nullptr},
      {"patientid in (select patientid from DICOMImages)", nullptr},
      {"patientid = (select 1)", nullptr},
      {"exists (select 1)", nullptr},
      {"sqlite_master.name = 'x'", nullptr},
      {"pg_catalog.pg_user.usename = 'x'", nullptr},
      {"\"patientid\" = 'x'", nullptr},
      {"[patientid] = 'x'", nullptr},
      {"`patientid` = 'x'", nullptr},
      {"patientid = 'x' union select 1", nullptr},
      {"patientid = 'unclosed", nullptr},
      {"patientid = 0x41", nullptr},
      {"patientid = 1e5", nullptr},
      {"patientid = ?", nullptr},
      {"patientid = 'a' || 'b'", nullptr},
      {"a = 1 +", nullptr},
      {"a = b - 1", nullptr},
      {"a", nullptr},
      {"a = ", nullptr},
      {"(a = 1", nullptr},
      {"a = 1)", nullptr},
      {"a and b", nullptr},
      {"a like 'x' escape '!'", nullptr},
      {"a = E'x'", nullptr},
      {"a = 'x'\x01", nullptr},
      {"a in ()", nullptr},
      {"a in (b)", nullptr},
      {"a between 1", nullptr},
      {"a is 1", nullptr},
  };
  for (const Case& c : kCases) Check(c, ReadSqlCondition(c.text, SqlDialect::kSqlite, kPlain));
}

// Both parentheses and repeated NOT must count towards a depth limit, or 100000 levels could
// exhaust the stack of a recursive reader. The last text, five parentheses and two NOTs deep, has
// to stay within the limit.
TEST(SqlConditionTest, DeepNestingIsRefusedNotOverflowed) {
  const std::string deep = std::string(100000, '(') + "a = 1" + std::string(100000, ')');
  EXPECT_FALSE(ReadSqlCondition(deep, SqlDialect::kSqlite, kPlain));
  std::string nots;
  for (int i = 0; i < 100000; ++i) nots += "not ";
  EXPECT_FALSE(ReadSqlCondition(nots + "a = 1", SqlDialect::kSqlite, kPlain));
  EXPECT_TRUE(ReadSqlCondition("((((not not (a = 1))))) ", SqlDialect::kSqlite, kPlain));
}

TEST(SqlConditionTest, LiteralsFollowTheBackEndsQuoting) {
  struct DialectCase {
    const char* text;
    SqlDialect dialect;
    SqlTextFlags flags;
    const char* written;
  };
  const DialectCase kCases[] = {
      // A backslash is an ordinary character of the literal; where it escapes, it is doubled, so
      // \' can never end a literal early.
      {"a = 'x\\' or 1=1", SqlDialect::kMySql, kPlain, "a = 'x\\\\' OR 1 = 1"},
      {"a = 'x\\'", SqlDialect::kSqlite, kPlain, "a = 'x\\'"},
      {"a like 'x\\%'", SqlDialect::kPostgres, SqlTextFlags{.escape_string_constants = true},
       "a LIKE E'x\\\\%'"},
      {"a = 'M\xe9'", SqlDialect::kPostgres, SqlTextFlags{.utf8 = true}, "a = 'M\xc3\xa9'"},
  };
  for (const DialectCase& c : kCases) {
    SCOPED_TRACE(c.text);
    const SqlReading reading = ReadSqlCondition(c.text, c.dialect, c.flags);
    EXPECT_TRUE(reading) << reading.error;
    EXPECT_EQ(reading.text, c.written);
  }
  // On MariaDB the text a backslash-reading peer would use to break out is refused.
  EXPECT_FALSE(ReadSqlCondition("a = 'x\\' or 1=1 -- '", SqlDialect::kMySql, kPlain));
}

TEST(SqlConditionTest, TablesColumnsSortAndValues) {
  // At least one table is required, and each name must be a configured one, matched without regard
  // to case. Aliases and a trailing comma are refused.
  const Case kTables[] = {
      {"DICOMPatients", "DICOMPatients"},
      {"dicomseries, DICOMStudies", "DICOMSeries,DICOMStudies"},
      {"DICOMImages,DICOMSeries,DICOMStudies,DICOMWorkList",
       "DICOMImages,DICOMSeries,DICOMStudies,DICOMWorkList"},
      {"", nullptr},
      {"sqlite_master", nullptr},
      {"DICOMPatients;DROP TABLE DICOMPatients", nullptr},
      {"DICOMPatients p", nullptr},
      {"DICOMPatients,", nullptr},
      {"(select 1)", nullptr},
  };
  for (const Case& c : kTables) Check(c, ReadSqlTables(c.text));

  // A bare column name is taken as written, but a prefix must be a known table, so other.patientid
  // is refused. So are *, functions and aliases.
  const Case kColumns[] = {
      {"patientid,patientnam", "patientid,patientnam"},
      {"DICOMStudies.patientid, dicomseries.seriesinst",
       "DICOMStudies.patientid,DICOMSeries.seriesinst"},
      {"", nullptr},
      {"*", nullptr},
      {"count(*)", nullptr},
      {"patientid,(select 1)", nullptr},
      {"other.patientid", nullptr},
      {"patientid as p", nullptr},
      {"patientid from DICOMPatients --", nullptr},
  };
  for (const Case& c : kColumns) Check(c, ReadSqlColumns(c.text));

  // Unlike the two lists above, an empty sort order is valid. An entry is a column with at most
  // one direction; a position such as 1 is refused.
  const Case kSort[] = {
      {"", ""},
      {"patientnam", "patientnam"},
      {"patientnam desc, DICOMStudies.studydate Asc", "patientnam DESC,DICOMStudies.studydate ASC"},
      {"patientnam desc desc", nullptr},
      {"1", nullptr},
      {"random()", nullptr},
      {"patientnam; drop table x", nullptr},
  };
  for (const Case& c : kSort) Check(c, ReadSqlSort(c.text));

  // Only literals, numbers and NULL may stand here; a column name is refused. The doubled quote in
  // 'it''s' is read as one and doubled again on writing.
  const Case kValues[] = {
      {"'A1', 'Doe^John', 12, null", "'A1', 'Doe^John', 12, NULL"},
      {"'it''s'", "'it''s'"},
      {"", nullptr},
      {"'A1', ", nullptr},
      {"'A1'); DROP TABLE DICOMWorkList; --", nullptr},
      {"'A1', (select 1)", nullptr},
      {"patientid", nullptr},
  };
  for (const Case& c : kValues) Check(c, ReadSqlValues(c.text, SqlDialect::kSqlite, kPlain));
}

// Renaming the patient table to Pats makes the default name DICOMPatients unknown, while the other
// tables keep theirs. Conditions follow the same setting as table lists.
TEST(SqlConditionTest, TableNamesAreTheConfiguredOnes) {
  test_support::InstallDatabaseEnvironment({{"PatientTableName", "Pats"}},
                                           std::make_shared<test_support::DatabaseLog>(), {});
  EXPECT_EQ(ReadSqlTables("PATS,DICOMStudies").text, "Pats,DICOMStudies");
  EXPECT_FALSE(ReadSqlTables("DICOMPatients"));
  EXPECT_EQ(ReadSqlCondition("pats.patientid = 'x'", SqlDialect::kSqlite, kPlain).text,
            "Pats.patientid = 'x'");
  // The other tests expect the default names, so the environment is cleared here. The checks above
  // are EXPECT rather than ASSERT, so a failing one still reaches this line.
  SetDatabaseEnvironment({});
}

}  // namespace

}  // namespace tarvo
