/*
 * Checks how layout text is cut into tokens and loaded into the global column tables, such as
 * PatientLayout. A loading test installs its settings first, then loads the shipped file or a
 * small text from the temp directory and reads the tables directly. Settings and tables are shared
 * by the whole process and not restored afterwards, so such a test begins with UseSettings. A load
 * answers 1 on success and 0 when the old tables stay; a faulty row ends the process.
 */
#include "database/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "database/environment.h"

namespace tarvo {

namespace {

// The stream is a temporary that closes at the end of its statement, so the file is complete
// before the caller loads it. Files needed together must have different names, because a repeated
// name overwrites the earlier text.
std::filesystem::path WriteTemp(const std::string& name, const std::string& text) {
  const auto path =
      std::filesystem::temp_directory_path() /
      ("tarvo_layout_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + name);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The lambda owns a copy of the map, as it is called after this function has returned. A key
// outside the map yields the caller's fallback.
void UseSettings(std::map<std::string, std::string> values) {
  DatabaseEnvironment environment;
  environment.setting = [values](std::string_view key, std::string_view fallback) {
    const auto found = values.find(std::string(key));
    return found == values.end() ? std::string(fallback) : found->second;
  };
  SetDatabaseEnvironment(environment);
}

// DT_UINT16 must come out as the single code 18, although it starts with DT_UI (21). abcDT_STR has
// no blank inside and still splits into a word (0) and a keyword (14). Code -2 closes the list.
TEST(LayoutTest, TokenizerKeepsLongestKeywordAndSplitsWords) {
  const auto tokens = TokenizeKFactorText("{0x10,\"Pat\"DT_UINT16 DT_UI abcDT_STR}");
  std::vector<int> codes;
  for (const auto& token : tokens) codes.push_back(token.code);
  EXPECT_EQ(codes, (std::vector<int>{8, 0, 10, 11, 0, 11, 18, 21, 0, 14, 9, -2}));
  EXPECT_EQ(tokens[1].text, "0x10");
  EXPECT_EQ(tokens[4].text, "Pat");
  EXPECT_EQ(tokens[8].text, "abc");
}

TEST(LayoutTest, ShippedLayoutFileLoadsWithTheRequiredColumns) {
  UseSettings({});
  const char* source = std::getenv("TARVO_SOURCE_DIR");
  // Must be fatal: building a std::string from a null pointer is undefined.
  ASSERT_NE(source, nullptr);
  ASSERT_EQ(LoadKFactorFile(std::string(source) + "/config/dicom.sql"), 1);
  auto names = [](const DBENTRY* layout) {
    std::vector<std::string> out;
    for (int i = 0; i < LayoutSize(layout); ++i) out.push_back(layout[i].Column);
    return out;
  };
  const auto patient = names(PatientLayout);
  EXPECT_EQ(patient,
            (std::vector<std::string>{"PatientID", "PatientNam", "PatientBir", "PatientSex"}));
  EXPECT_EQ(names(StudyLayout).front(), "StudyInsta");
  EXPECT_EQ(names(StudyLayout).back(), "PatientID");
  EXPECT_EQ(names(SeriesLayout).back(), "StudyInsta");
  EXPECT_EQ(names(ImageLayout).back(), "SeriesInst");
  EXPECT_EQ(names(ImageLayout)[LayoutSize(ImageLayout) - 2], "ImagePat");
  EXPECT_EQ(names(SeriesLayout)[LayoutSize(SeriesLayout) - 2], "SeriesPat");
  EXPECT_EQ(WorkListLayout[0].Column, "AccessionN");
  EXPECT_EQ(StudyLayout[3].DICOMType, DT_MSTR);
  EXPECT_EQ(StudyLayout[3].Group, 0x0008);
  EXPECT_EQ(StudyLayout[3].Element, 0x0061);
  // Rules that the dBase engine and the SQL servers rely on.
  for (const DBENTRY* layout :
       {PatientLayout, StudyLayout, SeriesLayout, ImageLayout, WorkListLayout}) {
    const auto columns = names(layout);
    for (int i = 0; i < LayoutSize(layout); ++i) {
      const DBENTRY& e = layout[i];
      EXPECT_NE(e.Element, 0);
      EXPECT_LE(e.Length, 255);
      // Sequence markers skip the name and type rules below, but still need a nonzero element and
      // a length of at most 255.
      if (e.DICOMType == DT_STARTSEQUENCE || e.DICOMType == DT_ENDSEQUENCE) continue;
      EXPECT_LE(e.Column.size(), 10u) << e.Column;
      for (const auto& other : columns)
        if (other != e.Column && other != "---") {
          // Within one layout no column name may occur inside another, ignoring case: a column
          // "Patient" would fail beside "PatientID". Equal names and "---" are exempt.
          auto lower = [](std::string s) {
            for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            return s;
          };
          EXPECT_EQ(lower(other).find(lower(e.Column)), std::string::npos)
              << e.Column << " in " << other;
        }
      if (e.Group == 0x0020 && (e.Element == 0x000d || e.Element == 0x000e)) {
        EXPECT_EQ(e.DICOMType, DT_UI);
      }
      if (e.SQLType == kSqlTypeDate) {
        EXPECT_EQ(e.Length, 8);
      }
    }
  }
}

TEST(LayoutTest, NumbersLimitsAndWorklistField) {
  // With these limits StudyInstanceUID is cut to its first 10 characters, StudyInsta, and length
  // 64 drops to 32, while 16 stays. The text also mixes bases: 0x0010 reads as 16, a bare 10 as
  // ten.
  UseSettings({{"TruncateFieldNames", "10"}, {"MaxFieldLength", "32"}});
  const auto path =
      WriteTemp("a.sql",
                "/* c */ *Patient* { { 0x0010, 10, \"StudyInstanceUID\", 64, SQL_C_CHAR, DT_UI },\n"
                "{ 0X7fe0,0x0010,\"B\",16,SQL_C_DATE,DT_UINT16 }, }\n"
                "*WorkList* { { 8, 0x50, \"AccessionN\", 16, SQL_C_CHAR, DT_STR, \"OBR.3\" } }\n"
                "*Image* { }");
  ASSERT_EQ(LoadKFactorFile(path.string()), 1);
  ASSERT_EQ(LayoutSize(PatientLayout), 2);
  EXPECT_EQ(PatientLayout[0].Group, 16);
  EXPECT_EQ(PatientLayout[0].Element, 10);
  EXPECT_EQ(PatientLayout[0].Column, "StudyInsta");
  EXPECT_EQ(PatientLayout[0].Length, 32);
  EXPECT_EQ(PatientLayout[0].DICOMType, DT_UI);
  EXPECT_EQ(PatientLayout[1].Group, 0x7fe0);
  EXPECT_EQ(PatientLayout[1].Length, 16);
  EXPECT_EQ(PatientLayout[1].SQLType, kSqlTypeDate);
  EXPECT_EQ(PatientLayout[1].DICOMType, DT_UINT16);
  EXPECT_EQ(WorkListLayout[0].HL7, "OBR.3");
  EXPECT_EQ(LayoutSize(ImageLayout), 0);
  // The text has no *Study* section, which gives an empty table just as the empty braces of
  // *Image* do.
  EXPECT_EQ(LayoutSize(StudyLayout), 0);
  std::filesystem::remove(path);
}

TEST(LayoutTest, StrayTokenKeepsThePreviousLayouts) {
  UseSettings({});
  const auto good = WriteTemp("g.sql", "*Study* { { 1, 2, \"A\", 3, SQL_C_CHAR, DT_STR } }");
  ASSERT_EQ(LoadKFactorFile(good.string()), 1);
  // Block comments are accepted in layout text, but a // line is a stray token that makes the load
  // answer 0. The empty *Study* after it must not replace the row loaded from the good file.
  const auto bad = WriteTemp("b.sql", "// comment\n*Study* { }");
  EXPECT_EQ(LoadKFactorFile(bad.string()), 0);
  EXPECT_EQ(LoadKFactorFile("/nonexistent/dicom.sql"), 0);
  ASSERT_EQ(LayoutSize(StudyLayout), 1);
  EXPECT_EQ(StudyLayout[0].Column, "A");
  std::filesystem::remove(good);
  std::filesystem::remove(bad);
}

TEST(LayoutDeathTest, RowErrorsEndTheProgram) {
  UseSettings({});
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"*Patient* { { 1, 2, \"A\", 3, SQL_C_CHAR, DT_STR, \"X\" } }", "Expected \\{ Group"},
      {"*Patient* { { 1, 2, \"A\", 3, SQL_C_BAD, DT_STR } }", "Unknown SQL Type: SQL_C_BAD"},
      {"*Patient* { { 1, 2, \"A\", 3, SQL_C_CHAR, DT_NOPE } }", "Unknown DICOM Type: DT_NOPE"},
      {"*Patient* x", "Expected: Database  \\{ : x"},
      {"*Patient* { { 1, 2, \"A\"", "Expected \\{ Group"},
  };
  for (const auto& c : cases) {
    const auto path = WriteTemp("d.sql", c.text);
    // The load runs in a child process, so its exit does not stop the loop. The message is matched
    // as a regular expression against the child's stderr, hence the escaped braces in the table.
    EXPECT_EXIT(LoadKFactorFile(path.string()), ::testing::ExitedWithCode(1), c.message) << c.text;
    std::filesystem::remove(path);
  }
}

}  // namespace

}  // namespace tarvo
