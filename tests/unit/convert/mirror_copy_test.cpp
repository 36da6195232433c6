#include "convert/mirror_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <thread>

#include "runtime/device_config.h"
#include "runtime/log.h"
#include "support/scratch_folder.h"

namespace tarvo::convert {
namespace {

using test_support::ScratchFolder;

std::array<std::byte, kMirrorCopyEntrySize> Entry(const std::string& source,
                                                  const std::string& destination, int start) {
  std::array<std::byte, kMirrorCopyEntrySize> entry{};
  std::memcpy(entry.data(), source.data(), source.size());
  std::memcpy(entry.data() + 1024, destination.data(), destination.size());
  entry[2048] = static_cast<std::byte>(start);
  return entry;
}

class MirrorCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceTable table;
    table.MAG = {scratch_.folder() + "mag/"};
    table.MIRROR = {scratch_.folder() + "mirror/"};
    InstallDevices(table);
    std::filesystem::create_directories(scratch_.path() / "mag" / "PAT1");
    std::filesystem::create_directories(scratch_.path() / "mirror");
    ConsoleSink.OnFile(scratch_.File("console.log"));
  }
  void TearDown() override {
    ConsoleSink.Close();
    InstallDevices({});
  }
  std::string Log() { return ScratchFolder::Read(scratch_.File("console.log")); }
  ScratchFolder scratch_;
};

TEST_F(MirrorCopyTest, MakesTheMissingFoldersAndCopies) {
  const std::string source = scratch_.Write("mag/PAT1/a.dcm", "object bytes");
  const std::string mirror = scratch_.folder() + "mirror/";
  const std::string destination = mirror + "PAT1/deeper/a.dcm";
  auto entry = Entry(source, destination, static_cast<int>(mirror.size()));
  EXPECT_EQ(ProcessMirrorCopyEntry(entry), 0);
  EXPECT_EQ(ScratchFolder::Read(destination), "object bytes");
  EXPECT_NE(Log().find("Mirror copy: " + destination), std::string::npos);
}

TEST_F(MirrorCopyTest, AMissingMirrorFailsButADeletedSourceIsDone) {
  const std::string source = scratch_.Write("mag/PAT1/b.dcm", "b");
  std::filesystem::remove_all(scratch_.path() / "mirror");
  scratch_.Write("mirror", "a plain file in the folder's place");
  const std::string destination = scratch_.folder() + "mirror/PAT1/b.dcm";
  const int start = static_cast<int>(scratch_.folder().size() + 7);
  auto entry = Entry(source, destination, start);
  EXPECT_EQ(ProcessMirrorCopyEntry(entry), 1);
  EXPECT_NE(Log().find("***Writing mirror copy failed: " + destination), std::string::npos);

  // Deleted while its MAG folder is there: retrying cannot help, so the entry is done.
  std::filesystem::remove(source);
  EXPECT_EQ(ProcessMirrorCopyEntry(entry), 0);
  EXPECT_NE(Log().find("was deleted before it was copied"), std::string::npos);
  // With the MAG folder itself gone (a disk not mounted) it is kept for a retry.
  std::filesystem::remove_all(scratch_.path() / "mag");
  EXPECT_EQ(ProcessMirrorCopyEntry(entry), 1);
}

TEST_F(MirrorCopyTest, ACopyWhoseFileIsDeletedMeanwhileIsRemoved) {
  // The source is a pipe, so the copy reads it exactly while the deleter holds it open.
  const std::string source = scratch_.File("mag/PAT1/c.dcm");
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  const std::string mirror = scratch_.folder() + "mirror/";
  const std::string destination = mirror + "PAT1/c.dcm";
  // A deleter removes the file and then its twin, which is not there yet; the copy only comes
  // into place after both.
  std::thread deleter([&] {
    const int fd = ::open(source.c_str(), O_WRONLY);  // once the copy has opened it
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "c", 1), 1);
    std::filesystem::remove(source);
    std::filesystem::remove(destination);
    ::close(fd);
  });
  auto entry = Entry(source, destination, static_cast<int>(mirror.size()));
  EXPECT_EQ(ProcessMirrorCopyEntry(entry), 0);
  deleter.join();
  EXPECT_FALSE(std::filesystem::exists(destination));
  EXPECT_NE(Log().find("was deleted while it was copied; copy removed"), std::string::npos);
}

TEST_F(MirrorCopyTest, PathsLongerThanTheirFieldAreRefused) {
  const std::string longer(1100, 'x');
  QueueMirrorCopy("/" + longer, scratch_.folder() + "mirror/x", 5);
  EXPECT_NE(Log().find("***Mirror copy: path too long"), std::string::npos);
  EXPECT_EQ(MirrorCopyQueue().waiting(), 0u);
}

}  // namespace
}  // namespace tarvo::convert
