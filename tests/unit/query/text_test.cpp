// Texts the component writes: SQL conditions of keys, the finder's formats and
// listings, and the names of bridge files.
#include <gtest/gtest.h>

#include "query/archive_fixture.h"
#include "query/client_storage.h"
#include "query/finder.h"
#include "query/match.h"
#include "query/query_search.h"
#include "query/upcalls.h"

#include <ctime>

namespace tarvo {
namespace {

using namespace query_test;

// Compares the text and return codes of the query layer with literal expectations. The fixture
// opens an sqlite back end, since conditions are built against an open database, and the condition
// tests call MakeQueryCondition through one helper. The finder test also fills the archive and
// then queries it by the source name "local". The tests of the result hook and of file names need
// no database and stand outside the fixture.
class Texts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp("sqlite"));
    db_ = std::make_unique<Database>();
    ASSERT_EQ(OpenQueryDatabase(*db_), 1);
  }
  void TearDown() override {
    // The database goes before the back end it was opened on, the reverse of SetUp.
    db_.reset();
    back_end_.TearDown();
  }
  // Builds one key of group 0x0008 on table T. The element tells a date from a time: the default
  // 0x0020 is StudyDate, and 0x0030 is StudyTime.
  std::string Condition(const char* column, int type, std::string_view value, bool exact = false,
                        uint16_t element = 0x0020) {
    DBENTRY row;
    row.Group = 0x0008;
    row.Element = element;
    row.Column = column;
    row.DICOMType = type;
    return MakeQueryCondition(*db_, row, "T", value, exact);
  }
  BackEnd back_end_;
  std::unique_ptr<Database> db_;
};

TEST_F(Texts, ConditionsOfKeys) {
  struct Row {
    const char* column;
    int type;
    const char* value;
    const char* sql;
  };
  // An empty condition means that the key restricts nothing, which blanks and stars alone give. A
  // list separated by backslashes becomes an IN clause without its empty parts, and each quote in
  // a value is doubled. A DT_MSTR value has to be found alone, first, in the middle or last in a
  // stored list, hence four alternatives. The doubled backslash in those patterns is one literal
  // backslash under ESCAPE. An underscore is escaped only where LIKE is used, as in a_b*, and not
  // in the plain comparison of a_b.
  const Row rows[] = {
      {"D", DT_DATE, "", ""},
      {"D", DT_DATE, "*", ""},
      {"S", DT_STR, "**", ""},
      {"S", DT_STR, " *", ""},
      {"S", DT_STR, " ", ""},
      {"N", DT_ISTR, "*", ""},
      {"M", DT_MSTR, "*", ""},
      {"S", DT_STR, "* x", "T.S LIKE '% x'"},
      {"D", DT_DATE, "20200101-", "T.D >= '20200101'"},
      {"D", DT_DATE, "-20201231", "T.D <= '20201231'"},
      {"D", DT_DATE, "20200101-20201231", "T.D >= '20200101' and T.D <= '20201231'"},
      {"D", DT_DATE, "2020*", "T.D LIKE '2020%'"},
      {"D", DT_DATE, "2020*-2021*", "T.D >= '2020%' and T.D <= '2021%'"},
      {"D", DT_DATE, "2020'-x", "T.D >= '2020''' and T.D <= 'x'"},
      {"U", DT_UI, "1.2.3\\1.2.4", "T.U in ('1.2.3','1.2.4')"},
      {"U", DT_UI, "1.2.3\\\\1.2.4\\", "T.U in ('1.2.3','1.2.4')"},
      {"U", DT_UI, "1.2.*", "T.U LIKE '1.2.%'"},
      {"U", DT_UI, "a'\\b", "T.U in ('a''','b')"},
      {"N", DT_ISTR, "o'brien", "UPPER(T.N) = 'O''BRIEN'"},
      {"N", DT_ISTR, "smith*", "UPPER(T.N) LIKE 'SMITH%'"},
      {"M", DT_MSTR, "CT",
       "(T.M = 'CT' or T.M LIKE 'CT\\\\%' ESCAPE '\\' or T.M LIKE '%\\\\CT\\\\%' ESCAPE '\\' or "
       "T.M LIKE '%\\\\CT' ESCAPE '\\')"},
      {"M", DT_MSTR, "C%",
       "(T.M = 'C%' or T.M LIKE 'C\\%\\\\%' ESCAPE '\\' or "
       "T.M LIKE '%\\\\C\\%\\\\%' ESCAPE '\\' or T.M LIKE '%\\\\C\\%' ESCAPE "
       "'\\')"},
      {"M", DT_MSTR, "C*", "T.M LIKE 'C%'"},
      {"S", DT_STR, "a_b", "T.S = 'a_b'"},
      {"S", DT_STR, "a_b*", "T.S LIKE 'a\\_b%' ESCAPE '\\'"},
      {"S", DT_STR, "x' OR '1'='1", "T.S = 'x'' OR ''1''=''1'"},
  };
  for (const Row& r : rows) EXPECT_EQ(Condition(r.column, r.type, r.value), r.sql) << r.value;
  // A range's upper end takes in the whole unit it names, by the key's VR: StudyTime (TM),
  // StudyDate (DA).
  const Row times[] = {
      {"T", DT_TIME, "0800-0830", "T.T >= '0800' and T.T <= '083099.999999'"},
      {"T", DT_TIME, "-08", "T.T <= '089999.999999'"},
      {"T", DT_TIME, "-083000.5", "T.T <= '083000.599999'"},
      {"T", DT_TIME, "-083000.123456", "T.T <= '083000.123456'"},
      {"T", DT_TIME, "-08*", "T.T <= '08%'"},
      {"T", DT_TIME, "-08:30", "T.T <= '08:30'"},
  };
  // A shortened upper end is filled up with nines to the form HHMMSS.FFFFFF: 0830 lacks the
  // seconds and the fraction and becomes 083099.999999, while 083000.5 gains five more digits. A
  // full value, one with a wildcard and one with colons stay as they are.
  for (const Row& r : times)
    EXPECT_EQ(Condition(r.column, r.type, r.value, false, 0x0030), r.sql) << r.value;
  // The month 202305 gains 99 as its day, so every day of May compares lower. The lower end 2023
  // needs no filling, since it sorts before each longer date of that year.
  EXPECT_EQ(Condition("D", DT_DATE, "2023-202305"), "T.D >= '2023' and T.D <= '20230599'");
  // Compared exactly: no wildcard, range or list.
  EXPECT_EQ(Condition("D", DT_DATE, "P*-1", true), "T.D = 'P*-1'");
  // A list of 1000 UIDs keeps every one of them.
  std::string list;
  for (int i = 0; i < 1000; ++i) list += (i ? "\\" : "") + std::string("1.2.") + std::to_string(i);
  const std::string sql = Condition("U", DT_UI, list);
  // No UID contains a comma, so 1000 list entries give 999 of them. The next check finds the last
  // UID right before the closing bracket, so the list was not cut at its end.
  EXPECT_EQ(std::count(sql.begin(), sql.end(), ','), 999);
  EXPECT_NE(sql.find("'1.2.999')"), std::string::npos);
}

