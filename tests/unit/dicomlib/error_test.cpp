/*
 * Exercises the process-wide error hook in its three states. Without a hook a report is formatted,
 * printed to stdout and answered with 0; with one, the raw format and value go to the hook and the
 * answer is 1; a suspension brings back the first behaviour for one thread. Record stores reports
 * in g_seen under g_mutex, since a second thread reports too. SetUp empties that list and TearDown
 * removes the hook, so no test inherits either.
 */
#include "dicomlib/data/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {

namespace {

struct Seen {
  uint32_t level;
  std::string format;
  uint32_t value;
};
std::mutex g_mutex;
std::vector<Seen> g_seen;

void Record(uint32_t level, const char* format, uint32_t value) {
  std::lock_guard lock(g_mutex);
  g_seen.push_back({level, format, value});
}

class DicomErrorTest : public testing::Test {
 protected:
  void SetUp() override { g_seen.clear(); }
  void TearDown() override { SetDicomErrorHandler(nullptr); }
};

TEST_F(DicomErrorTest, WithoutHookPrintsAndReturnsZero) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(DicomError(1, "VR: out of memory allocating %d bytes\n", 42), 0);
  EXPECT_EQ(DicomError(3, "no value here"), 0);
  // The text form takes no arguments, so %s and %n must come out as plain characters.
  EXPECT_EQ(DicomErrorText(3, "Testing transfer: '1.2.%s%n' against list #0"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "DICOM ERROR VR: out of memory allocating 42 bytes\n"
            "DICOM ERROR no value here"
            "DICOM ERROR Testing transfer: '1.2.%s%n' against list #0");
}

TEST_F(DicomErrorTest, HookReceivesTheReportUnformatted) {
  EXPECT_EQ(SetDicomErrorHandler(Record), nullptr);
  EXPECT_EQ(DicomError(2, "in %08x\n", 0x00100010u), 1);
  EXPECT_EQ(DicomErrorText(4, "50%"), 1);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].level, 2u);
  EXPECT_EQ(g_seen[0].format, "in %08x\n");
  EXPECT_EQ(g_seen[0].value, 0x00100010u);
  // The sign arrives doubled, so a hook that formats the text gets "50%" back.
  EXPECT_EQ(g_seen[1].format, "50%%");
  EXPECT_EQ(SetDicomErrorHandler(nullptr), Record);
  EXPECT_EQ(CurrentDicomErrorHandler(), nullptr);
}

TEST_F(DicomErrorTest, SuspensionHoldsForItsThreadOnly) {
  SetDicomErrorHandler(Record);
  std::atomic<int> other_result{-1};
  testing::internal::CaptureStdout();
  {
    ScopedDicomErrorSuspension outer;
    {
      ScopedDicomErrorSuspension inner;
      EXPECT_EQ(CurrentDicomErrorHandler(), nullptr);
    }
    // The end of inner must not lift outer's suspension.
    EXPECT_EQ(DicomError(2, "suspended %d\n", 1), 0);
    std::thread([&] { other_result = DicomError(2, "other thread %d\n", 2); }).join();
  }
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "DICOM ERROR suspended 1\n");
  EXPECT_EQ(other_result, 1);
  EXPECT_EQ(DicomError(2, "restored %d\n", 3), 1);
  // Values 2 and 3 arrived; the suspended 1 was printed instead.
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0].value, 2u);
  EXPECT_EQ(g_seen[1].value, 3u);
}

}  // namespace

}  // namespace tarvo
