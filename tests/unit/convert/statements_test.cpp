// Statements on the object, on files and on programs.
#include "convert/statements.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "convert_fixture.h"
#include "dicomlib/data/file.h"
#include "platform/fifo.h"
#include "runtime/test_mode.h"

namespace tarvo::convert_test {
namespace {

namespace fs = std::filesystem;

// Gives the stored bytes with their padding, zero bytes included, so cases can check the exact
// encoding. The marker keeps an absent element apart from one that is present but empty.
std::string Bytes(const DICOMDataObject& object, std::uint16_t group, std::uint16_t element) {
  const VR* vr = object.GetVR(group, element);
  return vr ? std::string(vr->text()) : std::string("<absent>");
}

TEST_F(ConvertTest, SetStoresValuesAsTheDictionaryTypeWants) {
  struct Case {
    const char* statement;
    std::uint16_t group, element;
    std::string bytes;
  };
  // Values are padded to an even length: a zero for the UID, a blank for the other text. 512 is
  // 0x0200, stored low byte first as 00 02. In the last case %i[0,0] of P1 gives P and the
  // adjoining quotes vanish, so ANON^PX, seven characters, gains one blank.
  const Case cases[] = {
      {"set 0028,0010 to \"512\"", 0x0028, 0x0010, std::string("\x00\x02", 2)},   // US
      {"set 0020,000D to \"1.2.3\"", 0x0020, 0x000D, std::string("1.2.3\0", 6)},  // UI: zero pad
      {"set 0010,0010 to \"ABC\"", 0x0010, 0x0010, "ABC "},
      {"set PatientID to \"K1\"", 0x0010, 0x0020, "K1"},
      // The format is expanded like the rest of the statement: "%%" is its '%'.
      {"set 0010,0010 format \"%%04d\" to \"7\"", 0x0010, 0x0010, "0007"},
      {"set 0010,0010 format \"<%%-4s>%%%%\" to \"ab\"", 0x0010, 0x0010, "<ab  >% "},
      {"set 0010,0010 format \"%%.2f\" to \"2.5\"", 0x0010, 0x0010, "2.50"},
      {"set 0010,0010 format \"%m-%%s\" to \"ab\"", 0x0010, 0x0010, "MR-ab "},
      // Without a conversion the format is the text alone.
      {"set 0010,0010 format \"fixed\" to \"7\"", 0x0010, 0x0010, "fixed "},
      {"set 0010,0010 format \"%04d\" to \"7\"", 0x0010, 0x0010, "4d"},  // %0 is no macro
      // Formats of any other shape leave the element alone.
      {"set 0010,0010 format \"%%d%%d\" to \"7\"", 0x0010, 0x0010, "DOE^JOHN"},
      {"set 0010,0010 format \"%%n\" to \"7\"", 0x0010, 0x0010, "DOE^JOHN"},
      {"set 0010,0010 format \"%%ld\" to \"7\"", 0x0010, 0x0010, "DOE^JOHN"},
      {"set 0010,0010 if \"\"", 0x0010, 0x0010, "DOE^JOHN"},
      {"set 0010,0010 to \"unclosed", 0x0010, 0x0010, "DOE^JOHN"},
      {"set NoSuchKeyword to \"x\"", 0x0010, 0x0010, "DOE^JOHN"},
      {"set 0010,0010 to nil", 0x0010, 0x0010, "<absent>"},
      {"set 0010,0010 to \"ANON^%i[0,0]\"\"X\"", 0x0010, 0x0010, "ANON^PX "},
  };
  // A new object for each case keeps results apart, and its name DOE^JOHN shows when a statement
  // changed nothing.
  for (const Case& c : cases) {
    object_ = MakeObject("P1", "MR");
    Run(c.statement);
    EXPECT_EQ(Bytes(*object_, c.group, c.element), c.bytes) << c.statement;
  }
}

TEST_F(ConvertTest, SetReachesIntoSequences) {
  // The text has nowhere to go in a sequence, so only the empty sequence remains, with no items.
  Run("set 0008,1115 to \"ignored\"");  // an absent sequence is made empty
  const VR* sequence = object_->GetVR(0x0008, 0x1115);
  ASSERT_TRUE(sequence && sequence->SQObjectArray);
  EXPECT_EQ(sequence->SQObjectArray->Count, 0u);
  object_->DeleteVR(0x0008, 0x1115);
  Run("set 0008,1115/0008,1150 to \"1.2\"");  // absent: made with one item
  // Index 0 names the item the statement before made, so this adds a second element to it. Only
  // the .* form below makes another item, which is why the count ends at 2.
  Run("set 0008,1115.0/0008,1155 to \"1.3\"");
  Run("set 0008,1115.*/0008,1150 to \"1.4\"");  // .* appends an item
  sequence = object_->GetVR(0x0008, 0x1115);
  ASSERT_TRUE(sequence && sequence->SQObjectArray);
  ASSERT_EQ(sequence->SQObjectArray->Count, 2u);
  // GetString leaves off the zero that pads a UID of odd length, so three characters are compared.
  EXPECT_EQ(sequence->SQObjectArray->Get(0)->GetString(0x0008, 0x1150), std::string("1.2", 3));
  EXPECT_EQ(sequence->SQObjectArray->Get(0)->GetString(0x0008, 0x1155), std::string("1.3", 3));
  EXPECT_EQ(sequence->SQObjectArray->Get(1)->GetString(0x0008, 0x1150), std::string("1.4", 3));
}

TEST_F(ConvertTest, SlotsKeepTextBetweenRuns) {
  Run("set x to \"5\"; setifempty y to \"first\"");
  // Slot y still holds first from the run before, so this setifempty does nothing. The slots live
  // on the association, which is how they outlast a single Run.
  Run("setifempty y to \"second\"; set 0010,0010 to \"%x|%y\"");
  EXPECT_EQ(Value(0x0010, 0x0010), "5|first ");
  EXPECT_EQ(association_.ScriptVarX, std::string("5 "));  // text, never a binary number
}

TEST_F(ConvertTest, SetIfEmptyAndDelete) {
  // Present but empty and wholly absent (0008,0080 below) both count as empty, while a filled
  // element is kept. Deleting the absent 0010,9999 must not disturb the statements around it.
  object_->SetStringVR(0x0010, 0x0030, "");
  Run("setifempty 0010,0030 to \"19990101\"; setifempty 0010,0010 to \"X\"; "
      "setifempty 0008,0080 to \"HOSP\"; delete 0010,0020; delete 0010,9999");
  EXPECT_EQ(Value(0x0010, 0x0030), "19990101");
  EXPECT_EQ(Value(0x0010, 0x0010), "DOE^JOHN");
  EXPECT_EQ(Value(0x0008, 0x0080), "HOSP");
  EXPECT_EQ(object_->GetVR(0x0010, 0x0020), nullptr);
}

TEST_F(ConvertTest, KodakPatientIDs) {
  struct Case {
    const char* id;
    int direction;
    std::string after;
  };
  // Direction 0 drops the leading zero of an eight-digit ID, and direction 1 puts one before a
  // seven-digit ID. 00012345 keeps its zeros, and nine digits are left alone. Trailing blanks in
  // the expected text are padding to an even length.
  const Case cases[] = {
      {"01234567", 0, "1234567 "}, {"1234567", 1, "01234567"},     {"00012345", 0, "00012345"},
      {"1234567 ", 0, "1234567 "}, {"123456789", 1, "123456789 "},
  };
  for (const Case& c : cases) {
    object_ = MakeObject(c.id, "MR");
    tarvo::convert::FixKodakPatientID(*object_, c.direction);
    EXPECT_EQ(Bytes(*object_, 0x0010, 0x0020), c.after) << c.id;
  }
}

TEST_F(ConvertTest, VirtualServerBitsAndStorageAndTestMode) {
  Run("virtualservermask 3; virtualserver 4; virtualserver 16; virtualserver 40; storage MAG1");
  // Server 4 sets bit 4, which is 16, beside the 3 already in the mask. Numbers 16 and 40 leave
  // the mask as it was.
  EXPECT_EQ(object_->GetUINT16(tag::VirtualServerMask), 3 | 16);
  EXPECT_EQ(storage_, "MAG1");
  object_ = MakeObject("../x", "MR");
  Run("testmode _%i");
  EXPECT_EQ(tarvo::TestModeSuffix(), "_.._x");  // the suffix ends a file name: no levels
  // The suffix is global to the process and would carry over into later tests.
  tarvo::SetTestModeSuffix("");
}

TEST_F(ConvertTest, WriteAppendAndPathsFromValues) {
  const std::string out = dir_.folder() + "out";
  fs::create_directories(out);
  object_ = MakeObject("../../evil", "MR");
  // Each write replaces the contents, so only the second text remains; append, next, keeps both
  // lines. The separator may be to or TO.
  Run("write \"one%n\" to " + out + "/w.txt; write \"two%n\" TO " + out + "/w.txt");
  Run("append \"%i|%m%n\" to " + out + "/a.txt; append \"%i|%m%n\" to " + out + "/a.txt");
  // The same value is changed in a path but not in contents: a.txt holds ../../evil as it is,
  // while the file here is named .._.._evil.txt. The slash before deeper is written in the
  // statement, so it still makes a folder level.
  Run("write \"x\" to " + out + "/%i.txt; mkdir " + out + "/%i/deeper");
  EXPECT_EQ(Read("out/w.txt"), "two\n");
  EXPECT_EQ(Read("out/a.txt"), "../../evil|MR\n../../evil|MR\n");
  EXPECT_TRUE(fs::exists(out + "/.._.._evil.txt"));
  EXPECT_TRUE(fs::is_directory(out + "/.._.._evil/deeper"));
  EXPECT_FALSE(fs::exists(dir_.folder() + "../evil.txt"));
  // The name goes through the same replacement as in write, so it finds the file made above.
  Run("rm " + out + "/%i.txt");
  EXPECT_FALSE(fs::exists(out + "/.._.._evil.txt"));
  // Mixed case separators are not separators.
  Run("write \"y\" To " + out + "/mixed.txt");
  EXPECT_FALSE(fs::exists(out + "/mixed.txt"));
}

TEST_F(ConvertTest, WriteGoesIntoPipesDevicesAndWhatALinkNames) {
  const std::string target = dir_.File("target.txt"), link = dir_.File("link.txt");
  dir_.Write("target.txt", "old contents");
  fs::create_symlink(target, link);
  // The text must go through the link into its target; putting a new file in place of the link
  // would leave target.txt with its old contents.
  Run("write \"through%n\" to " + link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Read("target.txt"), "through\n");
  Run("write \"gone\" to /dev/null");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  // A pipe with a reader gets the text; one without fails at once with its line.
  const std::string pipe = dir_.File("pipe");
  ASSERT_TRUE(platform::MakeFifo(pipe));
  // No reader has the pipe open yet, so the statement has to fail at once instead of waiting for
  // one.
  EXPECT_EQ(Run("write \"nobody\" to " + pipe), 1);
  EXPECT_NE(Console().find("Failed to write to file " + pipe), std::string::npos);
  std::string got;
  std::thread reader([&] {
    std::ifstream in(pipe);
    got.assign(std::istreambuf_iterator<char>(in), {});
  });
  // The console keeps earlier failure lines, the one above among them, so a new failure shows only
  // as a higher count.
  const auto failures = [&] {
    const std::string console = Console(), line = "Failed to write to file " + pipe;
    std::size_t n = 0;
    for (auto at = console.find(line); at != std::string::npos; at = console.find(line, at + 1))
      ++n;
    return n;
  };
  // The thread may be slow to open its end, so the write is tried again every 10 ms, up to 500
  // times. The first try that adds no failure line has delivered the text, and stopping there
  // keeps it from being written twice.
  for (int tries = 0; tries < 500; ++tries) {  // until the reader has the pipe open
    const std::size_t before = failures();
    Run("write \"piped\" to " + pipe);
    if (failures() == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread fills got until the pipe reaches its end, so it may be read only after the join.
  reader.join();
  EXPECT_EQ(got, "piped");
  EXPECT_EQ(fs::status(pipe).type(), fs::file_type::fifo);
}

TEST_F(ConvertTest, CopyNamesItsDestinationWithoutFolderLevelsFromValues) {
  const std::string out = dir_.folder() + "out";
  fs::create_directories(out);
  dir_.Write("source.txt", "contents");
  object_ = MakeObject("../x", "MR");
  Run("copy " + dir_.File("source.txt") + " to " + out + "/%i.copy");
  EXPECT_EQ(Read("out/.._x.copy"), "contents");
  // A folder as destination takes the base name the object's stored file has.
  Run("copy " + dir_.File("source.txt") + " TO " + out);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(out)) copies += entry.is_regular_file();
  // One file comes from each copy. The second takes its name from the object, not from source.txt,
  // so the count is checked rather than a name.
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(Console().find("Failed to copy"), std::string::npos);
}

TEST_F(ConvertTest, ProgramsGetTheirValuesAsArgumentsNeverAsCode) {
  const std::string out = dir_.folder() + "out";
  fs::create_directories(out);
  const auto here = fs::current_path();
  // If a shell ran any of these IDs, touch X would create X in the working folder, so that folder
  // is made the one checked below.
  fs::current_path(out);
  for (const char* id : {"P;touch X", "$(touch X)", "'", "\"", "`touch X`"}) {
    object_ = MakeObject(id, "MR");
    Run("system touch " + out + "/id-%i");
  }
  fs::current_path(here);
  EXPECT_FALSE(fs::exists(out + "/X"));
  EXPECT_TRUE(fs::exists(out + "/id-P;touch X"));
  EXPECT_TRUE(fs::exists(out + "/id-$(touch X)"));
  // A lone quote is the telling case: a shell would see an unclosed string, whereas here it is
  // just part of the file name.
  EXPECT_TRUE(fs::exists(out + "/id-'"));
}

TEST_F(ConvertTest, ProcessWithReadsTheRewrittenObjectBack) {
  Configure("TempDir = " + dir_.folder() + "tmp");
  fs::create_directories(dir_.folder() + "tmp");
  const std::string copy_name = dir_.File("replace.sh");
  // The program replaces the file with one made from another object.
  auto other = MakeObject("CHANGED", "CT");
  std::string other_file = dir_.File("other.dcm");
  ASSERT_TRUE(SaveDICOMFile(other_file, other.get()));
  // The program receives the path of the object's file as its first argument and must leave its
  // result in that same file.
  dir_.Write("replace.sh", "#!/bin/sh\ncp " + other_file + " \"$1\"\n");
  dir_.Write("spoil.sh", "#!/bin/sh\necho garbage > \"$1\"\n");
  fs::permissions(dir_.File("replace.sh"), fs::perms::owner_all);
  fs::permissions(dir_.File("spoil.sh"), fs::perms::owner_all);
  Run("process with " + dir_.File("replace.sh"));
  EXPECT_EQ(Value(0x0010, 0x0020), "CHANGED ");
  // A result that cannot be read leaves the object as it was.
  Run("process with " + dir_.File("spoil.sh"));
  // The values compared are those of the first replacement, since that was the object's state when
  // the second program spoiled its file.
  EXPECT_EQ(Value(0x0010, 0x0020), "CHANGED ");
  EXPECT_EQ(Value(0x0008, 0x0060), "CT");
  EXPECT_NE(Console().find("object kept unchanged"), std::string::npos);
}

TEST_F(ConvertTest, SaveStatementsLeaveTheObjectWhole) {
  // A 4 x 4, 8-bit image of three frames.
  object_->SetUS(0x0028, 0x0002, 1);
  object_->SetStringVR(0x0028, 0x0004, "MONOCHROME2");
  object_->SetStringVR(0x0028, 0x0008, "3");
  object_->SetUS(0x0028, 0x0010, 4);
  object_->SetUS(0x0028, 0x0011, 4);
  object_->SetUS(0x0028, 0x0100, 8);
  object_->SetUS(0x0028, 0x0101, 8);
  object_->SetUS(0x0028, 0x0102, 7);
  object_->SetUS(0x0028, 0x0103, 0);
  // 4 x 4 pixels of one byte in three frames make 48 bytes. The values rise in steps of 5 to 235,
  // so they fit a byte and the frames differ.
  std::string pixels(48, '\0');
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 5);
  object_->Push(
      VR::Copy(0x7FE0, 0x0010, std::as_bytes(std::span(pixels.data(), pixels.size())), vrtype::OB));
  const std::string out = dir_.folder();
  Run("save bmp to " + out + "f.bmp size 64; save jpg as " + out + "%o.jpg frame 1; save gif to " +
      out + "g.gif; save to " + out + "copy.dcm; save frame 2 to " + out + "frame.dcm");
  // The first name itself contains the word to and must be kept whole, up to size. In the second
  // statement the name after as is the one that has to exist.
  Run("save bmp to " + out + "a to b.bmp size 32; save bmp to " + out + "x.bmp as " + out +
      "as.bmp");
  for (const char* name :
       {"f.bmp", "1.2.3.4.5.jpg", "g.gif", "copy.dcm", "frame.dcm", "a to b.bmp", "as.bmp"})
    EXPECT_TRUE(fs::exists(out + name)) << name;
  // Saving a picture or a single frame must work on a copy: the object still has all 48 bytes and
  // its frame count of 3, while frame.dcm holds the 16 bytes of one frame.
  EXPECT_EQ(object_->GetVR(0x7FE0, 0x0010)->Length, 48u);
  EXPECT_EQ(Value(0x0028, 0x0008), "3 ");
  auto frame = LoadDICOMFile(out + "frame.dcm");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->GetVR(0x7FE0, 0x0010)->Length, 16u);
}

// An import converter added to dicom.ini while the server reads its settings is seen once the
// settings are, and is not lost to a list made from the file as it was just before.
TEST_F(ConvertTest, AnAddedImportConverterIsSeenWithTheSettings) {
  // This first call comes before any converter is configured, so an empty list may already be held
  // when the file changes.
  EXPECT_TRUE(tarvo::convert::ConfiguredImportConverters().empty());
  dir_.Write("dicom.ini", "[sscscp]\nMAGDevices = 1\nMAGDevice0 = " + dir_.folder() +
                              "mag0/\nImportConverter0 = set 0008,0080 to \"X\"\n");
  (void)tarvo::convert::ConfiguredImportConverters();  // the settings may not have moved yet
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The list holds converter numbers, not their text, so ImportConverter0 appears as 0.
  EXPECT_EQ(tarvo::convert::ConfiguredImportConverters(), std::vector<int>{0});
}

}  // namespace
}  // namespace tarvo::convert_test