TEST_F(Texts, FormatsAreNeverPrintfFormats) {
  struct Row {
    const char* format;
    std::vector<FormatValue> values;
    const char* text;
  };
  // Values come from a typed list, so a format that asks for more than there is writes nothing for
  // the rest. %n and %p write nothing and take no value, which leaves x for the %s after them.
  // Under %d a text counts by its leading digits, so 12abc gives 12.
  const std::vector<Row> rows = {
      {"%s and %s", {std::string("a"), std::string("b")}, "a and b"},
      {"%s|%s|%s", {std::string("a")}, "a||"},
      {"%n%p%s%%", {std::string("x")}, "x%"},
      {"[%5s][%-4s][%.2s]",
       {std::string("ab"), std::string("cd"), std::string("efg")},
       "[   ab][cd  ][ef]"},
      {"%04d %x %s", {7LL, 255LL, 3LL}, "0007 ff 3"},
      {"%d", {std::string("12abc")}, "12"},
      {"%99999999s", {std::string("z")}, ""},
  };
  for (const Row& r : rows) {
    const std::string out = FormatValues(r.format, r.values);
    // The width asked for is held at 999, so z is padded to that length; the row's own text is not
    // compared.
    if (std::string_view(r.format) == "%99999999s")
      EXPECT_EQ(out.size(), 999u);
    else
      EXPECT_EQ(out, r.text) << r.format;
  }
}

