// The worklist engine on every back end: sequence keys match and come back
// rebuilt with one item.
#include <gtest/gtest.h>

#include "query/db_query.h"
#include "query/query_fixture.h"
#include "query/worklist_query.h"

namespace tarvo {
namespace {

using query_test::MakeObject;
using query_test::Text;

// Fills a worklist table with three rows and queries it through QueryOnModalityWorkList, once for
// each back end. The table is flat, while step keys such as Modality travel inside a sequence
// item, so the tests check both directions: keys in the item restrict the rows, and the answers
// carry the values back in an item. They tell apart an identifier without the sequence and
// sequences with no item, one item and two.
constexpr Tag kStep = tag::ScheduledProcedureStepSequence;

struct Row {
  std::string accession, patient, name, modality, date;
};
// The rows are chosen so that each key matters: two share the modality MR but lie in different
// months, one name holds a quote, and one accession number holds an underscore, which is a
// wildcard in LIKE. The escape \xdc is a single Latin-1 byte; it ends there because L is not a
// hexadecimal digit.
const std::vector<Row> kRows = {
    {"ACC1", "P1", "O'BRIEN^PAT", "MR", "20240101"},
    {"ACC2", "P2", "SMITH^JOHN", "CT", "20240102"},
    {"ACC_3", "P3", "M\xdcLLER^HANS", "MR", "20240201"},
};

std::unique_ptr<DICOMDataObject> Item(const std::vector<query_test::Value>& values) {
  return MakeObject(values);
}

// An identifier with the given top-level keys and a step sequence of `items`.
std::unique_ptr<DICOMDataObject> Identifier(const std::vector<query_test::Value>& keys,
                                            std::vector<std::unique_ptr<DICOMDataObject>> items,
                                            bool with_sequence = true) {
  // An empty `items` still pushes a sequence, one with no item; only `with_sequence` false leaves
  // the element out. The engine treats the two differently.
  auto identifier = MakeObject(keys);
  if (with_sequence) {
    auto sequence = std::make_unique<VR>(kStep.group, kStep.element, 0, false);
    sequence->TypeCode = vrtype::SQ;
    for (auto& item : items) sequence->AddItem(std::move(item));
    identifier->Push(std::move(sequence));
  }
  return identifier;
}

class WorkList : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(query_test::LoadShippedLayout());
    ASSERT_TRUE(back_end_.SetUp(GetParam())) << back_end_.failure;
    // This setting is what the test of SpecificCharacterSet expects back as ISO_IR 100.
    tarvo::ChangeSettings([](tarvo::Settings& s) { s.WorkListReturnsISO_IR = 100; });
    Database db;
    ASSERT_EQ(OpenQueryDatabase(db), 1) << back_end_.Log();
    // Success is 0 here, but 1 for opening the database and for inserting a row.
    ASSERT_EQ(InitializeTables(kSchemaWithIndexes, db), 0);
    ASSERT_EQ(OpenQueryDatabase(db), 1);
    // Modality and start date are inserted as top-level values, without a sequence; the nesting
    // exists only in queries and answers.
    for (const Row& r : kRows)
      ASSERT_EQ(MakeInsertValues(db, WorkListLayout, tarvo::CurrentSettings()->WorkListTableName,
                                 *MakeObject({{tag::AccessionNumber, r.accession},
                                              {tag::PatientID, r.patient},
                                              {tag::PatientName, r.name},
                                              {tag::Modality, r.modality},
                                              {tag::ScheduledProcedureStepStartDate, r.date}})),
                1)
          << back_end_.Log();
  }
  void TearDown() override { back_end_.TearDown(); }

  // Takes the identifier over because the query uses it up: it has to be empty afterwards, so each
  // query needs a new one.
  QueryResults Run(std::unique_ptr<DICOMDataObject> identifier) {
    QueryResults results;
    EXPECT_EQ(QueryOnModalityWorkList(*identifier, results), 1) << back_end_.Log();
    EXPECT_TRUE(identifier->empty());
    return results;
  }

  query_test::BackEnd back_end_;
};

// Gives null unless the sequence is there with exactly one item, so a non-null result also proves
// the item count. The item still belongs to the record, which must outlive the pointer.
const DICOMDataObject* StepItem(const DICOMDataObject& record) {
  const VR* sequence = record.GetVR(kStep);
  if (!sequence || !sequence->SQObjectArray || sequence->SQObjectArray->Count != 1) return nullptr;
  return sequence->SQObjectArray->Get(0);
}

