// The query engines on every back end: one archive, one table of cases.
#include <gtest/gtest.h>

#include <algorithm>

#include "query/archive_fixture.h"
#include "query/db_query.h"
#include "query/query_fixture.h"
#include "query/query_results.h"
#include "query/upcalls.h"

namespace tarvo {
namespace {

using query_test::MakeObject;
using query_test::Text;
using query_test::Value;
using namespace query_test;  // the archive

// The defaults of the last two members let a row stop after its expected set. An empty value among
// the keys asks for that key without limiting the matches. The returned key must be among the
// keys, or its text would not be in the records.
struct Case {
  const char* name;
  QueryLevel level;
  std::vector<Value> keys;
  Tag returned;                  // key whose values are compared
  std::set<std::string> expect;  // its values in the results
  bool joins = false;            // the query joins tables (on every back end)
  // What the dBase engine answers where it differs: it compares a
  // multi-valued field as a whole.
  std::optional<std::set<std::string>> dbase = std::nullopt;
};

// Each engine runs the same rows against the same archive. The expected sets pin down the matching
// rules: * stands for any run of characters and ? for a single one, while SQL's own _ and % are
// plain text. So UNDER_SCORE finds P4 alone, and UNDER?SCORE finds P4 and P5. Quotes and
// backslashes in a value are compared as characters, hence the empty sets for the rows that try to
// end the literal.
std::vector<Case> Cases() {
  using L = QueryLevel;
  const Tag pid = tag::PatientID;
  const Tag suid = tag::StudyInstanceUID;
  const Tag seuid = tag::SeriesInstanceUID;
  const Tag sop = tag::SOPInstanceUID;
  // ModalitiesInStudy can hold several values. CT finds studies 1, 3 and 4 when it is looked for
  // among them, but just study 3 where the field is compared whole, as in dBase. Study 4 is found
  // by CT and not by C*, so a pattern is held against the field from its start and not against
  // each value. A range may leave out either end: 20000101- finds P4, P5 and P*.
  std::vector<Case> c = {
      {"single value", L::kPatient, {{pid, "P1"}}, pid, {"P1"}},
      {"name with apostrophe",
       L::kPatient,
       {{tag::PatientName, "O'BRIEN^PAT"}, {pid, ""}},
       pid,
       {"P1"}},
      {"apostrophe in a pattern",
       L::kPatient,
       {{tag::PatientName, "O'B*"}, {pid, ""}},
       pid,
       {"P1"}},
      {"underscore is no wildcard",
       L::kPatient,
       {{tag::PatientName, "UNDER_SCORE"}, {pid, ""}},
       pid,
       {"P4"}},
      {"question mark is one character",
       L::kPatient,
       {{tag::PatientName, "UNDER?SCORE"}, {pid, ""}},
       pid,
       {"P4", "P5"}},
      {"Latin-1 letter", L::kPatient, {{tag::PatientName, "M\xdc*"}, {pid, ""}}, pid, {"P3"}},
      {"date range",
       L::kPatient,
       {{tag::PatientBirthDate, "19800101-19951231"}, {pid, ""}},
       pid,
       {"P2", "P3"}},
      {"open lower end",
       L::kPatient,
       {{tag::PatientBirthDate, "-19751231"}, {pid, ""}},
       pid,
       {"P1"}},
      {"open upper end",
       L::kPatient,
       {{tag::PatientBirthDate, "20000101-"}, {pid, ""}},
       pid,
       {"P4", "P5", "P*"}},
      {"star matches all", L::kPatient, {{pid, "*"}}, pid, {"P1", "P2", "P3", "P4", "P5", "P*"}},
      {"quote cannot end the literal",
       L::kPatient,
       {{tag::PatientName, "x' OR '1'='1"}, {pid, ""}},
       pid,
       {}},
      {"backslash cannot escape the quote",
       L::kPatient,
       {{tag::PatientName, "\\' OR 1=1 OR ''='"}, {pid, ""}},
       pid,
       {}},
      {"study date range",
       L::kStudy,
       {{tag::StudyDate, "20200101-20201231"}, {suid, ""}},
       suid,
       {StudyUID(1), StudyUID(2)}},
      {"single date", L::kStudy, {{tag::StudyDate, "20210301"}, {suid, ""}}, suid, {StudyUID(3)}},
      {"time range",
       L::kStudy,
       {{tag::StudyTime, "080000-120000"}, {suid, ""}},
       suid,
       {StudyUID(1), StudyUID(2), StudyUID(3), StudyUID(7)}},
      {"modality in study",
       L::kStudy,
       {{tag::ModalitiesInStudy, "CT"}, {suid, ""}},
       suid,
       {StudyUID(1), StudyUID(3), StudyUID(4)},
       false,
       {{StudyUID(3)}}},
      {"modality in study, first value",
       L::kStudy,
       {{tag::ModalitiesInStudy, "MR"}, {suid, ""}},
       suid,
       {StudyUID(1), StudyUID(2)},
       false,
       {{StudyUID(2)}}},
      {"modality pattern",
       L::kStudy,
       {{tag::ModalitiesInStudy, "C*"}, {suid, ""}},
       suid,
       {StudyUID(1), StudyUID(3), StudyUID(5)}},
      {"accession with underscore",
       L::kStudy,
       {{tag::AccessionNumber, "A_3"}, {suid, ""}},
       suid,
       {StudyUID(3)}},
      {"accession with percent",
       L::kStudy,
       {{tag::AccessionNumber, "A%5"}, {suid, ""}},
       suid,
       {StudyUID(5)}},
      {"percent in a pattern is literal",
       L::kStudy,
       {{tag::StudyDescription, "100%*"}, {suid, ""}},
       suid,
       {StudyUID(2)}},
      {"description with apostrophe",
       L::kStudy,
       {{tag::StudyDescription, "it's"}, {suid, ""}},
       suid,
       {StudyUID(5)}},
      {"1000 study UIDs",
       L::kStudy,
       {{suid, UidList({StudyUID(2), StudyUID(4)})}},
       suid,
       {StudyUID(2), StudyUID(4)}},
      {"1000 unknown study UIDs", L::kStudy, {{suid, UidList({})}}, suid, {}},
      {"patient name on the study table",
       L::kStudy,
       {{tag::PatientName, "SMITH*"}, {suid, ""}},
       suid,
       {StudyUID(2), StudyUID(3)}},
      {"patient key joins the patient table",
       L::kStudy,
       {{tag::PatientBirthDate, "19700101"}, {suid, ""}},
       suid,
       {StudyUID(1)},
       true},
      {"series of a study",
       L::kSeries,
       {{suid, StudyUID(4)}, {seuid, ""}},
       seuid,
       {SeriesUID("4a"), SeriesUID("4b")},
       true},
      {"series modality",
       L::kSeries,
       {{tag::Modality, "CT"}, {seuid, ""}},
       seuid,
       {SeriesUID("1a"), SeriesUID("3a"), SeriesUID("4b")}},
      {"patient sex joins two tables",
       L::kSeries,
       {{tag::PatientSex, "F"}, {seuid, ""}},
       seuid,
       {SeriesUID("2a"), SeriesUID("3a"), SeriesUID("6a")},
       true},
      {"series UID list",
       L::kSeries,
       {{seuid, SeriesUID("1a") + "\\" + SeriesUID("4b")}},
       seuid,
       {SeriesUID("1a"), SeriesUID("4b")}},
      {"patient of images",
       L::kImage,
       {{pid, "P2"}, {sop, ""}},
       sop,
       {ImageUID("2a", 1), ImageUID("2a", 2), ImageUID("3a", 1), ImageUID("3a", 2),
        ImageUID("3a", 3)},
       true},
  };
  // The key and the expected set come from one list, so this row follows the archive when study 1
  // changes.
  const auto s1 = ImagesOfStudy(1);
  c.push_back({"1000 image UIDs",
               L::kImage,
               {{sop, UidList(s1)}},
               sop,
               std::set<std::string>(s1.begin(), s1.end())});
  return c;
}

class QueryEngine : public ::testing::TestWithParam<std::string> {
 protected:
  // The order matters: the layout first, then the back end named by the parameter with its
  // settings, then a Database made under those settings. A failed assertion here skips the test
  // body but not TearDown.
  void SetUp() override {
    ASSERT_TRUE(query_test::LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp(GetParam())) << back_end_.failure;
    db_ = std::make_unique<Database>();  // its back end follows the settings just made
    ASSERT_EQ(OpenQueryDatabase(*db_), 1) << back_end_.Log();
    FillArchive(*db_, back_end_);
  }
  void TearDown() override {
    // The pointer is still null when SetUp stopped early. The connection is closed before its back
    // end is taken down. The setting changed last is program-wide and two tests turn it on, so it
    // is put back for the next.
    if (db_) db_->Close();
    back_end_.TearDown();
    tarvo::ChangeSettings([](tarvo::Settings& s) { s.EnableComputedFields = 0; });
  }

