// The file work and the moves of archival over a temporary archive: what is copied, compared,
// re-pointed and deleted, and what is refused before anything changes.
#include <map>
#include <set>

#include "archival/archive_db.h"
#include "archival/device_move.h"
#include "archival/image_files.h"
#include "archival/jukebox.h"
#include "archival/selection.h"
#include "devices/device_dir.h"
#include "store/save.h"
#include "store/store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;
using archival::ImageRow;

std::string Store(Archive& a, const std::string& patient, int n) {
  Ids ids;
  ids.patient = patient;
  std::string digits;
  for (const unsigned char c : patient) digits += std::to_string(c);
  ids.study = "1.7." + digits;
  ids.series = ids.study + ".1";
  ids.sop = ids.series + "." + std::to_string(n);
  ids.image = std::to_string(n);
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids, 2000 + n), path), Saved::kNew);
  return path;
}

std::multiset<std::string> Devices(Archive&) {
  std::multiset<std::string> out;
  Database d;
  EXPECT_TRUE(archival::OpenArchiveDatabase(d));
  EXPECT_TRUE(d.Query("DICOMImages", "ImagePat, DeviceName"));
  char patient[256] = {}, device[256] = {};
  d.BindField(1, kBindText, patient, sizeof patient, nullptr);
  d.BindField(2, kBindText, device, sizeof device, nullptr);
  while (d.NextRecord()) out.insert(std::string(patient) + "@" + device);
  return out;
}

std::vector<ImageRow> RowsOf(const std::string& patient, const std::string& device) {
  Database d;
  EXPECT_TRUE(archival::OpenArchiveDatabase(d));
  return archival::RowsFor(d, archival::KeyLevel::kPatient, patient, device, "").value();
}

TEST(ArchivalFiles, DeleteRemovesOnlyFilesWithACopy) {
  Archive a;
  for (int n = 0; n < 3; ++n) Store(a, "P1", n);
  const auto rows = RowsOf("P1", "MAG0");
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(archival::CopyRows(rows, a.Mag(0), a.Mag(1)));
  ASSERT_TRUE(archival::CompareRows(rows, a.Mag(0), a.Mag(1)));

  // The copy of the second file goes missing: the walk stops at it; the first is deleted.
  fs::remove(JoinStoredName(a.Mag(1), rows[1].object_file));
  EXPECT_FALSE(archival::CompareRows(rows, a.Mag(0), a.Mag(1)));
  EXPECT_EQ(archival::DeleteRows(rows, a.Mag(0), a.Mag(1)), 0);
  EXPECT_EQ(FileCount(a.Mag(0)), 2);
  // A source already gone whose copy exists is skipped; without a copy folder a missing file
  // is an error and the walk goes on.
  EXPECT_EQ(archival::DeleteRows({rows[0]}, a.Mag(0), a.Mag(1)), 1);
  EXPECT_EQ(archival::DeleteRows(rows, a.Mag(0), ""), 0);
  EXPECT_EQ(FileCount(a.Mag(0)), 0);
  EXPECT_TRUE(fs::exists(a.Mag(0)));  // the device folder stays, emptied levels go
  EXPECT_TRUE(fs::is_empty(a.Mag(0)));
}

TEST(ArchivalFiles, RefusedNamesAndMovesThatWouldReplace) {
  Archive a;
  Store(a, "P1", 0);
  auto rows = RowsOf("P1", "MAG0");
  ASSERT_EQ(rows.size(), 1u);
  // A stored name that climbs out of its folder fails like a file that cannot be copied.
  std::vector<ImageRow> bad = rows;
  bad[0].object_file = "..\\..\\etc\\passwd";
  EXPECT_EQ(archival::CopyRows(bad, a.Mag(0), a.Mag(1)), 0);
  EXPECT_EQ(archival::TestReadRows(bad, a.Mag(0)), 0);

  // A move onto an existing file fails and both files stay as they were.
  ASSERT_TRUE(archival::CopyRows(rows, a.Mag(0), a.Mag(1)));
  std::vector<ImageRow> moved;
  EXPECT_EQ(archival::MoveRows(rows, a.Mag(0), a.Mag(1), moved), 0);
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(FileCount(a.Mag(0)), 1);
  EXPECT_EQ(FileCount(a.Mag(1)), 1);
  EXPECT_EQ(archival::TestReadRows(rows, a.Mag(0)), 1);
}

