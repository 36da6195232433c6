// Renderings, recoded files and WADO answers of the image commands, and the WADO request's
// refusal of object fields that are no UID triple.
#include "web/image_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dicomlib/data/file.h"
#include "dicomlib/data/vr.h"
#include "lua/state.h"
#include "platform/files.h"
#include "query/file_location.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "store/save.h"
#include "store/store_fixture.h"
#include "web/web_fixture.h"

namespace tarvo::web {
namespace {

using store_test::Archive;
using store_test::Ids;
using store_test::StoreObject;

// Writes v low byte first whatever the host's byte order: 7 becomes the bytes 07 00. The shift
// leaves just the high byte, since v has 16 bits.
void SetUS(DICOMDataObject& o, uint16_t g, uint16_t e, uint16_t v) {
  const std::byte b[2] = {std::byte(v & 0xff), std::byte(v >> 8)};
  o.Push(VR::Copy(g, e, b, vrtype::US));
}

// An 8 x 8 grey image of the archive's test patient.
std::unique_ptr<DICOMDataObject> Image(const Ids& ids = {}) {
  auto o = store_test::MakeObject(ids, 0);
  // The pairs deduce as ints, hence the casts in the call below. They state one sample a pixel, 8
  // rows, 8 columns, 8 bits allocated and stored, high bit 7 and unsigned values; this must agree
  // with the 64 bytes of pixel data, so a change of size here needs a change there.
  for (const auto& [e, v] : {std::pair{0x0002, 1},
                             {0x0010, 8},
                             {0x0011, 8},
                             {0x0100, 8},
                             {0x0101, 8},
                             {0x0102, 7},
                             {0x0103, 0}})
    SetUS(*o, 0x0028, static_cast<uint16_t>(e), static_cast<uint16_t>(v));
  o->SetStringVR(0x0028, 0x0004, "MONOCHROME2", vrtype::CS);
  std::vector<std::byte> px(64);
  // A ramp from 0 to 63 * 4 = 252, which still fits a byte, so no two pixels are equal.
  for (std::size_t i = 0; i < px.size(); ++i) px[i] = std::byte(i * 4);
  o->Push(VR::Copy(0x7FE0, 0x0010, px, vrtype::OB));
  return o;
}

// Whether the file begins with `start`.
bool Begins(const std::string& file, std::string_view start) {
  // A file that cannot be read counts as not beginning with the text, so a missing answer fails
  // the expectation instead of reading an empty result.
  const auto text = platform::ReadTextFile(file);
  return text && text->starts_with(start);
}

// Every test starts with one stored image that can be named in two ways: by the file in path, as
// the conversion and dump commands take it, or by its UIDs in triple, as the WADO request takes
// it.
class ImageCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The anonymizer's script state belongs to the association and is closed with it.
    lua::InstallScripting();
    StoreUpward up;
    up.LoadImageByReference = [](std::string_view r) { return query::LoadImageByReference(r); };
    SetStoreUpward(up);
    // The result kNew shows that the object was entered and replaced nothing; the call also fills
    // path. A failed ASSERT in SetUp keeps the test body from running without an image.
    ASSERT_EQ(StoreObject(archive.db, Image(), path), Saved::kNew);
  }
  Archive archive;
  std::string path;
  web_test::Caller caller;
  // Study, series and SOP instance UID, parted by single backslashes that are doubled only for the
  // literal. They must stay equal to the UIDs that a default Ids gives the object.
  const std::string triple = "1.2.3.1\\1.2.3.1.1\\1.2.3.1.1.1";
};