  QueryResults Run(QueryLevel level, const std::vector<Value>& keys, int* ok = nullptr) {
    // The identifier is built anew for each query because QueryOnLevel uses it up: it must come
    // back empty, which is checked on each run, refused queries included.
    auto identifier = MakeObject(keys);
    QueryResults results;
    const int result = QueryOnLevel(level, *identifier, results, nullptr, {});
    if (ok) *ok = result;
    EXPECT_TRUE(identifier->empty());
    return results;
  }

  bool dbase() const { return GetParam() == "dbase"; }

  // Declared before db_, so it outlives the connection: members are destroyed in reverse order.
  query_test::BackEnd back_end_;
  std::unique_ptr<Database> db_;
};

TEST_P(QueryEngine, TableOfCases) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    int ok = 0;
    const QueryResults results = Run(c.level, c.keys, &ok);
    EXPECT_EQ(ok, 1) << back_end_.Log();
    // The multiset keeps repeats. Compared as a set it gives the right values, and its size then
    // shows whether a join returned a row twice: P1 found twice equals P1 as a set but has size 2.
    std::multiset<std::string> found;
    for (const auto& record : results.records) found.insert(Text(*record, c.returned));
    const auto& expect = dbase() && c.dbase ? *c.dbase : c.expect;
    EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expect);
    EXPECT_EQ(found.size(), expect.size()) << "each match once";
  }
  // No value reached the statement: every row is still there.
  EXPECT_EQ(Run(QueryLevel::kPatient, {{tag::PatientID, ""}}).size(), kPatients.size());
}

