/*
 * Writes small configuration files, runs the settings and device readers on them, and checks the
 * values, defaults and limits that come out. A fixture test first calls Use, which points the
 * process-wide configuration at its scratch folder, then runs one or both readers, and then takes
 * a snapshot. Several tests keep an old snapshot across a re-read to show that its holder still
 * sees the old values. The debug level test needs no file.
 */
#include "runtime/settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/ini.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

class SettingsTest : public ::testing::Test {
 protected:
  // The file keeps its name from one call to the next, so the cache is dropped last to make the
  // next read see the new text.
  void Use(std::string_view ini_text) {
    SetBaseDir(scratch_.folder());
    SetConfigFile(scratch_.Write("dicom.ini", ini_text));
    SetRootConfig("sscscp");
    ResetIniCache();
  }
  // Runs both readers before taking the snapshot, so it holds the results of each. The device
  // tests run the second reader alone.
  std::shared_ptr<const Settings> ReadBoth() {
    ReadServerSettings();
    ReadMainConfig();
    return CurrentSettings();
  }
  ScratchFolder scratch_;
};

TEST_F(SettingsTest, MinimalFileGivesDefaults) {
  Use("[sscscp]\nTCPPort = 11112\n");
  const auto s = ReadBoth();
  EXPECT_EQ(s->TCPPort, "11112");
  EXPECT_EQ(s->MyACRNema, "none");
  // Default file names are placed in the base folder, whose trailing '/' lets the name be added
  // directly.
  EXPECT_EQ(s->kFactorFile, scratch_.folder() + "dicom.sql");
  EXPECT_EQ(s->ACRNemaMap, scratch_.folder() + "acrnema.map");
  EXPECT_EQ(s->SOPClassList, scratch_.folder() + "tarvosop.lst");
  EXPECT_EQ(s->SQLHost, "localhost");
  EXPECT_EQ(s->SQLServer, "");
  EXPECT_EQ(s->Password, "");  // no password is built in
  EXPECT_EQ(s->TruncateFieldNames, 10);
  EXPECT_EQ(s->WorkListReturnsISO_IR, 100);
  EXPECT_EQ(s->OperatorConsole, "\\\\.\\pipe\\StoreKeepStatus");
  // The list ends in a comma even when it is empty; a filled one gets its comma added, as the
  // value rules test shows.
  EXPECT_EQ(s->AllowTruncate, ",");
  EXPECT_EQ(s->TCPIPTimeOut, 300);
  EXPECT_EQ(s->QueueSize, 128);
  EXPECT_EQ(s->gJpegQuality, 95);
  EXPECT_EQ(s->StorageFailedErrorCode, 272);
  EXPECT_EQ(s->IncomingCompression, "");
}

TEST_F(SettingsTest, StoreKeepNamesTheMainSection) {
  Use("[sscscp]\nStoreKeep = SERVER2\nMyACRNema = ROOT\n[SERVER2]\nMyACRNema = SECOND\n");
  EXPECT_EQ(MainSection(), "SERVER2");
  // StoreKeep moves the reading to [SERVER2], so the value set in [sscscp] is passed over.
  EXPECT_EQ(ReadBoth()->MyACRNema, "SECOND");
}

TEST_F(SettingsTest, ValueRules) {
  Use("[sscscp]\n"
      "kFactorFile = C:\\cfg\\my.sql\n"
      "ACRNemaMap = my.map\n"
      "SQLHost =\n"
      "Edition = solvenda\n"
      "WorkListReturnsISO_IR_100 = 1\n"
      "FileCompressMode = 7\n"
      "AllowTruncate = PatientName,StudyDescription\n"
      "MyACRNema = A_TITLE_LONGER_THAN_SIXTY_FOUR_CHARACTERS_0123456789_0123456789_0123\n");
  const auto s = ReadBoth();
  // A name with a folder is kept and has its backslashes turned, while the bare "my.map" is placed
  // in the base folder.
  EXPECT_EQ(s->kFactorFile, "C:/cfg/my.sql");
  EXPECT_EQ(s->ACRNemaMap, scratch_.folder() + "my.map");
  // A key that is present but empty counts as missing here and gives the default.
  EXPECT_EQ(s->SQLHost, "localhost");
  EXPECT_EQ(s->EditionCode, 2);
  // The key ending in _100 is a switch: 1 gives 100, and 0 gives 0, as in the next test.
  EXPECT_EQ(s->WorkListReturnsISO_IR, 100);
  EXPECT_EQ(s->DroppedFileCompression, "n7");
  EXPECT_EQ(s->IncomingCompression, "n7");
  EXPECT_EQ(s->FileCompressMode, 0);  // out of range for the main reader
  EXPECT_EQ(s->AllowTruncate, "PatientName,StudyDescription,");
  // Titles are cut to 63 characters.
  EXPECT_EQ(s->MyACRNema.size(), 63u);
}