TEST(ArchivalMoves, RepointingTouchesOnlyTheRowsGiven) {
  Archive a;
  Store(a, "P1", 0);
  Store(a, "P1", 1);
  auto rows = RowsOf("P1", "MAG0");
  ASSERT_EQ(rows.size(), 2u);
  rows.pop_back();  // as if stored after the files were copied
  ASSERT_TRUE(archival::RepointRows(a.db, rows, "MAG1"));
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"P1@MAG0", "P1@MAG1"}));
}

TEST(ArchivalMoves, OneFolderUnderTwoNamesIsRefused) {
  Archive a;
  Store(a, "P1", 0);
  ASSERT_TRUE(UpdateImageDevice("MAG0", "", "MAG0.Archiving"));
  EXPECT_EQ(MoveDataToDevice("MAG0.Archiving", "MAG0"), 0);
  EXPECT_EQ(MoveSeriesToDevice("MAG0.Archiving", "MAG0"), 0);
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"P1@MAG0.Archiving"}));
  EXPECT_EQ(FileCount(a.Mag(0)), 1);
}

TEST(ArchivalMoves, RenamePathMovesEverythingOrNothing) {
  Archive a;
  for (int n = 0; n < 2; ++n) Store(a, "P1", n);
  for (int n = 0; n < 2; ++n) Store(a, "P2", n);
  const auto p2 = RowsOf("P2", "MAG0");
  // P2's folder on MAG1 cannot be made: a file holds its name.
  const std::string level = p2[0].object_file.substr(0, p2[0].object_file.find('\\'));
  std::ofstream(a.Mag(1) + level).put('x');
  const auto before = Devices(a);
  EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 0);
  EXPECT_EQ(Devices(a), before);
  EXPECT_EQ(FileCount(a.Mag(0)), 4);
  fs::remove(a.Mag(1) + level);

  EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 1);
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"P1@MAG1", "P1@MAG1", "P2@MAG1", "P2@MAG1"}));
  EXPECT_EQ(FileCount(a.Mag(0)), 0);
  EXPECT_EQ(FileCount(a.Mag(1)), 4);
  EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 0);  // nothing to do
}

// Makes the third DeviceName update of DICOMImages (and every later one) fail.
void FailFromTheThirdRepoint(Database& db) {
  ASSERT_TRUE(
      db.Exec("CREATE TABLE Repoints (N integer); INSERT INTO Repoints VALUES (0); "
              "CREATE TRIGGER Third BEFORE UPDATE OF DeviceName ON DICOMImages BEGIN "
              "UPDATE Repoints SET N = N + 1; "
              "SELECT RAISE(ABORT, 'third row') WHERE (SELECT N FROM Repoints) >= 3; END"));
}

// Every row's file is in the folder of the device the row names.
void ExpectEveryRowsFile(const std::map<std::string, std::string>& folders) {
  Database d;
  ASSERT_TRUE(archival::OpenArchiveDatabase(d));
  ASSERT_TRUE(d.Query("DICOMImages", "DeviceName, ObjectFile"));
  char device[256] = {}, file[256] = {};
  d.BindField(1, kBindText, device, sizeof device, nullptr);
  d.BindField(2, kBindText, file, sizeof file, nullptr);
  while (d.NextRecord())
    EXPECT_TRUE(fs::exists(JoinStoredName(folders.at(device), file))) << device << " " << file;
}

