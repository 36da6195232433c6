// Device folders, stored-file paths, free space and device choice, file location.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "database/database.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "devices/locate.h"
#include "platform/env.h"
#include "runtime/device_config.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvo;

// Free space per folder, in MB, set by the test; other folders read as the real disk.
class SpaceEnv : public platform::EnvWrapper {
 public:
  SpaceEnv() : EnvWrapper(platform::Env::Default()) {}
  std::optional<std::uint64_t> FreeSpace(const fs::path& path) override {
    std::lock_guard hold(lock);
    std::string key = path.string();
    // Keys in mb end in '/', so a folder asked for with or without its final slash finds the same
    // entry.
    if (!key.empty() && key.back() != '/') key += '/';
    const auto it = mb.find(key);
    if (it == mb.end()) return EnvWrapper::FreeSpace(path);
    // A negative value plays a folder whose free space can't be read.
    if (it->second < 0) return std::nullopt;
    // MB to bytes: 20 becomes 20971520.
    return static_cast<std::uint64_t>(it->second) << 20;
  }
  // Guards mb, because FreeSpace may be called from a thread other than the one that sets the
  // values.
  std::mutex lock;
  std::map<std::string, long long> mb;
};

class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes running at the same time apart. Clearing the folder
    // first drops what an earlier run with the same ID may have left.
    root = fs::temp_directory_path() / ("tarvo_devices_" + std::to_string(::getpid()));
    fs::remove_all(root);
    for (const char* d : {"mag0", "mag1", "mirror0"}) fs::create_directories(root / d);
  }
  void TearDown() override { fs::remove_all(root); }
  std::string Folder(const char* name) { return (root / name).string() + "/"; }
  // Installs the table most tests share. Both thresholds are in MB: full is the level at or below
  // which a device counts as full, and a thresh of 0 turns off the fall-back to the roomiest
  // device.
  void Install(int thresh = 0, int full = 30) {
    DeviceTable t;
    t.MAG = {Folder("mag0"), (root / "mag1").string()};
    t.MIRROR = {Folder("mirror0")};
    t.CACHE = {"/c/jb%d_cd%04d"};
    t.JUKEBOX = {"/j/cd%d", "/j/bad%s"};
    t.MAGDeviceThreshHold = thresh;
    t.MAGDeviceFullThreshHold = full;
    InstallDevices(t);
  }
  fs::path root;
};

