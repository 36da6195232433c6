// The macro expander: values, modifiers, and values kept out of paths and Lua code.
#include "convert/macros.h"

#include "convert/live_values.h"
#include "convert_fixture.h"

namespace tarvo::convert_test {
namespace {

using tarvo::convert::ExpandMacros;
using tarvo::convert::MacroQuoting;

// Values as an export run or a test chooses them, with a known stored file name.
class FixedValues : public tarvo::convert::LiveValues {
 public:
  FixedValues(DICOMDataObject* object, ExtendedPDU_Service* association)
      : LiveValues(object, association, nullptr, nullptr, nullptr, nullptr) {}
  // A fixed path gives the path macros known answers: %f the whole path, %p the folder
  // /data/mag0/P1, %b the name without its last extension, 1.2.3.
  std::string ObjectFile() override { return "/data/mag0/P1/1.2.3.dcm"; }
};

class MacroTest : public ConvertTest {
 protected:
  // Values and context are built anew on each call, so a test may swap object_ or change
  // association_ and the next expansion sees it.
  std::string Expand(std::string_view text, MacroQuoting quoting = MacroQuoting::kPlain) {
    FixedValues values(object_.get(), &association_);
    tarvo::convert::RunContext ctx;
    ctx.family = "Import";
    ctx.number = -1;
    ctx.index = -1;
    ctx.association = &association_;
    ctx.values = &values;
    return ExpandMacros(ctx, text, quoting);
  }
};

TEST_F(MacroTest, ValuesAndModifiers) {
  object_ = MakeObject("P123456", "mr");
  // The titles as an accepted association holds them, blank-padded.
  association_.AAssociateAC::SetCallingAETitle("MODALITY1");
  association_.AAssociateAC::SetCalledAETitle("ARCHIVE");
  struct Case {
    const char* text;
    const char* expanded;
  };
  // A range [first,last] counts from 0 and includes both ends, so [0,3] of P123456 is P123. Ends
  // outside the text are clamped: [5,99] gives 56 and [-3,1] gives P1, but [2,1] leaves the value
  // whole. Without a first number it counts from the end, so [,4] gives 3456 and a count of 0 or
  // less gives nothing.
  const Case cases[] = {
      {"%i", "P123456"},
      {"%I", "P123456"},
      {"%i[0,3]", "P123"},
      {"%i[,4]", "3456"},
      {"%i[2,1]", "P123456"},
      {"%i[5,99]", "56"},
      {"%i[7,9]", ""},
      {"%i[,0]", ""},
      {"%i[,-2]", ""},
      {"%i[,40]", "P123456"},
      {"%i[-3,1]", "P1"},
      {"%m^", "MR"},
      {"%v0010,0010~", "doe^john"},
      {"%vPatientName", "DOE^JOHN"},
      {"%h|", "|"},
      {"100%%", "100%"},
      {"%[x]", "[x]"},
      {"a%nb%tc", "a\nb\tc"},
      {"end%", "end"},
      {"%o", "1.2.3.4.5"},
      {"%v0010,0030.", "."},
      {"\"a\"\"b\"", "\"ab\""},
      {"%f", "/data/mag0/P1/1.2.3.dcm"},
      {"%p/x", "/data/mag0/P1/x"},
      {"pre.fix %b.jpg", "pre.fix 1.2.3.jpg"},
      {"%u>%c<", "MODALITY1>ARCHIVE<"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.text), c.expanded) << c.text;
}

TEST_F(MacroTest, SlotsAndLookupFiles) {
  association_.ScriptVarY = std::string("5  ");
  EXPECT_EQ(Expand("[%x][%y][%z]"), "[][5][]");
  object_ = MakeObject("P1", "ct");
  dir_.Write("aliasfileqX.txt", "MR\tMRX\nCT\tCTX\r\n");
  // The file is looked for in the working folder.
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  // The object holds ct and the file CT, so the key matches whatever its case. The CRLF at the end
  // of the line must not reach the result.
  EXPECT_EQ(Expand("%qX0008,0060"), "CTX");
  EXPECT_EQ(Expand("%qY0008,0060"), "ct");  // no such file: the value stays
  std::filesystem::current_path(here);
  // A database level without its key runs no query and gives nothing.
  object_->DeleteVR(0x0010, 0x0020);
  EXPECT_EQ(Expand("[%qP0010,0010]"), "[]");
}

TEST_F(MacroTest, ValuesInPathsAddNoFolderLevels) {
  struct Case {
    const char* patient;
    const char* expanded;
  };
  // Each slash or backslash in a value becomes an underscore, and a value that is just two dots
  // becomes a single one. Slashes written in the text stay, and so do semicolons and blanks in
  // values.
  const Case cases[] = {
      {"../../etc", "/out/.._.._etc.txt"},
      {"..", "/out/_.txt"},
      {"a\\b/c", "/out/a_b_c.txt"},
      {"P;touch X", "/out/P;touch X.txt"},
  };
  for (const Case& c : cases) {
    object_ = MakeObject(c.patient, "MR");
    EXPECT_EQ(Expand("/out/%i.txt", MacroQuoting::kPath), c.expanded) << c.patient;
  }
  // The stored file's own name keeps its folders.
  EXPECT_EQ(Expand("%p/%b.v2", MacroQuoting::kPath), "/data/mag0/P1/1.2.3.v2");
}

TEST_F(MacroTest, ValuesInLuaStayStrings) {
  object_ = MakeObject("x')os.exit()--", "MR");
  struct Case {
    const char* chunk;
    const char* expanded;
  };
  // The form depends on where the macro stands. Inside quotes, characters such as ' and ( become
  // decimal escapes, \039 and \040. In bare code the value brings its own quotes. In a long
  // string, the string is closed, the quoted value joined on, and the string opened again.
  const Case cases[] = {
      {"print('%i')", "print('x\\039\\041os.exit\\040\\041--')"},
      {"print(\"%i\")", "print(\"x\\039\\041os.exit\\040\\041--\")"},
      {"id = %i", "id = \"x\\039\\041os.exit\\040\\041--\""},
      {"print([[%i]])", "print([[]]..\"x\\039\\041os.exit\\040\\041--\"..[[]])"},
      {"x = 1 -- %i", "x = 1 -- x')os.exit()--"},
      {"print('%%d', '%m')", "print('%d', 'MR')"},
  };
  for (const Case& c : cases) EXPECT_EQ(Expand(c.chunk, MacroQuoting::kLua), c.expanded) << c.chunk;
  object_ = MakeObject("a\nos.exit()", "MR");
  // The line break in the value becomes a blank; otherwise os.exit() would start a line of its
  // own, outside the comment, and run.
  EXPECT_EQ(Expand("x = 1 -- %i\ny = 2", MacroQuoting::kLua), "x = 1 -- a os.exit()\ny = 2");
  // Brackets in a comment neither open a long comment nor nest in one.
  object_ = MakeObject("[[x]]", "MR");
  EXPECT_EQ(Expand("--%i\ny = 2", MacroQuoting::kLua), "--  x  \ny = 2");
  EXPECT_EQ(Expand("--[[ %i ]] y = 2", MacroQuoting::kLua), "--[[   x   ]] y = 2");
}

TEST_F(MacroTest, WordsKeepTheirValuesWhole) {
  object_ = MakeObject("P 1;$(touch X)", "MR");
  FixedValues values(object_.get(), &association_);
  tarvo::convert::RunContext ctx;
  ctx.values = &values;
  // Only blanks in the written text part the words; those in the patient ID, and its semicolon,
  // stay inside one word.
  const auto words = tarvo::convert::ExpandWords(ctx, "prog \"two words\" --id=%i %m");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[1], "two words");
  EXPECT_EQ(words[2], "--id=P 1;$(touch X)");
  EXPECT_EQ(words[3], "MR");
}

}  // namespace
}  // namespace tarvo::convert_test