TEST_P(QueryEngine, ResultRecordsCarryTheAskedKeysAndFiles) {
  const QueryResults results = Run(QueryLevel::kImage, {{tag::SeriesInstanceUID, SeriesUID("1b")},
                                                        {tag::SOPInstanceUID, ""},
                                                        {tag::InstanceNumber, ""},
                                                        {tagx::ObjectFile, ""}});
  ASSERT_EQ(results.records.size(), 2u) << back_end_.Log();
  for (const auto& record : results.records) {
    // DeviceName is not among the keys; it comes along with ObjectFile, since a file name needs
    // its device to be found.
    EXPECT_EQ(Text(*record, tagx::DeviceName), "MAG0");
    EXPECT_EQ(Text(*record, tagx::ObjectFile).rfind("P\\1b\\", 0), 0u);
    const VR* uid = record->GetVR(tag::SOPInstanceUID);
    ASSERT_NE(uid, nullptr);
    EXPECT_EQ(uid->Length % 2, 0u);
  }
  // The Latin-1 name comes back as it was stored.
  const QueryResults patients =
      Run(QueryLevel::kPatient, {{tag::PatientID, "P3"}, {tag::PatientName, ""}});
  ASSERT_EQ(patients.records.size(), 1u);
  EXPECT_EQ(Text(*patients.records[0], tag::PatientName), "M\xdcLLER^HANS");
}

