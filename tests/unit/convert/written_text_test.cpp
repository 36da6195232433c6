// What a statement runs comes from the converter's own text: a keyword, an option or a name
// that only a value supplies runs nothing and says so in one "***" line, while values still
// fill the operands they stand in.
#include <filesystem>

#include "codec/recompress.h"
#include "convert/delayed_jobs.h"
#include "convert/export_converter.h"
#include "convert_fixture.h"
#include "dicomlib/data/file.h"
#include "uidmods/export.h"

namespace tarvo::convert_test {
namespace {

namespace fs = std::filesystem;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class WrittenTextTest : public ConvertTest {
 protected:
  std::string Canary() const { return dir_.folder() + "canary"; }
  // The object's StudyDescription holds `value`.
  void Describe(const std::string& value) { object_->SetStringVR(0x0008, 0x1030, value); }
};

TEST_F(WrittenTextTest, AStatementMadeByAValueRunsNothing) {
  const std::string touch = "system touch " + Canary();
  dir_.Write("lines.txt", touch + "\n");
  Configure("", "[scripts]\nnamed = " + touch + "\n");
  struct Case {
    std::string statement, value;
  };
  const Case cases[] = {
      {"%v0008,1030", touch},                                     // a keyword from a value
      {"%v0008,1030", "forward to 127.0.0.1:9 script " + touch},  // options with it
      {"%v0008,1030", "named"},                                   // a [scripts] entry
      {"%v0008,1030", dir_.File("lines.txt")},                    // a converter file
      {"call %v0008,1030", "named"},
      {"call %v0008,1030", dir_.File("lines.txt")},
      {"call " + dir_.folder() + "%v0008,1030", "lines.txt"},
      {"%v0008,1030(x)", "lines.txt"},              // a file named by a value, with an argument
      {"nop ok; {%v0008,1030", touch},              // after a brace too
      {"system %v0008,1030 " + Canary(), "touch"},  // a program named by a value
      {"process with %v0008,1030", "touch"},
      {"process study by %v0008,1030 " + Canary(), "touch"},
  };
  convert::QueueCalls queues;
  queues.DelayedJob = &convert::QueueDelayedJobStatement;
  convert::SetQueueCalls(queues);
  for (const Case& c : cases) {
    object_ = MakeObject("P1", "MR");
    Describe(c.value);
    const std::size_t before = Count(Console(), "statement made by a macro value not run");
    EXPECT_EQ(Run(c.statement), 1) << c.statement;
    EXPECT_FALSE(fs::exists(Canary())) << c.statement << " / " << c.value;
    EXPECT_EQ(Count(Console(), "statement made by a macro value not run"), before + 1)
        << c.statement;
  }
  convert::SetQueueCalls({});
  EXPECT_EQ(Console().find("queued process"), std::string::npos);
  // Written out, the same names run.
  Run("call named");
  EXPECT_TRUE(fs::exists(Canary()));
  fs::remove(Canary());
  Run("lines.txt");
  EXPECT_TRUE(fs::exists(Canary()));
}

// "s0" to "s9" run the operator's compression converters: such a code is taken only as written.
TEST_F(WrittenTextTest, ACompressionCodeThatRunsAConverterComesOnlyFromTheText) {
  struct Runs : codec::CompressionConverters {
    int Execute(int number, std::unique_ptr<DICOMDataObject>&, ExtendedPDU_Service*) override {
      numbers.push_back(number);
      return 0;
    }
    std::vector<int> numbers;
  };
  auto runs = std::make_shared<Runs>();
  codec::SetCompressionConverters(runs);
  convert::QueueCalls queues;
  queues.DelayedJob = &convert::QueueDelayedJobStatement;
  convert::SetQueueCalls(queues);
  const char* refused = "statement made by a macro value not run";
  for (const char* statement : {"compression %v0008,1030", "compression s%v0008,1030",
                                "forward compressed as %v0008,1030 to 127.0.0.1:9",
                                "forward study compressed as %v0008,1030 to PEER"}) {
    object_ = MakeObject("P1", "MR");
    Describe(std::string(statement).find("s%v") != std::string::npos ? "3" : "S3");
    const std::size_t before = Count(Console(), refused);
    EXPECT_EQ(Run(statement), 1) << statement;
    EXPECT_EQ(Count(Console(), refused), before + 1) << statement;
  }
  EXPECT_EQ(Console().find("queued"), std::string::npos) << Console();
  EXPECT_TRUE(runs->numbers.empty());
  // Written out, the code runs its converter; a value may still choose any other code.
  Describe("un");
  Run("compression s3; compression %v0008,1030");
  EXPECT_EQ(runs->numbers, std::vector<int>{1403});
  EXPECT_EQ(Count(Console(), refused), 4u) << Console();
  convert::SetQueueCalls({});
  codec::SetCompressionConverters(nullptr);
}

TEST_F(WrittenTextTest, AValueFillsItsOperandAndAddsNoOption) {
  // The destination is the whole value: no script, no org, no second word.
  Describe("127.0.0.1:9 script system touch " + Canary() + " org EVIL");
  Run("forward to %v0008,1030");
  EXPECT_FALSE(fs::exists(Canary()));
  EXPECT_NE(Console().find("forwarded object to 127.0.0.1:9 script system touch"),
            std::string::npos)
      << Console();

  // Each option word of a delayed job is expanded alone.
  const convert::OperandExpander hostile = [](std::string_view word) {
    if (word == "%V0008,0020") return std::string("20040119 script system touch FILE");
    if (word == "%v0008,1030") return std::string("PEER sop 1.2.3 study 9.9");
    return std::string(word);
  };
  const auto parse = convert::ParseDelayedJob(
      "forward study to %v0008,1030 after 2 date %V0008,0020 script set 0008,0080 to \"%i\"", "", 0,
      hostile);
  EXPECT_EQ(parse.job.ae, "PEER sop 1.2.3 study 9.9");
  EXPECT_EQ(parse.job.date, "20040119 script system touch FILE");
  EXPECT_EQ(parse.job.delay, 2);
  EXPECT_EQ(parse.job.sop, "");
  EXPECT_EQ(parse.job.study, "");
  EXPECT_EQ(parse.job.script, "set 0008,0080 to \"%i\"");  // its own runs expand it
  EXPECT_EQ(parse.selection, "selection");
}

TEST_F(WrittenTextTest, ASubmit2CommandKeepsValuesInTheirWordsAndPercentSForTheExport) {
  const convert::OperandExpander name = [](std::string_view piece) {
    return piece == "/out/got_%V0010,0010" ? std::string("/out/got_X;touch FILE;Y%s 50%")
                                           : std::string(piece);
  };
  const std::string command = convert::Submit2Command("cp  %s /out/got_%V0010,0010 %s", name);
  const std::vector<std::string> words = convert::CommandWords(command);
  ASSERT_EQ(words.size(), 4u) << command;
  EXPECT_EQ(ProgramArgumentsOf(words, "/tmp/a.zip", "T"),
            (std::vector<std::string>{"cp", "/tmp/a.zip", "/out/got_X;touch FILE;Y%s 50%", "T"}));
}

TEST_F(WrittenTextTest, AnExportStatementMadeByAValueRunsNothing) {
  std::string file = dir_.File("object.dcm");
  for (const std::string& value : {"touch " + Canary(), "system touch " + Canary(),
                                   "forward to 127.0.0.1:9 script system touch " + Canary()}) {
    Describe(value);
    ASSERT_TRUE(SaveDICOMFile(file, object_.get()));
    convert::ExportEntryFields fields;
    fields.file = file;
    fields.text = "%v0008,1030";
    auto channels = std::make_unique<convert::ExportChannels>();
    EXPECT_EQ(convert::ExecuteExportConverter(fields, *channels), 0) << value;
    EXPECT_FALSE(fs::exists(Canary())) << value;
  }
  EXPECT_EQ(Count(Console(), "statement made by a macro value not run"), 3u) << Console();
  // A program written out still starts, with a value as its argument.
  Describe(Canary());
  ASSERT_TRUE(SaveDICOMFile(file, object_.get()));
  convert::ExportEntryFields fields;
  fields.file = file;
  fields.text = "system touch %v0008,1030";
  auto channels = std::make_unique<convert::ExportChannels>();
  (void)convert::ExecuteExportConverter(fields, *channels);
  EXPECT_TRUE(fs::exists(Canary()));
}

}  // namespace
}  // namespace tarvo::convert_test

namespace tarvo::convert_test {
namespace {

TEST_F(ConvertTest, AnExportDeletePatientIsAWholeWord) {
  convert::QueueCalls queues;
  queues.DelayedJob = &convert::QueueDelayedJobStatement;
  convert::SetQueueCalls(queues);
  std::string file = dir_.File("object.dcm");
  ASSERT_TRUE(SaveDICOMFile(file, object_.get()));
  const auto run = [&](const char* text) {
    convert::ExportEntryFields fields;
    fields.file = file;
    fields.patient = "P1";
    fields.text = text;
    auto channels = std::make_unique<convert::ExportChannels>();
    (void)convert::ExecuteExportConverter(fields, *channels);
    return Console().find("queued delete pati") != std::string::npos;
  };
  EXPECT_FALSE(run("delete patientX")) << Console();
  EXPECT_TRUE(run("delete patient")) << Console();
  convert::SetQueueCalls({});
}

}  // namespace
}  // namespace tarvo::convert_test