TEST_F(SettingsTest, EditionsAndCharacterSets) {
  // Each case has the file's text, the edition code and the character set. An unknown edition
  // gives code 1, and a missing character set key gives 100.
  const std::tuple<const char*, int, int> cases[] = {
      {"Edition = Grovella\nWorkListReturnsISO_IR = 192\n", 1, 192},
      {"Edition = MAGNATURA\nWorkListReturnsISO_IR_100 = 0\n", 3, 0},
      {"Edition = other\n", 1, 100},
  };
  for (const auto& [text, code, charset] : cases) {
    Use(std::string("[sscscp]\n") + text);
    const auto s = ReadBoth();
    EXPECT_EQ(s->EditionCode, code) << text;
    EXPECT_EQ(s->WorkListReturnsISO_IR, charset) << text;
  }
}

TEST_F(SettingsTest, EmptyReadAheadKeyTakesItsDefaultAndReadingGoesOn) {
  Use("[sscscp]\nEnableReadAheadThread =\nWorkListMode =\nTCPIPTimeOut = 77\n");
  const auto s = ReadBoth();
  EXPECT_EQ(s->EnableReadAheadThread, 1);
  EXPECT_EQ(s->WorkListMode, 0);
  // This key stands behind the two empty ones, so 77 shows that neither of them ended the reading.
  EXPECT_EQ(s->TCPIPTimeOut, 77);
}

TEST_F(SettingsTest, ReReadSwapsASnapshotAndRestoresDeletedKeys) {
  Use("[sscscp]\nQueueSize = 5\nVirtualServerFor3 = PEER,x\nVirtualServerPerSeries3 = 2\n");
  const auto before = ReadBoth();
  EXPECT_EQ(before->QueueSize, 5);
  EXPECT_EQ(before->VirtualServerFor[3], "PEER,x");
  EXPECT_EQ(before->VirtualServerPerSeries[3], 2);
  Use("[sscscp]\n");
  const auto after = ReadBoth();
  // The key is gone from the file, so the re-read has to put the default 128 in place of the 5
  // instead of leaving it.
  EXPECT_EQ(after->QueueSize, 128);
  EXPECT_EQ(before->QueueSize, 5);  // a held snapshot never changes under its reader
}

TEST_F(SettingsTest, ChangesByNameAndByEdit) {
  Use("[sscscp]\n");
  ReadBoth();
  // Names are matched without regard to case, for both setting and getting.
  EXPECT_TRUE(SetIntSetting("gjpegquality", 80));
  EXPECT_EQ(GetIntSetting("gJpegQuality"), 80);
  EXPECT_FALSE(SetIntSetting("NoSuchSetting", 1));
  EXPECT_TRUE(SetTextSetting("IncomingCompression", "j2-and-much-longer-text"));
  // The text is cut to its first 15 characters.
  EXPECT_EQ(GetTextSetting("incomingcompression"), "j2-and-much-lon");
  ChangeSettings([](Settings& s) { s.TCPPort = "5104"; });
  EXPECT_EQ(CurrentSettings()->TCPPort, "5104");
}

