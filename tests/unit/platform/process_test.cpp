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

TEST(Process, AFileSizeLimitEndsAProgramThatWritesPastIt) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("tarvo-limit-" + std::to_string(CurrentProcessId()));
  ASSERT_TRUE(MakeFolders(folder));
  ProcessOptions options;
  options.working_folder = folder;
  options.file_size_limit = 1u << 20;
  // The limit is put on the program just after it starts, so the shell first waits until it
  // sees it (a loaded machine may run the shell before the limit is set). The shell's child
  // inherits the limit; a write past it ends the writer with SIGXFSZ.
  EXPECT_EQ(RunProcess({"sh", "-c",
                        "while [ \"$(ulimit -f)\" = unlimited ]; do :; done; "
                        "head -c 3000000 /dev/zero > big; exit $?"},
                       milliseconds(10000), options)
                .value(),
            128 + 25);
  EXPECT_EQ(FileSize(folder / "big").value(), 1u << 20);
  EXPECT_EQ(RunProcess({"sh", "-c", "head -c 1000 /dev/zero > small"}, milliseconds(10000), options)
                .value(),
            0);
  std::filesystem::remove_all(folder);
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

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() /
              ("tarvo-pipeline-" + std::to_string(CurrentProcessId()));
    ASSERT_TRUE(MakeFolders(folder_));
    options_.output_file = folder_ / "out.txt";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string Output() const { return ReadTextFile(options_.output_file).value_or("(none)"); }

  std::filesystem::path folder_;
  ProcessOptions options_;
};

TEST_F(PipelineTest, OneProgramFeedsTheOtherAndBothExitCodesComeBack) {
  // Arguments reach each program untouched, and the reader sees the end of its input.
  auto exit = RunPipeline({"printf", "%s", "one two; $(three)"}, {"tr", "a-z", "A-Z"},
                          milliseconds(5000), options_);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->succeeded());
  EXPECT_EQ(Output(), "ONE TWO; $(THREE)");

  exit = RunPipeline({"sh", "-c", "echo x; exit 3"}, {"sh", "-c", "cat >/dev/null; exit 4"},
                     milliseconds(5000), options_);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->first, 3);
  EXPECT_EQ(exit->second, 4);
  EXPECT_FALSE(exit->succeeded());

  // A reader that stops early ends an endless writer (broken pipe) instead of leaving it.
  std::filesystem::remove(options_.output_file);
  exit = RunPipeline({"yes"}, {"head", "-c", "4"}, milliseconds(5000), options_);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->first, 128 + 13);
  EXPECT_EQ(exit->second, 0);
  EXPECT_EQ(Output(), "y\ny\n");
}

TEST_F(PipelineTest, TimeOutEndsBothPrograms) {
  auto pipeline = StartPipeline({"sleep", "30"}, {"cat"}, options_);
  ASSERT_TRUE(pipeline.has_value());
  const auto first = "/proc/" + std::to_string(pipeline->first().pid());
  const auto second = "/proc/" + std::to_string(pipeline->second().pid());
  const std::uint64_t start = TickCountMs();
  EXPECT_FALSE(pipeline->Wait(milliseconds(200)).has_value());
  EXPECT_LT(TickCountMs() - start, 5000u);
  EXPECT_FALSE(std::filesystem::exists(first));  // ended and reaped
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(PipelineTest, AProgramThatCannotStartStartsNothing) {
  EXPECT_FALSE(StartPipeline({"no-such-program-here"}, {"cat"}, options_).has_value());
  EXPECT_FALSE(StartPipeline({"cat"}, {}, options_).has_value());
  // The writer already running when the reader fails to start is ended at once.
  const auto marker = folder_ / "marker";
  EXPECT_FALSE(StartPipeline({"sh", "-c", "sleep 0.3; touch \"$0\"", marker.string()},
                             {"no-such-program-here"}, options_)
                   .has_value());
  Sleep(milliseconds(1000));
  EXPECT_FALSE(FileExists(marker));
}

}  // namespace
}  // namespace platform