// A re-pointing that fails at its third row leaves every row and every source file as it was,
// on one file system (the files linked into the target) and across two (copied); once the
// fault is gone the move completes and only the target holds the files.
TEST(ArchivalMoves, AFailedRepointLeavesEveryRowAndFileAsBefore) {
  const fs::path shm = fs::path("/dev/shm") / ("tarvo_mag1_" + std::to_string(::getpid()));
  for (const bool across : {false, true}) {
    fs::remove_all(shm);
    fs::create_directories(shm);
    Archive a(across ? "MAGDevice1 = " + shm.string() + "/\n" : "");
    const std::string mag1 = across ? shm.string() + "/" : a.Mag(1);
    for (int n = 0; n < 3; ++n) Store(a, "P1", n);
    for (int n = 0; n < 2; ++n) Store(a, "P2", n);
    ASSERT_NO_FATAL_FAILURE(FailFromTheThirdRepoint(a.db));
    const auto before = Devices(a);
    EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 0);
    EXPECT_EQ(Devices(a), before) << across;
    EXPECT_EQ(FileCount(a.Mag(0)), 5);
    if (!across) {
      EXPECT_EQ(FileCount(mag1), 0);  // the links are taken away again
    }
    ExpectEveryRowsFile({{"MAG0", a.Mag(0)}, {"MAG1", mag1}});

    ASSERT_TRUE(a.db.Exec("DROP TRIGGER Third"));
    EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 1);
    EXPECT_EQ(Devices(a),
              (std::multiset<std::string>{"P1@MAG1", "P1@MAG1", "P1@MAG1", "P2@MAG1", "P2@MAG1"}));
    EXPECT_EQ(FileCount(a.Mag(0)), 0);
    EXPECT_EQ(FileCount(mag1), 5);
    ExpectEveryRowsFile({{"MAG1", mag1}});
  }
  fs::remove_all(shm);
}

// A move cut short after its links were made (a kill) is completed by the next run, which
// takes the names already there as made.
TEST(ArchivalMoves, AMoveCutShortIsCompletedByTheNextRun) {
  Archive a;
  for (int n = 0; n < 3; ++n) Store(a, "P1", n);
  for (const ImageRow& row : RowsOf("P1", "MAG0")) {
    const fs::path target = JoinStoredName(a.Mag(1), row.object_file);
    fs::create_directories(target.parent_path());
    fs::create_hard_link(JoinStoredName(a.Mag(0), row.object_file), target);
  }
  EXPECT_EQ(MoveDataToDevice("MAG0", "MAG1"), 1);
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"P1@MAG1", "P1@MAG1", "P1@MAG1"}));
  EXPECT_EQ(FileCount(a.Mag(0)), 0);
  EXPECT_EQ(FileCount(a.Mag(1)), 3);
}

// Staging on one file system: a file that cannot be staged, or a re-pointing that fails at its
// third row, leaves every patient's rows and on-line files as they were and nothing staged.
TEST(ArchivalJukebox, AFailedStagingLeavesEveryPatientAsItWas) {
  const fs::path cache = fs::temp_directory_path() / ("tarvo_cache_" + std::to_string(::getpid()));
  const std::string stage = (cache / "jb0_cd3").string() + "/";
  for (const bool trigger : {false, true}) {
    fs::remove_all(cache);
    Archive a("CACHEDevices = 1\nCACHEDevice0 = " + cache.string() +
              "/jb%d_cd%d\nJUKEBOXDevices = 1\nJUKEBOXDevice0 = " + cache.string() + "/cd%d\n");
    for (int n = 0; n < 2; ++n) Store(a, "P1", n);
    for (int n = 0; n < 2; ++n) Store(a, "P2", n);
    ASSERT_TRUE(UpdateImageDevice("MAG0", "", "MAG0.Archiving"));
    const auto p2 = RowsOf("P2", "MAG0.Archiving");
    ASSERT_EQ(p2.size(), 2u);
    std::string blocker;
    if (trigger) {
      ASSERT_NO_FATAL_FAILURE(FailFromTheThirdRepoint(a.db));
    } else {
      // P2's second file has a namesake of other content in the staging folder.
      blocker = JoinStoredName(stage, p2[1].object_file);
      fs::create_directories(fs::path(blocker).parent_path());
      std::ofstream(blocker).put('x');
    }
    const auto before = Devices(a);
    EXPECT_EQ(ArchiveToJukebox("MAG0", "JUKEBOX0.3"), 0);
    EXPECT_EQ(Devices(a), before) << trigger;
    EXPECT_EQ(FileCount(a.Mag(0)), 4);
    EXPECT_EQ(FileCount(cache), trigger ? 0 : 1);
    ExpectEveryRowsFile({{"MAG0.Archiving", a.Mag(0)}});

    if (trigger) {
      ASSERT_TRUE(a.db.Exec("DROP TRIGGER Third"));
    } else {
      fs::remove(blocker);
    }
    EXPECT_EQ(ArchiveToJukebox("MAG0", "JUKEBOX0.3"), 1);
    EXPECT_EQ(FileCount(a.Mag(0)), 0);
    EXPECT_EQ(FileCount(stage), 4);
    ExpectEveryRowsFile({{"JUKEBOX0.3", stage}});
  }
  fs::remove_all(cache);
}