TEST_F(SettingsTest, ReadersNeverSeeAHalfWrittenValueDuringReReads) {
  // The two values differ in both letter and length, so a mixture or a cut value equals neither.
  const std::string a(60, 'A'), b(40, 'B');
  Use("[sscscp]\nMyACRNema = " + a + "\n");
  ReadBoth();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const std::string seen = CurrentSettings()->MyACRNema;
        // Goes by way of the configuration file's text instead of the snapshot, so both ways of
        // reading are tested against the rewrites.
        const std::string read = GetMainIni("MyACRNema", "none");
        if ((seen != a && seen != b) || (read != a && read != b)) ++bad;
      }
    });
  }
  // Round 0 writes b over the initial a, and the rounds then alternate, so the value changes in
  // each one.
  for (int i = 0; i < 200; ++i) {
    // Replaced in one step, as the editing server commands do.
    ASSERT_TRUE(platform::ReplaceFile(scratch_.File("dicom.ini"),
                                      "[sscscp]\nMyACRNema = " + (i % 2 ? a : b) + "\n"));
    ResetIniCache();
    ReadBoth();
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(DebugLevel, ThreadRaiseStaysOnItsThread) {
  SetDebugLevel(1);
  {
    ThreadDebugRaise raise(4);
    // The raise is added to the common level: 1 + 4 = 5. It ends with the scope, which brings back
    // 1.
    EXPECT_EQ(GetDebugLevel(), 5);
    int seen_elsewhere = -1;
    std::thread([&] { seen_elsewhere = GetDebugLevel(); }).join();
    EXPECT_EQ(seen_elsewhere, 1);
  }
  EXPECT_EQ(GetDebugLevel(), 1);
  // The level is shared by the whole process, so it is put back for tests that run later.
  SetDebugLevel(0);
}

TEST_F(SettingsTest, DeviceTable) {
  Use("[sscscp]\n");
  ReadMainConfig();
  auto d = CurrentDevices();
  ASSERT_EQ(d->MAG.size(), 1u);
  // A file that names no devices still gives one MAG device, with "NULL" as its folder.
  EXPECT_EQ(d->MAG[0], "NULL");
  EXPECT_TRUE(d->MIRROR.empty() && d->CACHE.empty() && d->JUKEBOX.empty());
  EXPECT_EQ(d->MAGDeviceFullThreshHold, 30);
  EXPECT_EQ(d->ArchiveConverter0Length, 0);

  Use("[sscscp]\nMAGDevices = 3\nMAGDevice0 = /data/\nCACHEDevices = 1\n"
      "CACHEDevice0 = /cache/%d_%d\nLRUSort = StudyDate\nArchiveConverter0 = nop\n"
      "JUKEBOXDevices = abc\n");
  ReadMainConfig();
  // Still the list from the first read, since d is replaced only on the next line.
  const auto held = d;
  d = CurrentDevices();
  ASSERT_EQ(d->MAG.size(), 3u);
  EXPECT_EQ(d->MAG[0], "/data/");
  // The count of 3 makes room for devices 1 and 2, which have no folder in the file and get
  // "NULL".
  EXPECT_EQ(d->MAG[2], "NULL");
  EXPECT_EQ(d->CACHE, std::vector<std::string>{"/cache/%d_%d"});
  // A count that is not a number gives no devices.
  EXPECT_TRUE(d->JUKEBOX.empty());
  EXPECT_EQ(d->LRUSort, "StudyDate");
  EXPECT_EQ(d->ArchiveConverter0Length, 3);
  EXPECT_EQ(held->MAG.size(), 1u);  // readers keep the list they hold
  EXPECT_EQ(MAG0Folder(), "/data/");

  Use("[sscscp]\nMAGDevices = 0\n");
  ReadMainConfig();
  // An explicit 0 gives an empty list, unlike a missing key, so asking for the folder of device 0
  // must cope with there being none.
  EXPECT_TRUE(CurrentDevices()->MAG.empty());
  EXPECT_EQ(MAG0Folder(), "");
}

TEST_F(SettingsTest, DeviceFolderOf499CharactersIsKept) {
  const std::string folder(499, 'f');
  // The mirror folder has 500 characters, one more than is kept, so its final "x" is lost.
  Use("[sscscp]\nMAGDevice0 = " + folder + "\nMIRRORDevices = 1\nMIRRORDevice0 = " + folder +
      "x\n");
  ReadMainConfig();
  EXPECT_EQ(CurrentDevices()->MAG[0], folder);
  EXPECT_EQ(CurrentDevices()->MIRROR[0], folder);  // cut to 499
}

}  // namespace
}  // namespace tarvo
