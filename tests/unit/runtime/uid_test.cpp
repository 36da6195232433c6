/*
 * Makes UIDs and temporary file names under a scratch configuration, and checks their shape, their
 * length and that they do not repeat. The fixture sets the prefix and the temporary folder before
 * each test; one test then replaces that file to reach the fallback folder.
 */
#include "runtime/uid.h"

#include <gtest/gtest.h>

#include "platform/process.h"

#include <regex>
#include <set>
#include <thread>

#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/ini.h"
#include "runtime/temp_file.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

class UidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigFile(scratch_.Write(
        "dicom.ini", "[sscscp]\nUIDPrefix = 1.2.3\nTempDir = " + scratch_.File("temp/sub") + "\n"));
    // Drops text cached from an earlier test, so that the prefix and folder written here are the
    // ones in use.
    ResetIniCache();
  }
  ScratchFolder scratch_;
};

TEST_F(UidTest, ShapeAndPrefixes) {
  // The configured prefix is followed by a 6 and three number parts; replacing UIDs have a 7 in
  // place of the 6.
  const std::regex shape("1\\.2\\.3\\.6\\.\\d+\\.\\d{1,3}\\.\\d+");
  const std::string uid = GenUID();
  EXPECT_TRUE(std::regex_match(uid, shape)) << uid;
  EXPECT_TRUE(GenReplacingUID().starts_with("1.2.3.7.")) << GenReplacingUID();
  EXPECT_LE(uid.size(), 64u);
}

TEST_F(UidTest, APrefixTooLongForUIDsOf64CharactersFallsBackToTheRoot) {
  EXPECT_EQ(UIDPrefixFromSetting("1.2.3", ".7"), "1.2.3.7");
  EXPECT_EQ(UIDPrefixFromSetting("", ".6"), "1.2.999.0.7.5501127.4.246.2207.6");
  // The two characters of ".6" count toward the maximum, so this is the longest setting that fits.
  // One more character gives the built-in root.
  const std::string longest(kMaxUIDPrefixLength - 2, '1');
  EXPECT_EQ(UIDPrefixFromSetting(longest, ".6"), longest + ".6");
  EXPECT_EQ(UIDPrefixFromSetting(longest + "1", ".6"), "1.2.999.0.7.5501127.4.246.2207.6");
  // The longest count a process can have (process ids below 2^22, a million each).
  const std::string uid = longest + ".6.4294967295.999.4194304999999";
  EXPECT_EQ(uid.size(), 64u);
}

TEST_F(UidTest, NeverRepeatsHoweverFastTheyAreMade) {
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  for (auto& list : made) {
    // Each thread fills a list of its own, so no lock is needed.
    threads.emplace_back([&list] {
      for (int i = 0; i < 5000; ++i) list.push_back(GenUID());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> unique;
  for (const auto& list : made) unique.insert(list.begin(), list.end());
  // The set drops repeats, so one repeated UID would bring the size below 20000.
  EXPECT_EQ(unique.size(), 4u * 5000);
}

TEST_F(UidTest, EachProcessCountsInARangeOfItsOwn) {
  // Two processes that start in the same millisecond must not make the same UIDs: the count
  // of this one lies in the range its process id chooses.
  const std::string uid = GenUID();
  const std::uint64_t count = std::stoull(uid.substr(uid.rfind('.') + 1));
  // Whole-number division removes the running part: process 1234 at count 1234000007 gives 1234.
  EXPECT_EQ(count / 1000000, static_cast<std::uint64_t>(platform::CurrentProcessId())) << uid;
}

TEST_F(UidTest, TempFileNamesLieInTempDirWhichIsMade) {
  const std::string name = NewTempFile(".txt");
  EXPECT_TRUE(name.starts_with(scratch_.File("temp/sub") + "/")) << name;
  EXPECT_TRUE(name.ends_with(".txt"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch_.File("temp/sub")));
  // Only the folder is made; creating the file is left to the caller.
  EXPECT_FALSE(std::filesystem::exists(name));
  EXPECT_NE(NewTempFile(".txt"), name);
}

TEST_F(UidTest, WithoutTempDirNamesLieInPrinterFilesOfMag0) {
  SetConfigFile(
      scratch_.Write("dicom.ini", "[sscscp]\nMAGDevice0 = " + scratch_.File("mag0") + "\n"));
  ResetIniCache();
  // The fallback folder comes from the device list, which has to be read again after the
  // configuration changes.
  ReadDeviceConfig("sscscp");
  const std::string name = NewTempFile(".dcm");
  EXPECT_TRUE(name.starts_with(scratch_.File("mag0/printer_files/"))) << name;
  EXPECT_TRUE(std::filesystem::is_directory(scratch_.File("mag0/printer_files")));
}

}  // namespace
}  // namespace tarvo
