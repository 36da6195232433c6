#include "server/echo_answer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tarvo {
namespace {

// The element's value as text, without the zero that pads an odd answer.
std::optional<std::string> Value(const std::string& command, const CommandAnswer& answer,
                                 const std::optional<std::string>& answer_value) {
  const auto element = EchoAnswer(command, answer, answer_value);
  if (!element) return std::nullopt;
  EXPECT_EQ(element->Length % 2, 0u);
  std::string text(element->text());
  if (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

class EchoAnswerTest : public ::testing::Test {
 protected:
  std::string AnswerFile(const std::string& bytes) {
    // In the test's own working folder: cases running at the same time in other processes
    // would otherwise share these names.
    const auto path =
        std::filesystem::current_path() / ("tarvo_answer_" + std::to_string(++count_) + ".txt");
    std::ofstream(path, std::ios::binary) << bytes;
    files_.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (const auto& f : files_) std::filesystem::remove(f);
  }
  int count_ = 0;
  std::vector<std::filesystem::path> files_;
};

TEST_F(EchoAnswerTest, AnswerFileIsSentAndDeleted) {
  const std::string file = AnswerFile("hello");
  EXPECT_EQ(Value("get_param:x", {"", file, ""}, std::nullopt), "hello");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(EchoAnswerTest, EmptyAnswerFileGivesNoElementAndIsDeleted) {
  const std::string file = AnswerFile("");
  EXPECT_EQ(Value("x:", {"", file, ""}, std::nullopt), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Sparse files of about 4 GB, no data on disk: one byte too many, or a header that pushes the
// value past the largest length, gives no element at all, never a wrapped length.
TEST_F(EchoAnswerTest, AnswerFileTooLargeForOneElementGivesNoElementAndIsDeleted) {
  const std::string file = AnswerFile("");
  std::filesystem::resize_file(file, std::uint64_t{0xFFFFFFFF});
  EXPECT_EQ(EchoAnswer("get_param:x", {"", file, ""}, std::nullopt), nullptr);
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string exported = AnswerFile("");
  std::filesystem::resize_file(exported, std::uint64_t{0xFFFFFFF0});
  EXPECT_EQ(EchoAnswer("export:P", {"", exported, ""}, std::nullopt), nullptr);
  EXPECT_FALSE(std::filesystem::exists(exported));
}

TEST_F(EchoAnswerTest, PlainTextLosesAnOddLastByte) {
  EXPECT_EQ(Value("text/plain", {"", AnswerFile("abcde"), ""}, std::nullopt), "abcd");
  EXPECT_EQ(Value("text/plain", {"", AnswerFile("abcd"), ""}, std::nullopt), "abcd");
}

TEST_F(EchoAnswerTest, DownloadHeadersAreEvenAndExportNameIsCleaned) {
  const std::string body(1001, 'z');
  for (const std::string name : {"a", "ab", "x\"y\r\nContent-type: evil"}) {
    const auto value = Value("export:" + name, {"", AnswerFile(body), ""}, std::nullopt);
    ASSERT_TRUE(value);
    const std::string header = value->substr(0, value->size() - body.size());
    EXPECT_EQ(header.size() % 2, 0u) << name;
    EXPECT_EQ(header.find("Content-type: application/zip\n"), 0u);
    EXPECT_NE(header.find("Content-length: 1001"), std::string::npos);
    EXPECT_EQ(header.find('\r'), std::string::npos);
    // One header line per field: the name cannot start a line of its own.
    EXPECT_EQ(header.find("\nContent-type: evil"), std::string::npos);
    EXPECT_TRUE(header.ends_with("\n\n"));
  }
  // The name says whose images and which level: a study's and a series' archive differ.
  const std::pair<const char*, const char*> names[] = {
      {"export:P1,,,,cgi", "P1.zip"},
      {"export:P1,1.2.3,,,cgi,call zip.cq", "P1_study_1.2.3.zip"},
      {"export:P1,,1.2.4,,cgi,call zip.cq", "P1_series_1.2.4.zip"},
      {"export:P1,1.2.3,1.2.4,1.2.5,cgi", "P1_image_1.2.5.zip"},
      {"export:P 1\\x\"y,1.2,,,cgi", "P 1xy_study_1.2.zip"},
  };
  for (const auto& [command, name] : names) {
    const auto named = Value(command, {"", AnswerFile(body), ""}, std::nullopt);
    ASSERT_TRUE(named) << command;
    EXPECT_NE(named->find("filename=\"" + std::string(name) + "\"\n"), std::string::npos)
        << command << ": " << named->substr(0, 200);
  }
  const auto dicom = Value("convert_to_dicom:f,0", {"", AnswerFile("DICM"), ""}, std::nullopt);
  ASSERT_TRUE(dicom);
  EXPECT_NE(dicom->find("filename=\"file.dcm\""), std::string::npos);
  EXPECT_TRUE(dicom->ends_with("\n\nDICM"));
}

TEST_F(EchoAnswerTest, ValueOfTheRequestWinsOverTheText) {
  EXPECT_EQ(Value("", {"answer", "", ""}, std::string("given")), "given");
  EXPECT_EQ(Value("", {"answer", "", ""}, std::nullopt), "answer");
  EXPECT_EQ(Value("", {"", "", ""}, std::string("given")), "given");
  EXPECT_EQ(Value("", {"", "", ""}, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tarvo