TEST(WadoFieldsTest, CompressionCodesAndUidTriples) {
  // Covers transfer syntax UIDs with a code of their own, a code that comes back unchanged, and
  // the empty string and implicit little endian, which both give "un".
  const std::pair<const char*, const char*> codes[] = {{"1.2.840.10008.1.2.4.70", "j1"},
                                                       {"1.2.840.10008.1.2.4.50", "j3"},
                                                       {"1.2.840.10008.1.2.4.90", "jk"},
                                                       {"n4", "n4"},
                                                       {"", "un"},
                                                       {"1.2.840.10008.1.2", "un"}};
  for (const auto& [syntax, code] : codes) EXPECT_EQ(WadoCompression(syntax), code) << syntax;
  EXPECT_TRUE(IsUidTriple("1.2\\3.4\\5.6"));
  // Three parts are not enough: "/etc\x\y.dcm" has them and is still refused. The others have two
  // or four parts, an empty last one, or characters beyond digits and dots.
  for (const char* bad : {"../x", "1.2\\3.4\\../x", "/etc\\x\\y.dcm", "1.2\\3.4", "1.2\\3.4\\",
                          "1.2\\3.4\\5\\6", "1.2\\3.4\\5;rm"})
    EXPECT_FALSE(IsUidTriple(bad)) << bad;
}

TEST_F(ImageCommandsTest, RenderingsAnswerFilesOrWriteTheNamedOne) {
  caller.Run(&ConvertToGifCommand, path);
  EXPECT_TRUE(caller.file.ends_with(".gif"));
  EXPECT_TRUE(Begins(caller.file, "GIF8"));
  // The third field picks the target: "cgi" puts an HTTP header ahead of the image in the answer
  // file, while a file name, as in the BMP call below, receives the bare image and leaves
  // caller.file empty. The empty field in ",," keeps that name in third place.
  caller.Run(&ConvertToJpgCommand, path + ",128,cgi,0/0/0");
  EXPECT_TRUE(Begins(caller.file, "Content-type: image/jpeg\n\n"));
  const std::string named = archive.root.string() + "/out.bmp";
  caller.Run(&ConvertToBmpCommand, path + ",," + named);
  EXPECT_EQ(caller.file, "");
  EXPECT_TRUE(Begins(named, "BM"));
  caller.Run(&ConvertToGifCommand, archive.root.string() + "/missing.dcm");
  EXPECT_EQ(caller.file, "");  // nothing loaded, nothing answered

  caller.Run(&CountFramesCommand, path);
  EXPECT_EQ(caller.text, "0");  // no NumberOfFrames
  caller.Run(&DumpHeaderCommand, path + ",cgi");
  EXPECT_TRUE(Begins(caller.file, "Content-type: text/html\n\n<pre>"));
  caller.Run(&ConvertToDicomCommand, path);
  ASSERT_TRUE(caller.file.ends_with(".dcm"));
  EXPECT_TRUE(LoadDICOMFile(caller.file));
}

TEST_F(ImageCommandsTest, WadoAnswersCarryTheirHeadersAndMarkers) {
  // Fields go by position, counted from 0: the object, three left empty, the content type in 4,
  // the transfer syntax in 5, the anonymizer's argument in 6, the bridge in 8 and a target file in
  // 9. One comma too few shifts a value into another meaning.
  caller.Run(&WadoRequestCommand, triple + ",,,,text/plain,,,,");
  EXPECT_TRUE(caller.command.starts_with("text/plain"));
  EXPECT_TRUE(Begins(caller.file, "Content-type: text/plain\nAccess-Control-Allow-Origin: *\n\n"));
  caller.Run(&WadoRequestCommand, triple + ",,,,application/dicom,1.2.840.10008.1.2.4.70,,,");
  EXPECT_TRUE(caller.command.starts_with("convert_to_dicom:"));
  const auto recoded = LoadDICOMFile(caller.file);
  ASSERT_TRUE(recoded);
  caller.Run(&WadoRequestCommand, triple + ",,,,image/gif,,,,");
  EXPECT_TRUE(
      Begins(caller.file, "Content-type: image/gif\nAccess-Control-Allow-Origin: *\n\nGIF8"));
  const std::string named = archive.root.string() + "/wado.jpg";
  // Unlike the BMP written by name above, this named file still starts with the HTTP header.
  caller.Run(&WadoRequestCommand, triple + ",,,,image/jpeg,,,,," + named);
  EXPECT_EQ(caller.file, "");
  EXPECT_TRUE(Begins(named, "Content-type: image/jpeg"));
}

