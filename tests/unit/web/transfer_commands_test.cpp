// Move requests, export, and the device commands' refusal of unknown device names.
#include "web/transfer_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "store/save.h"
#include "store/store_fixture.h"
#include "web/web_fixture.h"

namespace tarvo::web {
namespace {

using store_test::Archive;
using store_test::MakeObject;
using store_test::StoreObject;

// The message id decides how the fields after the two titles are read, so the same kind of text
// can land in different members.
TEST(MoveRequestTest, FieldsPatientPrefixesAndMessageIds) {
  struct Case {
    const char* arguments;
    int id;
    const char* patient;
    const char* study;
    const char* series;
    const char* date;
  };
  // With id 7 a patient prefix ends at the last colon, so P:X:1.2.3 gives patient P:X and study
  // 1.2.3. Id 9 takes the series before the study, id 10 the study before the series.
  const Case cases[] = {
      {"A,B,PAT", 6, "PAT", "", "", ""},
      {"A,B,1.2.3", 7, "", "1.2.3", "", ""},
      {"A,B,P:X:1.2.3", 7, "P:X", "1.2.3", "", ""},
      {"A,B,ACC42", 7777, "", "ACC42", "", ""},
      {"A,B,20240101-20240131", 8, "", "", "", "20240101-20240131"},
      {"A,B,P:1.2.3.4,1.2.3", 9, "P", "1.2.3", "1.2.3.4", ""},
      {"A,B,P,1.2,1.2.3", 10, "P", "1.2", "1.2.3", ""},
  };
  for (const Case& c : cases) {
    const auto move = MoveRequestOf(c.arguments, c.id);
    // Fatal, since the checks below dereference the result.
    ASSERT_TRUE(move) << c.arguments;
    EXPECT_EQ(move->source, "A");
    EXPECT_EQ(move->destination, "B");
    EXPECT_EQ(move->message_id, c.id);
    EXPECT_EQ(move->patient_id, c.patient) << c.arguments;
    EXPECT_EQ(move->study, c.study) << c.arguments;
    EXPECT_EQ(move->series, c.series) << c.arguments;
    EXPECT_EQ(move->study_date, c.date) << c.arguments;
  }
  // Two titles without a key make no request.
  EXPECT_FALSE(MoveRequestOf("A,B", 10));
  EXPECT_FALSE(MoveRequestOf("A", 7));
}

TEST(MoveCommandTest, AnUnknownTitleAnswersTheFailureAndShortListsAnswerNothing) {
  Archive archive;
  web_test::Caller caller;
  caller.Run(&MoveStudyCommand, "NOSUCHAE,ALSONOT,1.2.3");
  EXPECT_EQ(caller.text,
            "1 Move failed from NOSUCHAE to ALSONOT: NOSUCHAE is not in the AE title map "
            "(acrnema.map)");
  // With no third field the command leaves the text empty, instead of reporting the unknown title.
  caller.Run(&MoveCommand, "NOSUCHAE,ALSONOT");
  EXPECT_EQ(caller.text, "");
}

TEST(DeviceCommandsTest, UnknownOrHostileDeviceNamesChangeNoRow) {
  Archive archive;
  std::string path;
  ASSERT_EQ(StoreObject(archive.db, MakeObject(), path), Saved::kNew);
  web_test::Caller caller;
  const std::string hostile[] = {"MAG0' OR '1'='1", "MAG0'; DROP TABLE DICOMImages; --", "MAG9",
                                 "X"};
  // Each name is tried as a rename target, as a source to select and as a source to move; the one
  // stored row must still read exactly MAG0 after all three.
  for (const std::string& device : hostile) {
    caller.Run(&RenameDeviceCommand, "MAG0," + device);
    caller.Run(&SelectSeriesToMoveCommand, device + ",0,0");
    caller.Run(&MoveSeriesToDeviceCommand, device + ",MAG0");
    EXPECT_EQ(archive.Count("DICOMImages", "DeviceName = 'MAG0'"), 1) << device;
  }
  caller.Run(&SelectSeriesToMoveCommand, "MAG0,0");  // one comma: nothing
  EXPECT_EQ(archive.Count("DICOMImages", "DeviceName = 'MAG0'"), 1);
  // The complete form marks the row by adding .Archiving to its device name.
  caller.Run(&SelectSeriesToMoveCommand, "MAG0,0,0");
  EXPECT_EQ(archive.Count("DICOMImages", "DeviceName = 'MAG0.Archiving'"), 1);
  // Takes the mark off again, so that the rename finds the row under plain MAG0.
  caller.Run(&RestoreMagFlagsCommand, "");
  caller.Run(&RenameDeviceCommand, "MAG0,MAG1");
  EXPECT_EQ(archive.Count("DICOMImages", "DeviceName = 'MAG1'"), 1);
}

TEST(ExportCommandTest, CgiOrNoTargetAnswersTheZipFile) {
  Archive archive;
  std::string path;
  ASSERT_EQ(StoreObject(archive.db, MakeObject(), path), Saved::kNew);
  web_test::Caller caller;
  // The last field, cgi, asks for the archive as a file to hand to the caller.
  caller.Run(&ExportCommand, "PAT1,,,,cgi");
  ASSERT_FALSE(caller.file.empty());
  EXPECT_TRUE(caller.file.ends_with(".zip"));
  EXPECT_GT(std::filesystem::file_size(caller.file), 0u);
  // The export leaves its file in place, so the test deletes it.
  std::filesystem::remove(caller.file);
  // An export names what it archives: not all of it, and no key with a wildcard.
  for (const char* arguments : {",,,,cgi", " , , , ,cgi", "*,,,,cgi", "PAT1,*,,,cgi",
                                "PAT1,,1.2.?,,cgi", "PAT1,1.2\\1.3,,,cgi"}) {
    // Keys made of blanks count as empty, and a backslash, which separates values in DICOM, is
    // refused like a wildcard.
    caller.Run(&ExportCommand, arguments);
    EXPECT_TRUE(caller.file.empty()) << arguments;
  }
  const std::string named = archive.root.string() + "/named.zip";
  caller.Run(&ExportCommand, "PAT1,,,," + named);
  // With a target path the zip is written there and no file is handed back.
  EXPECT_TRUE(caller.file.empty());
  EXPECT_TRUE(std::filesystem::exists(named));
}

}  // namespace
}  // namespace tarvo::web