TEST_P(WorkList, SequenceKeysMatchAndComeBackInOneItem) {
  std::vector<std::unique_ptr<DICOMDataObject>> items;
  // MR leaves ACC1 and ACC_3, and the January range then drops ACC_3 with its date 20240201, so
  // one record remains.
  items.push_back(
      Item({{tag::Modality, "MR"}, {tag::ScheduledProcedureStepStartDate, "20240101-20240131"}}));
  QueryResults results =
      Run(Identifier({{tag::AccessionNumber, ""}, {tag::PatientName, ""}}, std::move(items)));
  ASSERT_EQ(results.records.size(), 1u);
  const DICOMDataObject& record = *results.records[0];
  EXPECT_EQ(Text(record, tag::AccessionNumber), "ACC1");
  EXPECT_EQ(Text(record, tag::PatientName), "O'BRIEN^PAT");
  const DICOMDataObject* item = StepItem(record);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Text(*item, tag::Modality), "MR");
  EXPECT_EQ(Text(*item, tag::ScheduledProcedureStepStartDate), "20240101");
  EXPECT_EQ(Text(record, tag::SpecificCharacterSet), "ISO_IR 100");
  // Neither this sequence nor the next was asked for; the answer has to contain them all the same.
  EXPECT_NE(record.GetVR(tag::ReferencedStudySequence), nullptr);
  EXPECT_NE(record.GetVR(Tag{0x0008, 0x1120}), nullptr);
}

TEST_P(WorkList, TopLevelKeysNamesAndEmptyItems) {
  std::vector<std::unique_ptr<DICOMDataObject>> items;
  // An empty key in the item restricts nothing but asks for the value: SMITH* alone selects the
  // row, and its CT comes back in the item.
  items.push_back(Item({{tag::Modality, ""}}));
  QueryResults results =
      Run(Identifier({{tag::PatientName, "SMITH*"}, {tag::AccessionNumber, ""}}, std::move(items)));
  ASSERT_EQ(results.records.size(), 1u);
  ASSERT_NE(StepItem(*results.records[0]), nullptr);
  EXPECT_EQ(Text(*StepItem(*results.records[0]), tag::Modality), "CT");

  results = Run(Identifier({{tag::AccessionNumber, "ACC_3"}, {tag::PatientName, ""}}, {}, false));
  ASSERT_EQ(results.records.size(), 1u);
  // The byte outside ASCII has to survive the way into each back end and out again.
  EXPECT_EQ(Text(*results.records[0], tag::PatientName), "M\xdcLLER^HANS");
  EXPECT_EQ(results.records[0]->GetVR(kStep), nullptr);

  // The quotes must stay part of the name. If they ended the SQL text, the OR would hold for every
  // row and the result would not be empty.
  results = Run(Identifier({{tag::PatientName, "x' OR '1'='1"}}, {}, false));
  EXPECT_TRUE(results.empty());
}

TEST_P(WorkList, SequenceWithTwoItemsIsIgnoredAndOneWithoutAsksForAll) {
  std::vector<std::unique_ptr<DICOMDataObject>> two;
  two.push_back(Item({{tag::Modality, "MR"}}));
  two.push_back(Item({{tag::Modality, "CT"}}));
  QueryResults results = Run(Identifier({{tag::AccessionNumber, ""}}, std::move(two)));
  // Neither MR nor CT restricts the answer, so all three rows come back, and without a step
  // sequence.
  EXPECT_EQ(results.records.size(), kRows.size());
  for (const auto& r : results.records) EXPECT_EQ(r->GetVR(kStep), nullptr);

  results = Run(Identifier({{tag::AccessionNumber, "ACC2"}}, {}));
  ASSERT_EQ(results.records.size(), 1u);
  const DICOMDataObject* item = StepItem(*results.records[0]);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(Text(*item, tag::Modality), "CT");
  EXPECT_EQ(Text(*item, tag::ScheduledProcedureStepStartDate), "20240102");
  // No step ID was inserted or asked for by name, yet the element is present, because a sequence
  // without items asks for the whole step.
  EXPECT_NE(item->GetVR(tag::ScheduledProcedureStepID), nullptr);
}

// The back end's name becomes the end of the test's name, where GoogleTest accepts only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(AllBackEnds, WorkList,
                         ::testing::Values("sqlite", "dbase", "postgres", "mariadb", "odbc"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvo

// The PostgreSQL and MariaDB client libraries and the ODBC driver keep allocations past
// their unloading, out of this program's reach; the query layer's own code is leak-checked
// by its other tests.
extern "C" int __lsan_is_turned_off() { return 1; }