TEST_P(QueryEngine, CountOnlyCarriesTheNumberOfMatches) {
  // The count covers the images of P2 in the archive, two in series 2a and three in 3a. It is
  // returned in the counted member, and the record list stays empty.
  const QueryResults results =
      Run(QueryLevel::kImage, {{tag::PatientID, "P2"}, {tagx::CountOnly, ""}});
  EXPECT_TRUE(results.records.empty());
  EXPECT_EQ(results.counted, 5u) << back_end_.Log();
}

TEST_P(QueryEngine, CountFieldsCountEachRowsOwnEntries) {
  tarvo::ChangeSettings([](tarvo::Settings& s) { s.EnableComputedFields = 1; });
  const QueryResults studies = Run(QueryLevel::kStudy, {{tag::StudyInstanceUID, ""},
                                                        {tagx::NumberOfStudyRelatedSeries, ""},
                                                        {tagx::NumberOfStudyRelatedInstances, ""}});
  ASSERT_EQ(studies.records.size(), kStudies.size()) << back_end_.Log();
  for (const auto& record : studies.records) {
    const std::string uid = Text(*record, tag::StudyInstanceUID);
    // The expected numbers are added up from kSeries for this one study, so a count that mixed in
    // another study's entries would differ. The comma in the loop below puts both additions under
    // the condition.
    int series = 0, images = 0;
    for (const SeriesRow& se : kSeries)
      if (StudyUID(se.study) == uid) ++series, images += se.images;
    EXPECT_EQ(Text(*record, tagx::NumberOfStudyRelatedSeries), std::to_string(series)) << uid;
    EXPECT_EQ(Text(*record, tagx::NumberOfStudyRelatedInstances), std::to_string(images)) << uid;
    EXPECT_EQ(record->GetVR(tagx::NumberOfStudyRelatedSeries)->Length % 2, 0u);
  }
  // The patient whose ID is "P*" counts only its own study.
  const QueryResults all =
      Run(QueryLevel::kPatient, {{tag::PatientID, ""}, {tagx::NumberOfPatientRelatedStudies, ""}});
  ASSERT_EQ(all.records.size(), kPatients.size());
  for (const auto& record : all.records) {
    const std::string id = Text(*record, tag::PatientID);
    // The comparison here is plain equality. If the count query took P* as a pattern, it would add
    // the studies of P1 to P5 to those of that patient.
    const auto n = std::count_if(kStudies.begin(), kStudies.end(),
                                 [&](const StudyRow& s) { return s.patient == id; });
    EXPECT_EQ(Text(*record, tagx::NumberOfPatientRelatedStudies), std::to_string(n)) << id;
  }
}

