/*
 * Checks how the server reads its start: which configuration file and base folder a command line
 * selects, what query text a web request carries, and which Lua script name follows from the
 * program name. The location cases share a fixture that builds a small folder tree on disk,
 * because a missing folder and a plain file must give different errors. The remaining cases pass
 * plain strings and leave the disk alone.
 */
#include "server/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvo {
namespace {

class ConfigLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own working folder: cases run at the same time in other processes.
    root_ = std::filesystem::current_path() / "tarvo_paths";
    std::filesystem::create_directories(root_ / "srv");
    std::ofstream(root_ / "plain.txt") << "x";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string Root() const { return root_.string(); }

  std::filesystem::path root_;
};

TEST_F(ConfigLocationTest, FolderOptionWithOrWithoutTrailingSeparator) {
  // Four spellings of one folder: no separator, a slash, the /W form and backslashes. Each must
  // give a base folder with exactly one trailing slash, since the file name is appended to it
  // directly.
  for (const std::string& option :
       std::vector<std::string>{"-w" + Root() + "/srv", "-w" + Root() + "/srv/",
                                "/W" + Root() + "/srv", "-w" + Root() + "\\srv\\"}) {
    const auto where = ChooseConfigLocation({"/opt/tarvo/tarvo", option});
    EXPECT_EQ(where.error, "") << option;
    EXPECT_EQ(where.base_dir, Root() + "/srv/") << option;
    EXPECT_EQ(where.config_file, Root() + "/srv/dicom.ini") << option;
  }
}

TEST_F(ConfigLocationTest, IniOptionNamesTheFileAndABareNameWins) {
  // The ending is matched whatever its case, and SetUp creates no test.INI, so the name is taken
  // without the file being there.
  auto where = ChooseConfigLocation({"/opt/tarvo/tarvo", "-w" + Root() + "/srv/test.INI"});
  EXPECT_EQ(where.config_file, Root() + "/srv/test.INI");
  EXPECT_EQ(where.base_dir, Root() + "/srv/");
  // A bare name is not replaced by the program folder's dicom.ini.
  where = ChooseConfigLocation({"/opt/tarvo/tarvo", "-wother.ini"});
  EXPECT_EQ(where.config_file, "other.ini");
  EXPECT_EQ(where.base_dir, "");
}

TEST_F(ConfigLocationTest, WithoutOptionTheProgramFolderOrTheCurrentFolder) {
  auto where = ChooseConfigLocation({"/opt/tarvo/tarvo", "-v"});
  EXPECT_EQ(where.base_dir, "/opt/tarvo/");
  EXPECT_EQ(where.config_file, "/opt/tarvo/dicom.ini");
  where = ChooseConfigLocation({"tarvo"});
  EXPECT_EQ(where.base_dir, "");
  // A program name without a folder leaves base_dir empty, yet the file gets an explicit "./".
  EXPECT_EQ(where.config_file, "./dicom.ini");
}

TEST_F(ConfigLocationTest, MissingFolderAndFileAreErrors) {
  EXPECT_EQ(ChooseConfigLocation({"tarvo", "-w" + Root() + "/none"}).error,
            "Directory " + Root() + "/none does not exist.\n");
  EXPECT_EQ(ChooseConfigLocation({"tarvo", "-w" + Root() + "/plain.txt"}).error,
            Root() + "/plain.txt is not a directory.\n");
}

TEST_F(ConfigLocationTest, OperandsOfNuAndEAreNotOptions) {
  // "/work" after -nu would otherwise read as "-w" with the folder "ork".
  auto where = ChooseConfigLocation({"/opt/t/tarvo", "-nu", "/work/in", "/work/out"});
  EXPECT_EQ(where.error, "");
  EXPECT_EQ(where.base_dir, "/opt/t/");
  where = ChooseConfigLocation({"/opt/t/tarvo", "-epw", "db", "/wuser", "pass"});
  EXPECT_EQ(where.error, "");
  EXPECT_EQ(where.base_dir, "/opt/t/");
}

TEST(WebRequestQueryTest, Cases) {
  struct Case {
    std::vector<std::string> args;
    const char* content_length;
    const char* query;
    const char* gateway;
    // nullopt means the call is no web request; an empty string means it is one without a query. A
    // content length of "12" gives the second, an empty content length the first.
    std::optional<std::string> expected;
  } cases[] = {
      {{"tarvo", "-ymode=top"}, nullptr, nullptr, nullptr, "mode=top"},
      {{"tarvo", "-y"}, nullptr, nullptr, nullptr, ""},
      {{"tarvo"}, "", nullptr, nullptr, std::nullopt},
      {{"tarvo"}, "12", nullptr, nullptr, ""},
      {{"tarvo"}, nullptr, "mode=x", nullptr, "mode=x"},
      {{"tarvo", "-v"}, nullptr, "mode=x", nullptr, std::nullopt},
      // A web server passes "?-i" as the argument "-i": it must not run as a utility.
      {{"tarvo", "-i"}, nullptr, "-i", "CGI/1.1", "-i"},
      {{"tarvo", "--dolua:x"}, nullptr, "--dolua:x", "CGI/1.1", "--dolua:x"},
      {{"tarvo", "-v"}, nullptr, nullptr, "CGI/1.1", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(WebRequestQuery(c.args, c.content_length, c.query, c.gateway), c.expected)
        << c.args.back();
  // A query of 3000 characters is cut to 2047, not refused.
  EXPECT_EQ(WebRequestQuery({"t"}, nullptr, std::string(3000, 'q').c_str(), nullptr)->size(),
            2047u);
}

TEST(StartupLuaNameTest, Names) {
  EXPECT_EQ(StartupLuaName("/opt/pacs/tarvo"), "tarvo.lua");
  // The script name ends at the first dot, so "my.prog.exe" gives "my.lua", not "my.prog.lua".
  EXPECT_EQ(StartupLuaName("my.prog.exe"), "my.lua");
  EXPECT_EQ(StartupLuaName("C:\\pacs\\tarvo.exe"), "tarvo.lua");
  // A dot in a folder name does not start an extension.
  EXPECT_EQ(ProgramExtension("/a.b/tarvo"), "");
  EXPECT_EQ(ProgramExtension("/a/tarvo.cgi"), ".cgi");
}

}  // namespace
}  // namespace tarvo
