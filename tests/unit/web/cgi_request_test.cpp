/*
 * Checks how a CGI request gets its parameters and its uploaded file from a query text, a
 * CONTENT_LENGTH text and an input stream. Decoding and length parsing are tested as plain
 * functions; the rest goes through CgiRequest. The CgiBody fixture feeds it bodies from memory and
 * points its temporary folder into a scratch folder, so that saved uploads can be counted. A saved
 * file lives as long as its request, so tests end the request before they look for leftovers.
 */
#include "web/cgi_request.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "runtime/config.h"
#include "runtime/ini.h"
#include "support/scratch_folder.h"

namespace tarvo::web {
namespace {

using test_support::ScratchFolder;

TEST(CgiParam, ValuesDecode) {
  struct Case {
    std::string text, value;
  };
  const Case cases[] = {
      {"a+b%2Cc&x=1", "a b,c"},
      {"%41%6a", "Aj"},
      {"x%", "x"},       // a '%' at the very end stops there
      {"x%4", "x\x04"},  // one digit left
      {"%4g1",
       "\x04"
       "1"},  // the first character that is no digit ends the number
      {"% 41",
       "\x04"
       "1"},           // a blank among the two is skipped
      {"a%00b", "a"},  // a zero byte ends the value
      {"%3Cscript%3E", "<script>"},
      {std::string(600, 'v'), std::string(kMaxParamValue, 'v')},
  };
  // Decoding is lenient and never fails. For "%4g1" the number ends at 'g', which gives byte 4,
  // and the "1" after it is kept as text. Values longer than kMaxParamValue are cut to it.
  for (const auto& c : cases) EXPECT_EQ(DecodeParamValue(c.text), c.value) << c.text;
}

TEST(CgiParam, FoundOnlyAtTheStartOrAfterAnAmpersand) {
  // Without a length and an input, only the query answers. "mode=" also occurs inside "xmode=",
  // which comes first, so a plain text search would return "a".
  CgiRequest request("xmode=a&db=x&mode=b&key=", nullptr, nullptr);
  EXPECT_EQ(request.Param("mode", "none"), "b");
  EXPECT_EQ(request.Param("xmode"), "a");
  EXPECT_EQ(request.Param("ode", "none"), "none");
  // The key is present with an empty value, so the default is not used.
  EXPECT_EQ(request.Param("key", "none"), "");
  CgiRequest only_inside("xmode=a", nullptr, nullptr);
  EXPECT_EQ(only_inside.Param("mode", "none"), "none");
}

TEST(CgiParam, ContentLengthIsADecimalCountThatFits) {
  // 2147483647 is the largest 32-bit signed value. One more, a sign, a blank or any other
  // character that is no digit makes the length 0.
  const std::pair<const char*, std::size_t> cases[] = {
      {nullptr, 0},      {"", 0},
      {"12", 12},        {"2147483647", 2147483647},
      {"2147483648", 0}, {"3000000000", 0},
      {"-1", 0},         {"1e3", 0},
      {" 5", 0},         {"99999999999999999999999", 0},
  };
  for (const auto& [text, value] : cases) {
    EXPECT_EQ(ContentLengthValue(text), value) << (text ? text : "(unset)");
  }
}

class CgiBody : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is reset after the new file is named, so that settings read from an earlier test's
    // file are not used.
    SetConfigFile(
        scratch_.Write("dicom.ini", "[sscscp]\nTempDir = " + scratch_.File("tmp") + "\n"));
    ResetIniCache();
  }
  // A request whose input holds `body`, with CONTENT_LENGTH `length` (the body's size when
  // empty).
  std::unique_ptr<CgiRequest> Request(const std::string& query, const std::string& body,
                                      std::string length = {}) {
    // Body and length are kept in members because the stream reads straight from body_ and the
    // request is given a pointer into length_. The next call replaces both and closes the old
    // stream, so a request must have read its body before another is made.
    body_ = body;
    if (length.empty()) length = std::to_string(body_.size());
    length_ = length;
    input_.reset(fmemopen(body_.data(), body_.size(), "rb"));
    return std::make_unique<CgiRequest>(query, length_.c_str(), input_.get());
  }
  // A folder that was never created counts as holding no files.
  std::size_t TempFiles() const {
    const auto folder = scratch_.path() / "tmp";
    if (!std::filesystem::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                  std::filesystem::directory_iterator()));
  }

  ScratchFolder scratch_;
  std::string body_, length_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> input_{nullptr, &std::fclose};
};

// Builds a form with two plain fields ahead of the file. CgiRequest is given no content type, so
// the boundary can be found only in the body itself.
std::string Multipart(const std::string& file_name, const std::string& contents) {
  const std::string b = "-----------------------------4711";
  return b + "\r\nContent-Disposition: form-data; name=\"mode\"\r\n\r\naddlocalfile\r\n" + b +
         "\r\nContent-Disposition: form-data; name=\"port\"\r\n\r\n5678\r\n" + b +
         "\r\nContent-Disposition: form-data; name=\"filetoupload\"; filename=\"" + file_name +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + contents + "\r\n" + b + "--\r\n";
}