TEST_P(QueryEngine, ConnectionsAreTheServersKeptOnesAndGoBack) {
  // The server lends one kept connection; a second one wanted meanwhile is opened here.
  std::vector<std::unique_ptr<Database>> kept;
  kept.push_back(std::make_unique<Database>());
  ASSERT_EQ(OpenQueryDatabase(*kept.back()), 1);
  // A raw pointer is kept because ownership moves through the query and back; it identifies the
  // object later.
  const Database* lent = kept.back().get();
  int lends = 0;
  std::vector<std::unique_ptr<Database>> given_back;
  QueryUpcalls up;
  // Each request is counted, also when nothing is left to lend; a null answer makes the query
  // layer open a connection of its own.
  up.lend_kept_database = [&]() -> std::unique_ptr<Database> {
    ++lends;
    if (kept.empty()) return nullptr;
    auto db = std::move(kept.back());
    kept.pop_back();
    return db;
  };
  // Returned connections go to a separate list and are not lent again, so the queries after the
  // first find the kept list empty.
  up.give_back_database = [&](std::unique_ptr<Database> db) {
    given_back.push_back(std::move(db));
  };
  SetQueryUpcalls(up);
  const QueryResults patients = Run(QueryLevel::kPatient, {{tag::PatientID, ""}});
  EXPECT_EQ(patients.size(), kPatients.size()) << back_end_.Log();
  ASSERT_EQ(given_back.size(), 1u);
  EXPECT_EQ(given_back[0].get(), lent);
  if (!dbase()) {
    // The count fields query on a second connection while the first one's rows are read.
    tarvo::ChangeSettings([](tarvo::Settings& s) { s.EnableComputedFields = 1; });
    const QueryResults studies = Run(
        QueryLevel::kStudy, {{tag::StudyInstanceUID, ""}, {tagx::NumberOfStudyRelatedSeries, ""}});
    EXPECT_EQ(studies.size(), kStudies.size());
    // One request was for the patients, then two for the studies: the rows and the count fields
    // read beside them. All three connections come back, also the two the query layer opened
    // itself, and are still connected.
    EXPECT_EQ(lends, 3);
    ASSERT_EQ(given_back.size(), 3u);
    for (const auto& db : given_back) EXPECT_TRUE(db->Connected);
  }
  // The callbacks hold references to locals of this test, so they must be removed before it
  // returns.
  SetQueryUpcalls({});
}

TEST_P(QueryEngine, SortColumnMustBeABareName) {
  // Series 1a has three images, numbered 7 to 9. The order is checked except on dBase, where just
  // the number of records is.
  const QueryResults sorted = Run(QueryLevel::kImage, {{tag::SeriesInstanceUID, SeriesUID("1a")},
                                                       {tag::InstanceNumber, ""},
                                                       {tagx::SortColumn, "ImageNumbe"}});
  ASSERT_EQ(sorted.records.size(), 3u) << back_end_.Log();
  if (!dbase()) {
    EXPECT_EQ(Text(*sorted.records[0], tag::InstanceNumber), "7");
    EXPECT_EQ(Text(*sorted.records[2], tag::InstanceNumber), "9");
  }
  // A column name becomes part of the statement and cannot be passed as a quoted value, so a
  // semicolon, bracket, space or apostrophe in it refuses the whole query: result 0 and no
  // records.
  for (const char* bad : {"1;DROP", "x) OR (1", "Image Numb", "A'B"}) {
    int ok = 1;
    const QueryResults refused =
        Run(QueryLevel::kImage, {{tag::SOPInstanceUID, ""}, {tagx::SortColumn, bad}}, &ok);
    EXPECT_EQ(ok, 0) << bad;
    EXPECT_TRUE(refused.empty()) << bad;
  }
  EXPECT_EQ(Run(QueryLevel::kImage, {{tag::SOPInstanceUID, ""}}).size(), 17u);
}

TEST_P(QueryEngine, UnknownKeysAreIgnored) {
  // Were Manufacturer matched, the value nobody would empty the result; instead P1 is found and
  // the key is left out of its record.
  const QueryResults results =
      Run(QueryLevel::kPatient, {{tag::PatientID, "P1"}, {tag::Manufacturer, "nobody"}});
  ASSERT_EQ(results.records.size(), 1u);
  EXPECT_EQ(results.records[0]->GetVR(tag::Manufacturer), nullptr);
  // Without any listed key the level's own key still comes back.
  EXPECT_EQ(Run(QueryLevel::kPatient, {{tag::Manufacturer, "x"}}).size(), kPatients.size());
}

// Each test runs once per name. The name also becomes the suffix of the test's own name, so it has
// to consist of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllBackEnds, QueryEngine,
                         ::testing::Values("sqlite", "dbase", "postgres", "mariadb", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvo

// The PostgreSQL and MariaDB client libraries and the ODBC driver keep allocations past
// their unloading, out of this program's reach; the query layer's own code is leak-checked
// by its other tests.
extern "C" int __lsan_is_turned_off() { return 1; }