TEST(ArchivalSelection, PatternMarksKeepTheirDeviceAndKeysAreExact) {
  Archive a;
  Store(a, "12*", 0);
  Store(a, "123", 0);
  Store(a, "9", 0);
  ASSERT_TRUE(UpdateImageDevice("MAG0", "9", "MAG1"));
  Database& db = a.db;
  ASSERT_TRUE(archival::MarkForArchival(db, archival::KeyLevel::kPatient, "12*", "MAG?"));
  ASSERT_TRUE(archival::MarkForArchival(db, archival::KeyLevel::kPatient, "9", "MAG?"));
  EXPECT_EQ(Devices(a),
            (std::multiset<std::string>{"12*@MAG0.Archiving", "123@MAG0", "9@MAG1.Archiving"}));
  std::vector<std::string> list;
  EXPECT_EQ(MakePatientList("MAG?.Archiving", list), 2);
  EXPECT_EQ(ComputePatientSize("MAG?.Archiving", "12*", 0), 1);
  EXPECT_EQ(ComputePatientSize("MAG0.Archiving", "12", 0), 0);
  ASSERT_EQ(ResetArchiveFlags(), 1);
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"12*@MAG0", "123@MAG0", "9@MAG1"}));
}

// A stored device name that holds a wildcard is marked as it stands: it does not take the
// rows of the devices it would match as a pattern.
TEST(ArchivalSelection, StoredNamesAreMarkedAsTheyStand) {
  Archive a;
  Store(a, "P1", 0);
  Store(a, "P1", 1);
  const auto rows = RowsOf("P1", "MAG0");
  ASSERT_EQ(rows.size(), 2u);
  ASSERT_TRUE(a.db.Exec("UPDATE DICOMImages SET DeviceName = 'MAG?' WHERE SOPInstanc = '" +
                        rows[0].sop + "'"));
  ASSERT_TRUE(a.db.Exec("UPDATE DICOMImages SET DeviceName = 'MAGX' WHERE SOPInstanc = '" +
                        rows[1].sop + "'"));
  ASSERT_TRUE(archival::MarkForArchival(a.db, archival::KeyLevel::kPatient, "P1", "MAG*"));
  EXPECT_EQ(Devices(a), (std::multiset<std::string>{"P1@MAG?.Archiving", "P1@MAGX.Archiving"}));
}

TEST(ArchivalSeries, AgeTest) {
  const long long now = *archival::SeriesDateTime("20240601") + 3600;
  const auto day = [](const char* d) { return archival::SeriesDateTime(d); };
  const struct {
    const char* date;
    int age;
    bool kept;
  } cases[] = {{"20240401", 30, true},   {"20240520", 30, false}, {"20240520", -30, true},
               {"20240401", -30, false}, {"", 30, true},          {"", -30, false},
               {"2024x401", 0, true},    {"20240601", 0, true}};
  for (const auto& c : cases)
    EXPECT_EQ(archival::PassesAge(day(c.date), c.age, now), c.kept) << c.date << " " << c.age;
}

}  // namespace
