/*
 * Runs real programs to check that ExecuteProcess passes arguments on unchanged, waits, and
 * returns the exit status, or returns an empty optional and reports on ConsoleSink when the
 * program cannot start. A last test covers the status text, a single value that a new
 * SetStatusString call replaces.
 */
#include "runtime/execute_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "runtime/log.h"
#include "runtime/status_string.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

TEST(ExecuteProcessTest, WaitsForTheProgramAndGivesItsExitStatus) {
  test_support::ScratchFolder scratch;
  const std::string out = scratch.File("out.txt");
  // Arguments reach the program as they stand: no shell splits or expands them.
  EXPECT_EQ(
      ExecuteProcess({"sh", "-c", "printf '%s' \"$1\" > \"$2\"; exit 3", "sh", "a b;$x", out}), 3);
  // The file can be read at once only because ExecuteProcess has waited for the shell to end.
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "a b;$x");
  EXPECT_EQ(ExecuteProcess({"true"}), 0);
}

TEST(ExecuteProcessTest, AProgramThatCannotStartIsReported) {
  test_support::ScratchFolder scratch;
  const std::string log = scratch.File("console.log");
  ConsoleSink.OnFile(log);
  EXPECT_FALSE(ExecuteProcess({"/nonexistent/program"}).has_value());
  ConsoleSink.Close();
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  // The 2 is ENOENT, the errno for a path that does not exist.
  EXPECT_NE(text.str().find("***Failed to create process /nonexistent/program: 2"),
            std::string::npos)
      << text.str();
}

TEST(StatusStringTest, KeepsTheLastTextCutTo255) {
  SetStatusString("Starting upload");
  EXPECT_EQ(StatusString(), "Starting upload");
  SetStatusString(std::string(250, 'a') + std::string(50, 'b'));
  EXPECT_EQ(StatusString(), std::string(250, 'a') + "bbbbb");  // the first 255 characters
}

}  // namespace
}  // namespace tarvo