// Case and a trailing ".Archiving" or ".3" don't matter for MAG, and a bare "MAG" or "MAG?" means
// device 0. For CACHE the numbers after the dots fill the pattern in order: "CACHE0.1.17" gives
// jb1 and cd0017, and a missing number counts as 0.
TEST_F(DevicesTest, DeviceNamesMapToFolders) {
  Install();
  const std::string mag0 = Folder("mag0");
  const std::string mag1 = Folder("mag1");  // configured without the final '/'
  const struct {
    const char* name;
    std::string folder;
  } cases[] = {
      {"MAG0", mag0},
      {"mag0", mag0},
      {"Mag0.Archiving", mag0},
      {"MAG", mag0},
      {"MAG?", mag0},
      {"MAG0.3", mag0},
      {"MAG1", mag1},
      {"MAG2", ""},
      {"MAG-1", ""},
      {"MIRROR0", Folder("mirror0")},
      {"CACHE0.1.17", "/c/jb1_cd0017/"},
      {"CACHE0.1", "/c/jb1_cd0000/"},
      {"JUKEBOX0.5", "/j/cd5/"},
      {"JUKEBOX0", "/j/cd0/"},
      {"JUKEBOX1.5", ""},  // %s is no integer conversion
      {"DISK0", ""},
  };
  for (const auto& c : cases) {
    // Starts as junk so that a failed lookup has to clear it, not just return 0.
    std::string folder = "junk";
    EXPECT_EQ(GetDeviceDirectory(c.name, folder), c.folder.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(folder, c.folder) << c.name;
  }
  DeviceTable t;
  // Backslashes in a configured folder come back as '/', as the MAG1 check below shows.
  t.MAG = {"NULL", "D:\\data\\"};
  InstallDevices(t);
  // "NULL" is the reading of a missing MAGDevice0: no folder, never a folder of that name.
  EXPECT_EQ(DeviceFolder("MAG0"), "");
  EXPECT_EQ(StoredFilePath("MAG0", "p\\x.dcm"), "");
  EXPECT_EQ(DeviceFolder("MAG1"), "D:/data/");
}

TEST_F(DevicesTest, StoredNamesNeverLeaveTheDeviceFolder) {
  Install();
  // Stored names may use either separator; the resulting path has '/' only.
  EXPECT_EQ(StoredFilePath("MAG0", "PAT1\\1.2_0001.dcm"), Folder("mag0") + "PAT1/1.2_0001.dcm");
  EXPECT_EQ(StoredFilePath("MAG0", "PAT1/x.v2"), Folder("mag0") + "PAT1/x.v2");
  for (const char* bad : {"", "..\\x.dcm", "a\\..\\..\\x", "/etc/passwd", "\\x", "a\\.\\b",
                          "a\\\\b", "a\nb", "a/../../b"})
    EXPECT_EQ(StoredFilePath("MAG0", bad), "") << bad;
  // Refused for its length alone, since the name stays inside the folder.
  EXPECT_EQ(StoredFilePath("MAG0", std::string(256, 'a')), "");
  EXPECT_EQ(StoredFilePath("MAG7", "x.dcm"), "");

  // The ".." parts are resolved before the folders are compared, so a path may step out and back
  // in, but one that ends in /d/etc has no name inside the folder.
  EXPECT_EQ(PathInsideFolder("/d/mag0/../mag0/p/x.dcm", "/d/mag0/"), "p/x.dcm");
  EXPECT_EQ(PathInsideFolder("/d/mag0/../etc/x", "/d/mag0/"), std::nullopt);
  EXPECT_EQ(PathInsideFolder("/d/MAG0/x", "/d/mag0/"), std::nullopt);  // case counts
  // The doubled slash disappears from the returned name, which then has the form StoredFilePath
  // accepts.
  const auto found = FindMAGDeviceOfPath(Folder("mag1") + "p//x.dcm");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->device, "MAG1");
  EXPECT_EQ(found->name, "p/x.dcm");
}

TEST_F(DevicesTest, DeviceChoiceFollowsTheThresholds) {
  SpaceEnv env;
  platform::ScopedEnv scoped(env);
  std::atomic<int> purges{0};
  // The callback keeps a reference to the local counter, so it must be taken out again before this
  // test returns.
  SetOutOfSpacePurge([&](int need) {
    EXPECT_EQ(need, 1500);
    ++purges;
    return 1;
  });
  auto set = [&](long long m0, long long m1, long long r0) {
    std::lock_guard hold(env.lock);
    env.mb = {{Folder("mag0"), m0}, {Folder("mag1"), m1}, {Folder("mirror0"), r0}};
  };
  // Waits up to about a second (500 times 2 ms) for the purge to end, so that the counter can be
  // compared.
  auto wait_purge = [&] {
    for (int i = 0; i < 500 && OutOfSpaceThreadRunning(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  std::string device;
  Install(500, 30);
  set(20, 400, 0);
  // MAG0 has 20 MB and is full at 30, so MAG1 with 400 is chosen. No MAG device reaches the
  // threshold of 500, so one purge starts as well.
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted | kMirrorAllowed), 1);
  EXPECT_EQ(device, "MAG1");
  wait_purge();
  EXPECT_EQ(purges.load(), 1);
  set(800, 0, 0);
  // MAG0's 800 MB is above 500, so no purge is added although MAG1 has nothing free.
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted | kMirrorAllowed), 1);
  EXPECT_EQ(device, "MAG0");
  EXPECT_EQ(purges.load(), 1);
  set(30, 30, 31);  // exactly the full threshold is full
  // Both MAG devices are full at 30, and the mirror's 31 is just enough. It may be chosen because
  // kMirrorAllowed is set.
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted | kMirrorAllowed), 1);
  EXPECT_EQ(device, "MIRROR0");
  set(20, 25, 0);
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted | kMirrorAllowed), 1);
  EXPECT_EQ(device, "MAG1");  // fall-back to the most free
  wait_purge();
  EXPECT_EQ(purges.load(), 2);
  // The same 20 and 25 MB that just led to MAG1 now give no device, because the fall-back is
  // forbidden.
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted | kNoFallback), 0);
  EXPECT_EQ(ChooseStoreDevice(device, 0), 0);
  Install(0, 30);
  // With MAGDeviceThreshHold at 0 there is no fall-back even without kNoFallback.
  EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted), 0);

  set(-1, 5, 0);  // unreadable: a substitute of 1000
  // MAG0's substitute of 1000 beats MAG1's real 5, so the maximum is marked as a substitute and
  // not as a measured value.
  const FreeSpaceReading r = MaxMAGFreeSpaceReading();
  EXPECT_EQ(r.mb, 1000u);
  EXPECT_TRUE(r.substitute);
  set(7, 9, 0);
  EXPECT_FALSE(MaxMAGFreeSpaceReading().substitute);
  EXPECT_EQ(MostFreeMAGDevice(), 1);
  // Only MAG0 and MAG1 are configured; an index past them reads as no space.
  EXPECT_EQ(MAGFreeSpace(2), 0u);
  EXPECT_EQ(MostFreeCACHEDevice(0), 0);
  SetOutOfSpacePurge(nullptr);
}