// A dump that is a web page (dump_header's "cgi" and "pre" targets, WADO's text/html) shows the
// object's values as text; the plain dumps keep their bytes.
TEST_F(ImageCommandsTest, DumpsServedAsPagesShowValuesAsText) {
  auto named = Image();
  named->SetStringVR(0x0010, 0x0010, "<b>x</b>", vrtype::PN);
  // Image() carries the same UIDs as the object from SetUp, hence kReplaced. The call sets path
  // again, so the cases below must be built after it.
  ASSERT_EQ(StoreObject(archive.db, std::move(named), path), Saved::kReplaced);
  // Reads caller.file anew at each call and so speaks of the latest Run. An unreadable dump holds
  // neither form, which fails one of the two expectations below for either kind of case.
  const auto holds = [&](std::string_view text) {
    const auto dump = platform::ReadTextFile(caller.file);
    return dump && dump->find(text) != std::string::npos;
  };
  struct Case {
    std::string arguments;
    bool page;
  };
  const Case cases[] = {{path + ",cgi", true},
                        {path + ",pre", true},
                        {path, false},
                        {triple + ",,,,text/html,,,,", true},
                        {triple + ",,,,text/plain,,,,", false}};
  for (const auto& c : cases) {
    caller.Run(c.arguments.starts_with(path) ? &DumpHeaderCommand : &WadoRequestCommand,
               c.arguments);
    EXPECT_EQ(holds("&lt;b&gt;x&lt;/b&gt;"), c.page) << c.arguments;
    EXPECT_EQ(holds("<b>x</b>"), !c.page) << c.arguments;
  }
}

// A look-up at a bridge is logged once, with the study and the bridge's title.
TEST_F(ImageCommandsTest, ABridgeLookUpIsLoggedOnce) {
  const std::string log = archive.root.string() + "/debug.log";
  DebugSink.OnFile(log);
  caller.Run(&WadoRequestCommand, triple + ",,,,text/plain,,,,NOSUCHBRIDGE");
  // Closed before the log is read, so that its lines are in the file and later output stays out of
  // the count.
  DebugSink.Close();
  EXPECT_EQ(caller.file, "");  // the bridge delivered nothing
  const auto text = platform::ReadTextFile(log);
  ASSERT_TRUE(text);
  const std::string line = "Attempting to locate 1.2.3.1 for bridge from NOSUCHBRIDGE";
  const auto first = text->find(line);
  EXPECT_NE(first, std::string::npos) << *text;
  // If the line was not found at all, first + 1 wraps to 0 and this search finds nothing either,
  // so only the expectation above fails.
  EXPECT_EQ(text->find(line, first + 1), std::string::npos) << *text;
}

TEST_F(ImageCommandsTest, WadoTakesNoFileNamesAndNoScriptTextFromTheRequest) {
  // A file that the old reference forms would have read ("/etc\x\y.dcm" style names) or
  // read and deleted (the bridge's "../x").
  const std::string odd = archive.root.string() + "/x\\y\\z.dcm";
  std::string copy = odd;
  ASSERT_TRUE(SaveDICOMFile(copy, Image().get()));
  // Where the temporary folder's path ends in a slash, the first parent_path() only drops that
  // slash: /a/tmp/ becomes /a/tmp, then /a, and the file is /a/x.
  const std::string beside = std::filesystem::path(TempFolder()).parent_path().parent_path() / "x";
  { std::ofstream(beside) << "keep"; }
  caller.Run(&WadoRequestCommand, odd + ",,,,text/plain,,,,");
  EXPECT_EQ(caller.file, "");
  caller.Run(&WadoRequestCommand, "1.2\\3.4\\../x,,,,text/plain,,,,BRIDGE");
  EXPECT_EQ(caller.file, "");
  EXPECT_TRUE(std::filesystem::exists(beside));
  std::filesystem::remove(beside);

  // The anonymizer's argument is a value: a ';' in it starts no statement.
  caller.Run(&WadoRequestCommand, triple + ",,,,text/plain,,x);set 0010,0010 to \"HACKED\";(,,");
  const auto dump = platform::ReadTextFile(caller.file);
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->find("HACKED"), std::string::npos);
  // The stored patient name must still be in the dump; without this check, a dump lacking the
  // element would pass as well.
  EXPECT_NE(dump->find("Doe^John"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web