TEST_F(CgiBody, MultipartFieldsBeforeTheFileAndTheFileItself) {
  // The contents hold a zero byte, a line end and a final '\r', any of which could end the file
  // early. The length is passed because a string built from the pointer alone would stop after
  // "DICM"; the 1 taken off is the literal's own closing zero.
  static constexpr char kContents[] = "DICM\0\r\n\xff binary\r";
  const std::string contents(kContents, sizeof kContents - 1);
  // Declared outside the block so the path can still be checked once the request is gone.
  std::string upload;
  {
    auto request = Request("mode=fromquery", Multipart("a.x,system touch F", contents));
    // A form field takes precedence over the query's value of the same name.
    EXPECT_EQ(request->Param("mode"), "addlocalfile");
    EXPECT_EQ(request->Param("port"), "5678");
    upload = request->UploadedFile();
    // Only letters and digits follow the '.' of the extension.
    EXPECT_TRUE(upload.ends_with(".xsystemtouchF")) << upload;
    EXPECT_EQ(request->Payload(), contents);
    std::FILE* f = std::fopen(upload.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::string stored(64, '\0');
    stored.resize(std::fread(stored.data(), 1, stored.size(), f));
    std::fclose(f);
    EXPECT_EQ(stored, contents);
  }
  EXPECT_FALSE(std::filesystem::exists(upload));  // gone with the request
  EXPECT_EQ(TempFiles(), 0u);
}

// A temporary folder given relative to the working folder still gives the full path.
TEST_F(CgiBody, TheUploadedFileIsNamedByItsFullPath) {
  // The working folder belongs to the whole process, so it is put back at the end, before the
  // fixture removes the scratch folder it was set to.
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(scratch_.path());
  SetConfigFile(scratch_.Write("dicom.ini", "[sscscp]\nTempDir = rel/tmp/\n"));
  ResetIniCache();
  {
    auto request = Request("mode=q", "posted");
    EXPECT_EQ(request->Param("mode"), "q");
    const std::filesystem::path upload = request->UploadedFile();
    EXPECT_TRUE(upload.is_absolute()) << upload;
    EXPECT_EQ(upload.parent_path(), scratch_.path() / "rel" / "tmp");
    EXPECT_TRUE(std::filesystem::exists(upload));
  }
  std::filesystem::current_path(before);
}

TEST_F(CgiBody, AnEmptyUploadLeavesOnlyTheQuery) {
  auto request = Request("mode=fromquery", Multipart("empty.dcm", ""));
  EXPECT_EQ(request->Param("requestType", "none"), "none");  // the call that takes the file
  EXPECT_EQ(request->Param("mode"), "fromquery");
  // The form did hold a port, but its fields are dropped along with the empty file.
  EXPECT_EQ(request->Param("port", "none"), "none");
}

TEST_F(CgiBody, APostedDocumentIsSavedAndParametersComeFromTheQuery) {
  // A body that begins with '<' is saved as .xml and the other as .dat. Both contain "mode=body",
  // which must not be taken for a parameter.
  for (const auto& [body, extension] :
       {std::pair<std::string, std::string>{"<x>mode=body</x>", ".xml"}, {"mode=body", ".dat"}}) {
    auto request = Request("mode=q", body);
    EXPECT_EQ(request->Param("mode"), "q");
    EXPECT_TRUE(request->UploadedFile().ends_with(extension)) << request->UploadedFile();
    EXPECT_EQ(request->Payload(), body);
    // Ends the request first, since that is what removes the saved file.
    request.reset();
    EXPECT_EQ(TempFiles(), 0u);
  }
}

// Lengths that do not match the input, and broken multipart bodies, read what is there.
TEST_F(CgiBody, ShortAndBrokenBodiesAreRead) {
  // The length promises 1000000 bytes and the input holds 4; reading stops at the end of the
  // input.
  auto longer = Request("mode=q", "<x/>", "1000000");
  EXPECT_EQ(longer->Param("mode"), "q");
  EXPECT_EQ(longer->Payload(), "<x/>");
  // 3000000000 is over the accepted range and counts as 0, so no body is read and no file is
  // saved.
  auto huge = Request("mode=q", "body", "3000000000");
  EXPECT_EQ(huge->Param("mode"), "q");
  EXPECT_EQ(huge->UploadedFile(), "");
  // Each text begins with '-' and breaks off somewhere in the file's part. The query's "mode=q"
  // does not answer in these cases, and the payload stays empty.
  for (const std::string broken :
       {"-x filename=", "-x filename=\"a.dcm\"", "-x filename=a\r\n", "--\r\nfilename=\r"}) {
    auto request = Request("mode=q", broken);
    EXPECT_EQ(request->Param("mode", "none"), "none") << broken;
    EXPECT_TRUE(request->Payload().empty()) << broken;
  }
}

}  // namespace
}  // namespace tarvo::web
