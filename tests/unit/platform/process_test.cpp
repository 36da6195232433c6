#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/socket.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

TEST(Process, ExitCodesAndTimeOuts) {
  EXPECT_EQ(RunProcess({"true"}, milliseconds(5000)).value(), 0);
  EXPECT_EQ(RunProcess({"sh", "-c", "exit 7"}, milliseconds(5000)).value(), 7);
  EXPECT_FALSE(RunProcess({"no-such-program-here"}, milliseconds(5000)).has_value());
  EXPECT_FALSE(RunProcess({}, milliseconds(5000)).has_value());

  const std::uint64_t start = TickCountMs();
  EXPECT_FALSE(RunProcess({"sleep", "30"}, milliseconds(200)).has_value());
  EXPECT_LT(TickCountMs() - start, 5000u);

  auto process = StartProcess({"sleep", "30"});
  ASSERT_TRUE(process.has_value());
  EXPECT_FALSE(process->Wait(milliseconds(50)).has_value());
  EXPECT_TRUE(process->Terminate());
  EXPECT_EQ(process->Wait(milliseconds(5000)).value(), 128 + 15);
}

TEST(Process, ArgumentsReachTheProgramUntouched) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tarvo-process-" + std::to_string(CurrentProcessId()));
  ASSERT_TRUE(MakeFolders(folder));
  const auto output = folder / "out.txt";
  ProcessOptions options;
  options.output_file = output;
  options.working_folder = folder;
  // No shell: quotes, $() and ; arrive as they are; the program runs in the folder given.
  ASSERT_EQ(RunProcess({"printf", "%s|%s|", "$(echo hi); rm x", "a b"}, milliseconds(5000), options)
                .value(),
            0);
  ASSERT_EQ(RunProcess({"pwd"}, milliseconds(5000), options).value(), 0);
  EXPECT_EQ(ReadTextFile(output).value(), "$(echo hi); rm x|a b|" + folder.string() + "\n");

  // The explicitly named shell runner does interpret its text.
  ASSERT_EQ(RunShellCommand("echo shell >> out.txt; exit 3", milliseconds(5000), options).value(),
            3);
  EXPECT_EQ(ReadTextFile(output).value().substr(ReadTextFile(output)->size() - 6), "shell\n");
  std::filesystem::remove_all(folder);
}

TEST(Process, ChildGetsOnlyTheDescriptorsHandedToIt) {
  auto listener = ListenTcp("0", 1, "127.0.0.1");
  ASSERT_TRUE(listener.has_value());
  const std::string fd = std::to_string(listener->native_handle());
  const std::vector<std::string> has_fd = {"sh", "-c", "test -e /proc/$$/fd/" + fd};
  EXPECT_EQ(RunProcess(has_fd, milliseconds(5000)).value(), 1);  // close-on-exec
  ProcessOptions options;
  options.inherited_descriptors = {listener->native_handle()};
  EXPECT_EQ(RunProcess(has_fd, milliseconds(5000), options).value(), 0);
}

TEST(Process, DetachedProgramRunsOn) {
  const auto marker = std::filesystem::temp_directory_path() /
                      ("tarvo-detached-" + std::to_string(CurrentProcessId()));
  RemoveFile(marker);
  ASSERT_TRUE(StartDetachedProcess({"touch", marker.string()}));
  for (int i = 0; i < 500 && !FileExists(marker); ++i) Sleep(milliseconds(10));
  EXPECT_TRUE(FileExists(marker));
  RemoveFile(marker);
}

}  // namespace
}  // namespace platform