TEST_F(DevicesTest, ADeviceWithoutFolderTakesNothingAndTheRefusalSaysWhy) {
  SpaceEnv env;
  platform::ScopedEnv scoped(env);
  SetOutOfSpacePurge([](int) { return 1; });
  {
    std::lock_guard hold(env.lock);
    env.mb = {{Folder("mag1"), 20}, {".", 90000}};
  }
  for (const char* missing : {"NULL", ""}) {
    DeviceTable t;
    t.MAG = {missing, Folder("mag1")};
    t.MAGDeviceThreshHold = 500;  // the fall-back to the roomiest device applies too
    t.MAGDeviceFullThreshHold = 30;
    InstallDevices(t);
    std::string device;
    // MAG1's 20 MB is below the full threshold of 30, so it is reached only by the fall-back. A
    // folder-less MAG0 must not win that comparison.
    EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted), 1) << missing;
    EXPECT_EQ(device, "MAG1") << missing;  // never the folder-less MAG0
    EXPECT_EQ(MAG0Folder(), "") << missing;
    // The refusal goes through the MAG devices in order and gives the reason for each, so an
    // operator can tell a missing setting from a full disk.
    EXPECT_EQ(NoStoreDeviceText(),
              "*** Out of disk space: MAG0 has no folder (MAGDevice0 is missing or empty in "
              "dicom.ini); MAG1 " +
                  Folder("mag1") +
                  " has 20 MB free; a device takes objects only above MAGDeviceFullThreshHold "
                  "= 30 MB");
    // With no device that has a folder, disk space isn't the cause, and the text opens with
    // "Nothing stored" instead.
    t.MAG = {missing};
    InstallDevices(t);
    EXPECT_EQ(ChooseStoreDevice(device, kDeviceWanted), 0) << missing;
    EXPECT_EQ(NoStoreDeviceText(),
              "*** Nothing stored: MAG0 has no folder (MAGDevice0 is missing or empty in "
              "dicom.ini)");
  }
  // The loop may have started an out-of-space thread, so it gets about a second to end before the
  // callback and env go away.
  for (int i = 0; i < 500 && OutOfSpaceThreadRunning(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  SetOutOfSpacePurge(nullptr);
}

TEST_F(DevicesTest, FilesAreLocatedOnOtherDevices) {
  Install();
  std::ofstream(root / "mirror0" / "a.dcm") << "x";
  fs::create_directories(root / "mag1" / "p");
  std::ofstream(root / "mag1" / "p" / "b.dcm") << "x";
  std::ofstream(root / "mag0" / "c.dcm") << "x";
  fs::create_directories(root / "mag0" / "d.dcm");  // a folder is no file
  std::string folder;
  // The named device is tried first; the following calls find files on the mirror and on the other
  // MAG device, and folder tells where.
  EXPECT_EQ(LocateImageFile("MAG0", folder, "c.dcm"), 1);
  EXPECT_EQ(folder, Folder("mag0"));
  EXPECT_EQ(LocateImageFile("MAG0", folder, "a.dcm"), 1);
  EXPECT_EQ(folder, Folder("mirror0"));
  EXPECT_EQ(LocateImageFile("MAG0", folder, "p\\b.dcm"), 1);
  EXPECT_EQ(folder, Folder("mag1"));
  // An unknown device name doesn't stop the search of the configured ones.
  EXPECT_EQ(LocateImageFile("TAPE3", folder, "p\\b.dcm"), 1);
  EXPECT_EQ(LocateImageFile("MAG0", folder, "d.dcm"), 0);
  EXPECT_EQ(folder, "");
  // The file does exist at that place, but a name that climbs out of the device folder is refused
  // before it can match.
  EXPECT_EQ(LocateImageFile("MAG0", folder, "..\\mag1\\p\\b.dcm"), 0);
  // What is missing is named with the whole path where it belongs.
  EXPECT_EQ(MissingFileText("MAG0", "p\\d.dcm"),
            "MAG0 p\\d.dcm (no file at " + Folder("mag0") + "p/d.dcm)");
  EXPECT_EQ(MissingFileText("MAG7", "d.dcm"), "MAG7 d.dcm (MAG7 has no folder)");
  EXPECT_EQ(MissingFileText("MAG0", "..\\d.dcm"),
            "MAG0 ..\\d.dcm (the name leaves the device's folder)");
}

TEST_F(DevicesTest, UsedKilobytesCountFilesOneLevelDown) {
  Install();
  for (const char* d : {"p1", "Incoming", "bin", "p1/deep"})
    fs::create_directories(root / "mag0" / d);
  std::ofstream(root / "mag0" / "p1" / "a") << std::string(2048, 'x');
  std::ofstream(root / "mag0" / "p1" / "deep" / "b") << std::string(4096, 'x');
  std::ofstream(root / "mag0" / "Incoming" / "c") << std::string(4096, 'x');
  std::ofstream(root / "mag0" / "bin" / "c") << std::string(4096, 'x');
  std::ofstream(root / "mag0" / "top") << std::string(4096, 'x');
  // Only p1/a counts: 2048 bytes are 2 KB. Files at the top, files two levels down, and those in
  // Incoming and bin are left out.
  EXPECT_EQ(DeviceUsedKB("MAG0"), 2);
  EXPECT_EQ(DeviceUsedKB("MAG9"), -1);
  EXPECT_EQ(IsDirectory(Folder("mag0")), 1);
  EXPECT_EQ(IsDirectory((root / "mag0" / "top").string()), 0);
  // Usage is kept for MAG devices; the same call for a mirror changes nothing and returns 0.
  EXPECT_EQ(AddDeviceUsage("MAG1", 3), 1);
  EXPECT_EQ(DeviceUsage(1), 3);
  EXPECT_EQ(AddDeviceUsage("MIRROR0", 3), 0);
}

TEST(DeviceConditions, PatternsOnlyWhereAllowed) {
  Database db(kDatabaseSqlite);
  std::string c;
  MakeValueCondition("MAG0", c, db);
  EXPECT_EQ(c, "= 'MAG0'");
  MakeValueCondition("MAG?", c, db);
  // Looks at the start only, so text after the pattern is left open. The '?' has become SQL's
  // one-character wildcard '_'.
  EXPECT_EQ(c.rfind("LIKE 'MAG_'", 0), 0u) << c;
  MakeExactCondition("MAG?", c, db);
  // In an exact condition '?' stays an ordinary character, and below a quote is doubled so that it
  // can't end the SQL string.
  EXPECT_EQ(c, "= 'MAG?'");
  MakeExactCondition("a'b", c, db);
  EXPECT_EQ(c, "= 'a''b'");
}

}  // namespace
