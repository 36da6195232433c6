/*
 * Checks how a number is put into a printf-like message, and how errors raised through DicomError
 * reach the log sinks or end the process. The fixture writes an ini file that tells the handler to
 * ignore out-of-memory errors, points three sinks at files in a scratch folder and installs
 * ServerDicomErrorHandler; the tests then raise errors and read those files back. Handler, sinks
 * and debug level are process-wide, so TearDown resets them.
 */
#include "runtime/dicom_error_handler.h"

#include <gtest/gtest.h>

#include "dicomlib/data/error.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;

TEST(FormatWithValue, FillsOnlyIntegerConversions) {
  // Under %d the value 0xFFFFFFFF prints as -1, so "-%d" gives "--1". Conversions that would take
  // the number for a pointer, %s and %n, stay in the text unfilled.
  const std::tuple<const char*, std::uint32_t, const char*> cases[] = {
      {"PDU length %d too large", 70000, "PDU length 70000 too large"},
      {"tag %04x", 0x10, "tag 0010"},
      {"%08X", 0xABC, "00000ABC"},
      {"100%% of %u", 5, "100% of 5"},
      {"a %s b", 1, "a %s b"},  // never read as a text
      {"%n", 1, "%n"},
      {"%ld bytes", 12, "12 bytes"},
      {"-%d", 0xFFFFFFFF, "--1"},
      {"trailing %", 1, "trailing %"},
  };
  for (const auto& [format, value, expected] : cases) {
    EXPECT_EQ(FormatWithValue(format, value), expected) << format;
  }
}

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetConfigFile(scratch_.Write("dicom.ini", "[sscscp]\nIgnoreOutOfMemoryErrors = 1\n"));
    ResetIniCache();
    ConsoleSink.OnFile(scratch_.File("console.log"));
    DebugSink.OnFile(scratch_.File("debug.log"));
    TroubleLogSink.OnFile(scratch_.File("trouble.log"));
    SetDicomErrorHandler(&ServerDicomErrorHandler);
  }
  void TearDown() override {
    SetDicomErrorHandler(nullptr);
    ConsoleSink.Close();
    DebugSink.Close();
    TroubleLogSink.Close();
    SetDebugLevel(0);
  }
  std::string Read(const char* name) { return ScratchFolder::Read(scratch_.File(name)); }
  ScratchFolder scratch_;
};

TEST_F(HandlerTest, LevelsGoWhereTheyBelong) {
  EXPECT_EQ(DicomError(3, "link detail %d", 1), 1);  // silent at debug level 0
  SetDebugLevel(1);
  DicomError(3, "link detail %d", 2);
  DicomError(2, "bad data %d", 3);
  DicomError(1, "VR: out of memory allocating %d bytes\n", 4);  // ignored by the setting
  EXPECT_EQ(Read("debug.log"), "link detail 2\n");
  // The level 1 message brings its own line end and gets another one, hence the two at the end.
  EXPECT_EQ(Read("console.log"), "***bad data 3\n***VR: out of memory allocating 4 bytes\n\n");
  EXPECT_NE(Read("trouble.log").find("***bad data 3\n"), std::string::npos);
}

TEST_F(HandlerTest, OutOfMemoryEndsTheProcessUnlessIgnored) {
  // Rewriting the file without the key is not enough: the cache must be emptied too, or the value
  // from SetUp could still be used.
  SetConfigFile(scratch_.Write("dicom.ini", "[sscscp]\n"));
  ResetIniCache();
  // The statement runs in a child process, so this test survives the exit and can read the console
  // file the child wrote.
  EXPECT_EXIT(DicomError(1, "out of memory %d", 9), ::testing::ExitedWithCode(1), "");
  EXPECT_NE(
      Read("console.log").find("***A fatal error occurred (out of memory) - closing server\n"),
      std::string::npos)
      << Read("console.log");
}

}  // namespace
}  // namespace tarvo
