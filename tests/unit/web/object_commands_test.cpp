// Deleting, importing, changing, merging and attaching through the server commands.
#include "web/object_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dicomlib/data/file.h"
#include "dicomlib/data/vr.h"
#include "platform/files.h"
#include "query/file_location.h"
#include "store/save.h"
#include "store/store_fixture.h"
#include "web/web_fixture.h"

namespace tarvo::web {
namespace {

using store_test::Archive;
using store_test::Ids;
using store_test::MakeObject;
using store_test::StoreObject;

// Uses EXPECT because a gtest ASSERT returns without a value and so does not compile in a function
// that returns a string. A failed store is reported, and the caller goes on with whatever path
// holds.
std::string StoreOne(Archive& a, const Ids& ids) {
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  return path;
}

void InstallLoader() {
  StoreUpward up;
  up.LoadImageByReference = [](std::string_view r) { return query::LoadImageByReference(r); };
  SetStoreUpward(up);
}

TEST(CommandFieldsTest, SplitsNumbersAndUploadExtensions) {
  // With a limit of 3 the last field keeps the rest, separators included, so "a,b,c,d" ends in
  // "c,d". Fewer fields are not padded: "a" gives one, while the trailing comma of "a," gives a
  // second, empty one.
  EXPECT_EQ(CutFields("a,b,c,d", ',', 3), (std::vector<std::string>{"a", "b", "c,d"}));
  EXPECT_EQ(CutFields("a", ',', 3), (std::vector<std::string>{"a"}));
  EXPECT_EQ(CutFields("a,", ',', 3), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(CutFields("1.2\\3.4\\5", '\\'), (std::vector<std::string>{"1.2", "3.4", "5"}));
  // Leading blanks are skipped and reading stops at the first character that is no digit; text
  // that does not start with a number gives 0.
  const std::pair<const char*, int> numbers[] = {{" 42x", 42}, {"-7", -7}, {"", 0}, {"x1", 0}};
  for (const auto& [text, value] : numbers) EXPECT_EQ(LeadingNumber(text), value) << text;
  // The extension starts at the last dot. If a slash, a backslash or a line break follows that
  // dot, the result is empty: "x./../../etc/passwd" would otherwise give "./etc/passwd".
  const std::pair<const char*, const char*> extensions[] = {
      {"scan.v2", ".v2"},          {"a.b.dcm", ".dcm"}, {"noext", ""},
      {"x./../../etc/passwd", ""}, {"x.\\evil", ""},    {"x.a\nb", ""}};
  for (const auto& [name, extension] : extensions)
    EXPECT_EQ(SafeExtension(name), extension) << name;
}

TEST(ModifyScriptTest, IdentityChangesNeedNewUidsAndSingleQuotesBecomeDouble) {
  // An empty result means the script is refused. Patient ID (0010,0020) and study UID (0020,000D)
  // may change only along with newuids, and "SET" counts like "set"; the patient name needs no
  // newuids. An apostrophe inside double quotes stays as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"set 0010,0020 to \"X\"", ""},
      {"SET 0020,000D to \"1.2\"", ""},
      {"newuids; set 0010,0020 to 'X'", "newuids; set 0010,0020 to \"X\""},
      {"set 0010,0010 to 'A^B'", "set 0010,0010 to \"A^B\""},
      {"set 0010,0010 to \"O'Hara\"", "set 0010,0010 to \"O'Hara\""}};
  for (const auto& [script, checked] : cases) EXPECT_EQ(CheckedModifyScript(script), checked);
}

TEST(AnonymizeScriptTest, WithoutScriptFilesTheBuiltInOneRuns) {
  const auto here = std::filesystem::current_path();
  const auto folder = std::filesystem::temp_directory_path() / "tarvo_web_anon";
  std::filesystem::create_directories(folder);
  // The script files are looked up in the current folder, which is state of the whole process;
  // here is kept so that it can be put back for the tests that follow.
  std::filesystem::current_path(folder);
  std::filesystem::remove(folder / "anonymize_script.cq");
  // Compares only the start of the built-in script; 56 is the length of the expected text and must
  // change with it.
  EXPECT_EQ(AnonymizeScript().substr(0, 56),
            "set 0010,0010 to \"anonymous\";set 0010,0030 to \"19010101\"");
  { std::ofstream(folder / "anonymize_script.lua") << "-- lua\n"; }
  EXPECT_EQ(AnonymizeScript(), "anonymize_script.lua");
  { std::ofstream(folder / "anonymize_script.cq") << "set 0010,0010 to \"x\"\n"; }
  // The Lua file is still there, so this also shows that the .cq file goes first. It is answered
  // as a call statement, the Lua file as a bare name.
  EXPECT_EQ(AnonymizeScript(), "call anonymize_script.cq;");
  // Leaves the folder before it is removed, so that the process is not left in a folder that no
  // longer exists.
  std::filesystem::current_path(here);
  std::filesystem::remove_all(folder);
}

TEST(DeleteCommandsTest, KeysSelectWhatGoesAndShortFieldListsDoNothing) {
  Archive archive;
  InstallLoader();
  // The two objects differ in patient, study, series and SOP UID, so a key made for one cannot
  // match the other.
  Ids one, two;
  two.patient = "PAT2";
  two.study = "1.2.3.2";
  two.series = "1.2.3.2.1";
  two.sop = "1.2.3.2.1.1";
  const std::string first = StoreOne(archive, one);
  const std::string second = StoreOne(archive, two);
  web_test::Caller caller;

  caller.Run(&DeleteSopFromDbCommand, "PAT1,1.2.3.1,1.2.3.1.1");  // three fields
  EXPECT_EQ(archive.Count("DICOMImages"), 2);
  // Quotes in a key are data: nothing matches and no other row goes.
  caller.Run(&DeleteStudyCommand, "PAT1:1.2.3.1' OR '1'='1");
  EXPECT_EQ(archive.Count("DICOMImages"), 2);
  EXPECT_EQ(caller.text, "1");  // nothing deleted

  // A command names one study or series by its UID: an empty one, a wildcard or a list of
  // UIDs deletes nothing (the functions behind read '*' as every one).
  for (const char* text :
       {"*:*", "*", "PAT2:*", "PAT2:1.2.3.?", "PAT2:", "PAT2: ", "", "PAT2:1.2.3.2\\1.2.3.1"}) {
    caller.Run(&DeleteStudyCommand, text);
    EXPECT_EQ(caller.text, "1") << text;
    caller.Run(&DeleteSeriesCommand, text);
    EXPECT_EQ(caller.text, "1") << text;
    EXPECT_EQ(archive.Count("DICOMImages"), 2) << text;
  }

  // The counterpart to the refusals above: a full key removes the row and the file of its own
  // study, leaves the other object alone and answers "0".
  caller.Run(&DeleteStudyCommand, "PAT2:1.2.3.2");
  EXPECT_EQ(archive.Count("DICOMImages"), 1);
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_TRUE(std::filesystem::exists(first));
  EXPECT_EQ(caller.text, "0");

  caller.Run(&DeleteImageFromDbCommand, first);  // rows only
  EXPECT_EQ(archive.Count("DICOMImages"), 0);
  EXPECT_TRUE(std::filesystem::exists(first));
}

TEST(ImportCommandsTest, FileListsAndUploadsAreEntered) {
  Archive archive;
  InstallLoader();
  const std::string drop = archive.root.string() + "/drop/";
  std::filesystem::create_directories(drop);
  // Only the SOP UID and the image number differ, so both files belong to one series of PAT1 and
  // must yield two image rows.
  Ids a, b;
  b.sop = "1.2.3.1.1.2";
  b.image = "2";
  for (const auto& [ids, name] : {std::pair{a, "a.dcm"}, std::pair{b, "b.dcm"}}) {
    std::string path = drop + name;
    ASSERT_TRUE(SaveDICOMFile(path, MakeObject(ids).get()));
  }
  web_test::Caller caller;
  caller.Run(&AddImageFileCommand, drop + "a.dcm," + drop + "b.dcm");
  EXPECT_EQ(caller.text, "0");
  EXPECT_EQ(archive.Count("DICOMImages", "ImagePat = 'PAT1'"), 2);

  caller.Run(&AddImageFileCommand, drop + "missing.dcm");
  EXPECT_EQ(caller.text, "1");

  // An upload is entered from a temporary file that goes afterwards; no answer file is left.
  Ids c;
  c.patient = "UP1";
  c.study = "1.2.3.9";
  c.series = "1.2.3.9.9";
  c.sop = "1.2.3.9.9.9";
  std::string up = drop + "up.dcm";
  ASSERT_TRUE(SaveDICOMFile(up, MakeObject(c).get()));
  const auto bytes = platform::ReadFile(up);
  ASSERT_TRUE(bytes);
  // The contents travel in this element of the request. The test creates no file under the name in
  // the argument, so the single row for UP1 shows that the object came from these bytes.
  caller.request.Push(VR::Copy(0x9999, 0x0402, *bytes));
  caller.Run(&AddImageFileCommand, "../../x/upload.dcm");
  EXPECT_EQ(caller.text, "0");
  EXPECT_TRUE(caller.file.empty());
  EXPECT_EQ(archive.Count("DICOMImages", "ImagePat = 'UP1'"), 1);
  EXPECT_EQ(store_test::FileCount(archive.Mag(0) + "printer_files"), 0);
}

TEST(MergeCommandsTest, EmptyFirstUidOrTooManyUidsMergeNothing) {
  Archive archive;
  web_test::Caller caller;
  const auto merged = [&](const char* uid) {
    return archive.Value("UIDMODS", "NewUID", std::string("OldUID = '") + uid + "'");
  };
  caller.Run(&MergeSeriesCommand, ",1.2.3");
  EXPECT_EQ(merged("1.2.3"), "<none>");
  std::string many = "1.2.3.0";
  for (std::size_t i = 1; i <= kMaxMergeUIDs; ++i) many += ",1.2.3." + std::to_string(i);
  caller.Run(&MergeStudyCommand, many);
  EXPECT_EQ(merged("1.2.3.0"), "<none>");
  caller.Run(&MergeSeriesCommand, "1.2.3.1.1,1.2.3.2.1");
  EXPECT_NE(merged("1.2.3.1.1"), "<none>");
  EXPECT_EQ(merged("1.2.3.1.1"), merged("1.2.3.2.1"));
}

}  // namespace
}  // namespace tarvo::web