TEST_F(Texts, FinderFindsByIdNameAndDate) {
  FillArchive(*db_, back_end_);
  std::string out;
  EXPECT_EQ(RunFinderQuery("local", "BRIEN", "%s,%s;", out, "PATIENT"), 1);
  EXPECT_EQ(out, "O'BRIEN^PAT,P1;");
  out.clear();
  // The leading = asks for the patient ID, while the bare BRIEN above was found inside a name.
  EXPECT_EQ(RunFinderQuery("local", "=P2", "%s|%s|%s;", out, "PATIENT"), 1);
  EXPECT_EQ(out, "SMITH^JOHN|P2|SMITH^JOHN;");
  // Answers that declare their character set keep their fields in place.
  ChangeSettings([](Settings& s) { s.QueriesReturnISO_IR = 100; });
  out.clear();
  EXPECT_EQ(RunFinderQuery("local", "=P2", "%s|%s;", out, "PATIENT"), 1);
  // Put back before the next query, so that the later expectations run with the default answers.
  ChangeSettings([](Settings& s) { s.QueriesReturnISO_IR = 0; });
  EXPECT_EQ(out, "SMITH^JOHN|P2;");
  out.clear();
  EXPECT_EQ(RunFinderQuery("local", "2020", "%s ", out, "STUDY"), 1);
  EXPECT_EQ(out, "20200101 20200615 ");
  out.clear();
  // No study matches, yet the return value is 1: an empty answer is a success, unlike the 0 for an
  // unknown source at the end.
  EXPECT_EQ(RunFinderQuery("local", "2020x", "%s ", out, "STUDY"), 1);
  EXPECT_EQ(out, "");
  // A filter sees each text value with what the row has written before it.
  out.clear();
  // For the first %s the row so far ends in HREF=, so the name is marked as a link; for the second
  // it ends in >, so the ID is marked as text. What the filter returns goes into the output as it
  // is.
  const FormatFilter filter = [](std::string_view written, std::string_view value) {
    return std::string(written.ends_with('=') ? "link:" : "text:") + std::string(value);
  };
  EXPECT_EQ(RunFinderQuery("local", "BRIEN", "<A HREF=%s>%s</A>;", out, "PATIENT", filter), 1);
  EXPECT_EQ(out, "<A HREF=link:O'BRIEN^PAT>text:P1</A>;");
  out.clear();
  EXPECT_EQ(RunSeriesLister("local", "P2", {}, "?%d", out), 1);
  EXPECT_EQ(out, "2");
  // A source that cannot answer is a failure, not an empty list.
  out.clear();
  EXPECT_EQ(RunFinderQuery("NOBODY", "x", "%s", out, "PATIENT"), 0);
}

TEST(ResultHook, SkipsTheConvertersOnlyWhenNoneIsConfigured) {
  int runs = 0;
  bool configured = false;
  QueryUpcalls up;
  // Counts the runs for query results and reports that no converter applied, which is the answer
  // the hook may remember.
  up.execute_converter = [&](DICOMObject*, DICOMDataObject*, int number, std::string_view,
                             ExtendedPDU_Service*) {
    if (number == converter::kQueryResult) ++runs;
    return converter::kNoConverter;
  };
  up.converter_configured = [&](int) { return configured; };
  SetQueryUpcalls(up);
  StudyRootSearch search;
  DICOMDataObject result;
  // With no result object the converter is not run at all, so the count stays at 0.
  EXPECT_TRUE(search.ResultConverterHook(nullptr, nullptr, nullptr));  // a counted entry
  EXPECT_EQ(runs, 0);
  // A converter whose filter does not match runs for every result.
  configured = true;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(search.ResultConverterHook(nullptr, nullptr, &result));
  EXPECT_EQ(runs, 3);
  // Without any, the first run arms the skip for the rest of that second.
  configured = false;
  runs = 0;
  const std::time_t before = std::time(nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(search.ResultConverterHook(nullptr, nullptr, &result));
  // The skip lasts only to the end of the clock second. If the second changed during the loop, a
  // further run is legitimate, so the count is checked only when it did not.
  if (std::time(nullptr) == before) {
    EXPECT_EQ(runs, 1);
  }
  // The installed functions hold references to locals of this test and must be replaced before it
  // returns.
  SetQueryUpcalls({});
}

TEST(BridgeFiles, OnlyPlainFileNames) {
  for (const char* good : {"1.2.3", "a", "1.2.840.10008.1"}) EXPECT_TRUE(IsPlainFileName(good));
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\\b", "/etc/passwd"})
    EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // The explicit length keeps the zero byte inside the name; built from the literal alone, the
  // string would end after a and be accepted.
  EXPECT_FALSE(IsPlainFileName(std::string("a\0b", 3)));
  EXPECT_FALSE(IsPlainFileName(std::string(256, '1')));
  // An object whose UID would leave the folder is refused, not written.
  auto object = MakeObject({{tag::SOPInstanceUID, "../../evil"}});
  // The refusal comes from the UID alone, so no association or converter is needed here and null
  // is passed for both.
  EXPECT_EQ(BridgeStoreObject(nullptr, object, nullptr), kStoreRefused);
}

}  // namespace
}  // namespace tarvo
