/*
 * Copies files inside a scratch folder and compares the returned flag, the destination's bytes and
 * the folder's entry count. The count is what shows a leftover temporary file. Successful copies
 * run over several sizes, while failed ones must keep the old destination.
 */
#include "devices/copy_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

TEST(CopyFileContentsTest, CopiesAnySizeAndReplacesALongerFile) {
  ScratchFolder scratch;
  for (const std::size_t size : {std::size_t{0}, std::size_t{61440}, std::size_t{200001}}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string source = scratch.Write("source", bytes);
    // Longer than the largest source (200001 bytes), so a copy that didn't cut the old tail would
    // read back too long.
    const std::string target = scratch.Write("target", std::string(300000, 'x'));
    ASSERT_TRUE(CopyFileContents(source, target)) << size;
    EXPECT_EQ(ScratchFolder::Read(target), bytes) << size;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 2);
}

TEST(CopyFileContentsTest, FailuresLeaveTheDestinationAsItWas) {
  ScratchFolder scratch;
  const std::string target = scratch.Write("target", "old");
  EXPECT_FALSE(CopyFileContents(scratch.File("missing"), target));
  EXPECT_FALSE(CopyFileContents(scratch.Write("s", "data"), scratch.File("no/such/folder/t")));

  // A write that stops part way (as on a full disk) leaves the old file and no temporary.
  const std::string source = scratch.Write("big", std::string(100000, 'b'));
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The 100000-byte source passes 50000 part way. With SIGXFSZ ignored, the write returns an error
  // instead of ending the process.
  rlimit limit{50000, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  const bool copied = CopyFileContents(source, target);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_FALSE(copied);
  EXPECT_EQ(ScratchFolder::Read(target), "old");
  // The three are target, s and big.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 3);
}

}  // namespace
}  // namespace tarvo
