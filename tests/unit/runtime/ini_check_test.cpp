/*
 * Feeds small ini texts to CheckIniText and compares the exact findings it returns, which carry
 * the file name and, where a line is at fault, its number. The table cases append a few lines to a
 * common start, so their expected line numbers count on from there. The last test searches the
 * program's own sources for key names and asks IsMainSectionKey about them, which ties the
 * checker's list to what the program reads.
 */
#include "runtime/ini_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace tarvo {
namespace {

// The shipped file's start, then the line under test (line 5) and, for the device cases,
// nothing else.
constexpr char kHead[] =
    "; comment\n"
    "[sscscp]\n"
    "MAGDevices = 1\n"
    "MAGDevice0 = data/\n";

// One mistake and its finding. The start ends inside [sscscp], so a tail without a section header
// of its own adds to that section.
struct Case {
  const char* what;
  const char* tail;      // appended to kHead
  const char* expected;  // the one finding, without its "*** f.ini line N: " start
  int line;
};

const Case kCases[] = {
    {"no = sign", "SqLite   1\n", "'SqLite   1' is neither a comment, a [section] nor key = value",
     5},
    {"header without ]", "[lua\nx = 1\n",
     "'[lua' is no section header: it lacks its ']', so the lines below it stay in [sscscp]", 5},
    {"number setting not a number", "SqLite = yes\n",
     "SqLite = yes is no number: write 1; until then SqLite keeps its default", 5},
    {"a word that is no yes or no", "MAGDeviceFullThreshHold = lots\n",
     "MAGDeviceFullThreshHold = lots is no number: write a whole number (1 for yes, 0 for no); "
     "until then MAGDeviceFullThreshHold keeps its default",
     5},
    {"number with a tail", "TCPIPTimeOut = 30s\n",
     "TCPIPTimeOut = 30s: the value must be a number; it is read as 30", 5},
    {"main key under [lua]", "[lua]\nPostgres = 1\n",
     "Postgres under [lua] does nothing: [lua] holds only event scripts and converters' Lua "
     "forms; move it above [lua], into [sscscp]",
     6},
    {"unknown key under [lua]", "[lua]\nstartup = print(1)\nstrtup = print(1)\n",
     "strtup under [lua] does nothing: [lua] holds only event scripts and converters' Lua forms",
     7},
    {"a key read where it is used, under [lua]", "[lua]\nziptime = 03:00\n",
     "ziptime under [lua] does nothing: [lua] holds only event scripts and converters' Lua "
     "forms; move it above [lua], into [sscscp]",
     6},
    {"main key under [webdefaults]", "[webdefaults]\nExportConverters = 1\n",
     "ExportConverters under [webdefaults] does nothing; move it into [sscscp]", 6},
    {"main key under a page section", "[mypage]\nline0 = x\nSQLServer = db\n",
     "SQLServer under [mypage] does nothing; move it into [sscscp]", 7},
    {"a key given twice", "SqLite = 1\nSQLITE = 0\n",
     "SQLITE is given again; the first value, on line 5, is the one used", 6},
    {"a '#' line", "# SqLite = 1\n", "'# SqLite = 1' is read as a setting: comments begin with ';'",
     5},
};

TEST(IniCheck, EachMistakeGivesOneLineWithItsNumber) {
  for (const Case& c : kCases) {
    const auto found = CheckIniText("f.ini", std::string(kHead) + c.tail, "sscscp");
    // Exactly one finding is demanded, so a mistake that sets off a second message fails as well.
    // ASSERT leaves the test before found[0] would be read from an empty vector.
    ASSERT_EQ(found.size(), 1u) << c.what << ": " << (found.empty() ? "" : found[0]);
    EXPECT_EQ(found[0], "*** f.ini line " + std::to_string(c.line) + ": " + c.expected) << c.what;
  }
}

// Lines that look odd but must pass: a leading blank makes a comment, a number may stand in
// quotes, DebugLevel may be empty, a value may hold a further '=', SqLite under [scripts] is left
// alone, and a second [sscscp] carries on the first.
TEST(IniCheck, ASoundFileGivesNothing) {
  const std::string text = std::string(kHead) +
                           " indented comment\n"
                           "SqLite = 1\n"
                           "TCPPort = '11112'\n"
                           "DebugLevel =\n"
                           "ExportConverter0 = forward to X\n"
                           "[lua]\n"
                           "ImportConverter0 = Data.InstitutionName = 'x'\n"
                           "RetrieveResultConverter0 = print(1)\n"
                           "nightly = print(1)\n"
                           "[webdefaults]\n"
                           "viewer = serversideviewer\n"
                           "[scripts]\n"
                           "SqLite = anything\n"
                           "[sscscp]\n"
                           "Postgres = 0\n";
  EXPECT_EQ(CheckIniText("f.ini", text, "sscscp"), std::vector<std::string>{});
}

// MAGDevices says how many folders are needed: with 2, an empty MAGDevice1 is reported at its
// line. A key that is absent has no line, so that finding names the file only. Without MAGDevices,
// MAGDevice0 is still required; with MAGDevices = 0 it is not.
TEST(IniCheck, MAGDevicesNeedTheirFolders) {
  EXPECT_EQ(
      CheckIniText("f.ini", "[sscscp]\nMAGDevices = 2\nMAGDevice0 = a/\nMAGDevice1 =\n", "sscscp"),
      std::vector<std::string>{
          "*** f.ini line 4: MAGDevice1 is empty: nothing is stored on MAG1 until it names a "
          "folder"});
  EXPECT_EQ(CheckIniText("f.ini", "[sscscp]\nTCPPort = 1\n", "sscscp"),
            std::vector<std::string>{"*** f.ini: MAGDevice0 is missing from [sscscp]: nothing is "
                                     "stored on MAG0 until it names a folder"});
  // The main section is the one StoreKeep names, compared without case.
  EXPECT_EQ(CheckIniText("f.ini", "[Main]\nMAGDevices = 0\nSqLite = x\n", "main"),
            std::vector<std::string>{"*** f.ini line 3: SqLite = x is no number: write a whole "
                                     "number (1 for yes, 0 for no); until then SqLite keeps its "
                                     "default"});
}

// The checker's key list and the program agree: every key that a source file reads from the
// main section by name is one the checker knows, so that it can say where a misplaced key
// belongs.
TEST(IniCheck, KnowsEveryMainKeyTheSourcesRead) {
  // The environment must name the source tree. Without it the test fails instead of passing with
  // nothing checked.
  const char* root = std::getenv("TARVO_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  // Group 1 is the key and group 2 the character after its closing quote: "Name" followed by '+'
  // is looked up as Name0. Names that reach these functions through a variable are not matched.
  // The raw string has a delimiter of its own because the pattern contains a parenthesis followed
  // by a quote, which would end a plain one.
  const std::regex read(
      R"re((?:GetMainIni|GetMainIniInt|DbSetting|DbSettingInt)\("(\w+)"\s*([,)+]))re");
  int seen = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(root) / "src")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (std::sregex_iterator it(text.begin(), text.end(), read), end; it != end; ++it) {
      ++seen;
      // A name followed by '+' is read with a number after it.
      const std::string key = (*it)[1].str() + ((*it)[2] == "+" ? "0" : "");
      EXPECT_TRUE(IsMainSectionKey(key)) << (*it)[1] << " read in " << entry.path().filename();
    }
  }
  // If the pattern or the folder stopped matching, the loop would check nothing and pass; this
  // lower limit makes that fail.
  EXPECT_GT(seen, 50);
}

}  // namespace
}  // namespace tarvo
