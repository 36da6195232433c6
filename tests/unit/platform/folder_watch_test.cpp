#include "platform/folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/scratch_folder.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// A pause far longer than a wake-up takes, so that returning early can only be the change.
constexpr auto kLongPause = 20s;

TEST(FolderWatch, WakesForFilesWrittenOrMovedInAndWaitsOutQuietPauses) {
  test_support::ScratchFolder folder;
  test_support::ScratchFolder elsewhere;
  FolderWatch watch(folder.path());
  ASSERT_TRUE(watch.Watching());

  EXPECT_FALSE(watch.Wait(30ms));  // nothing happened

  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    folder.Write("a.dcm", "bytes");
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.Wait(kLongPause));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongPause / 2);
  writer.join();

  // The events of that write are consumed; a file moved in from elsewhere wakes again.
  std::this_thread::sleep_for(20ms);
  (void)watch.Wait(10ms);
  const std::string outside = elsewhere.Write("b.dcm", "bytes");
  std::filesystem::rename(outside, folder.path() / "b.dcm");
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(watch.Wait(kLongPause));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kLongPause / 2);

  // A change below a subfolder is not watched.
  std::filesystem::create_directory(folder.path() / "sub");
  (void)watch.Wait(10ms);
  (void)watch.Wait(10ms);
  folder.Write("sub/c.dcm", "bytes");
  EXPECT_FALSE(watch.Wait(50ms));
}

TEST(FolderWatch, AMissingFolderOnlyPauses) {
  test_support::ScratchFolder folder;
  FolderWatch watch(folder.path() / "missing");
  EXPECT_FALSE(watch.Watching());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(watch.Wait(40ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
}

}  // namespace
}  // namespace platform
