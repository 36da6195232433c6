// The zip-and-cleanup pass driven by its own clock: when the logs are zipped, under which day,
// what happens when 7za fails, and when the nightly and background scripts run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <chrono>

#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "archival/upward.h"
#include "archival/zip_cleanup.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "support/scratch_folder.h"

namespace {

using namespace tarvo;
namespace fs = std::filesystem;

// Seconds of a local time of day on 2024-03-15.
std::int64_t At(int hour, int minute, int second) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024. With tm_isdst at -1,
  // mktime itself works out whether summer time applies, which keeps the given hour a wall-clock
  // hour in any time zone.
  std::tm t{};
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 15;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&t));
}

// The constructor of ZipBase writes each of these with its own name as content, and LogsLeft
// counts them, so 6 means untouched and 0 means all zipped.
const char* const kLogs[] = {"serverstatus.log", "PacsTrouble.log",  "PacsUser.log",
                             "maintenance.log",  "installation.log", "pinewooddicomserver.log"};

// Sets up a scratch base folder with settings, logs and a console file. The base folder, the
// configuration file, the sink, the upward calls and PATH are process-wide, so only one ZipBase
// should be alive at a time.
struct ZipBase {
  explicit ZipBase(const std::string& settings) {
    SetBaseDir(folder.folder());
    folder.Write("dicom.ini", "[sscscp]\n" + settings);
    ::chmod(folder.File("dicom.ini").c_str(), 0640);
    SetConfigFile(folder.File("dicom.ini"));
    // Values cached from an earlier test's dicom.ini would otherwise be used instead of the file
    // just written.
    ResetIniCache();
    fs::create_directories(folder.path() / "logs");
    for (const char* log : kLogs) folder.Write(log, std::string(log) + " line\n");
    folder.Write("acrnema.map", "map\n");
    ConsoleSink.OnFile(folder.File("console.txt"));
  }
  ~ZipBase() {
    ConsoleSink.Close();
    SetArchivalUpward({});
    // An empty path means FakeZip was not called and PATH was never changed.
    if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
  }
  std::string Console() const {
    std::stringstream text;
    text << std::ifstream(folder.File("console.txt")).rdbuf();
    return text.str();
  }
  // A 7za on PATH that only ends with `code`.
  void FakeZip(int code) {
    // The old PATH is kept for the destructor before it is replaced by the bin folder alone, which
    // hides an installed 7za. Call this once per ZipBase: a second call would save the replaced
    // value as the one to restore.
    path = ::getenv("PATH");
    fs::create_directories(folder.path() / "bin");
    const std::string zip = folder.File("bin/7za");
    std::ofstream(zip) << "#!/bin/sh\nexit " << code << "\n";
    ::chmod(zip.c_str(), 0755);
    ::setenv("PATH", folder.File("bin").c_str(), 1);
  }
  int LogsLeft() const {
    int n = 0;
    for (const char* log : kLogs) n += fs::exists(folder.path() / log);
    return n;
  }
  test_support::ScratchFolder folder;
  std::string path;
};

TEST(ZipAndCleanup, ZipsTheLogsOnceUnderTheRightDay) {
  // The zip time is matched as the leading part of the clock time: "23:3" does not fit 23:29:59
  // but fits 23:30:00, just as "05" in a later test fits 05:17:03.
  ZipBase base("ziptime = 23:3\n");
  // One flags object goes through all the passes, as it carries what was already done from one
  // pass to the next.
  ZipCleanupFlags flags;
  ZipAndCleanupPass(At(23, 29, 59), flags);
  EXPECT_EQ(base.LogsLeft(), 6);
  ZipAndCleanupPass(At(23, 30, 0), flags);
  const fs::path zip = base.folder.path() / "logs" / "logs_20240315.zip";
  ASSERT_TRUE(fs::exists(zip)) << base.Console();
  EXPECT_EQ(base.LogsLeft(), 0);
  EXPECT_NE(base.Console().find("Tarvo zipped todays log files as: "), std::string::npos);
  // No more readable than dicom.ini.
  struct stat info {};
  ASSERT_EQ(::stat(zip.c_str(), &info), 0);
  // The mask 0037 covers group write and execute and everything for others. The 0640 of dicom.ini
  // gives 0 under it, while a zip left at 0644 would give 4 and fail.
  EXPECT_EQ(info.st_mode & 0037, 0u);
  // The zip holds the logs and the configuration files.
  const std::string list = base.folder.File("list.txt");
  // This test runs the real 7za, so one must be installed on PATH.
  ASSERT_EQ(std::system(("7za l " + zip.string() + " > " + list).c_str()), 0);
  std::stringstream listing;
  listing << std::ifstream(list).rdbuf();
  for (const char* name : {"serverstatus.log", "PacsUser.log", "dicom.ini", "acrnema.map"})
    EXPECT_NE(listing.str().find(name), std::string::npos) << name;
  // Within the same minute nothing is zipped again, even with new logs.
  base.folder.Write("serverstatus.log", "new\n");
  ZipAndCleanupPass(At(23, 30, 30), flags);
  EXPECT_EQ(base.LogsLeft(), 1);
}

TEST(ZipAndCleanup, AnEarlyZipTimeNamesYesterday) {
  // A zip in the small hours holds mostly the day before, so 02:00 on the 15th is filed under the
  // 14th, while 09 and 23:30 keep their own day.
  EXPECT_TRUE(archival::LogZipName(At(2, 0, 0), "02:00").ends_with("logs/logs_20240314.zip"));
  EXPECT_TRUE(archival::LogZipName(At(23, 30, 0), "23:30").ends_with("logs/logs_20240315.zip"));
  EXPECT_TRUE(archival::LogZipName(At(9, 0, 0), "09").ends_with("logs/logs_20240315.zip"));
}

TEST(ZipAndCleanup, AFailedZipKeepsTheLogs) {
  // Code 2 stands for a 7za that runs and fails, -1 for one that cannot be started.
  for (int code : {2, -1}) {
    ZipBase base("ziptime = 05\n");
    if (code < 0) {
      base.FakeZip(0);
      fs::remove(base.folder.path() / "bin/7za");  // no 7za on PATH at all
    } else {
      base.FakeZip(code);
    }
    ZipCleanupFlags flags;
    ZipAndCleanupPass(At(5, 17, 3), flags);
    EXPECT_EQ(base.LogsLeft(), 6) << code;
    EXPECT_FALSE(fs::exists(base.folder.path() / "logs" / "logs_20240315.zip"));
    EXPECT_NE(base.Console().find("***"), std::string::npos) << base.Console();
    std::stringstream status;
    status << std::ifstream(base.folder.File("serverstatus.log")).rdbuf();
    // "serverstatus.log line" is 21 characters long. Only the start is compared, so lines added to
    // the log after it do not matter.
    EXPECT_EQ(status.str().substr(0, 21), "serverstatus.log line") << code;
  }
}

// A 7za that hangs is ended after the patience; the logs stay where they were.
TEST(ZipAndCleanup, AHungZipIsEndedAndKeepsTheLogs) {
  ZipBase base("ziptime = 05\n");
  // FakeZip is used for its PATH and the execute permission; the next line rewrites the script,
  // and truncating an existing file keeps its mode. The exec turns the shell into the sleep, so
  // ending that one process ends the sleep too.
  base.FakeZip(0);
  std::ofstream(base.folder.File("bin/7za")) << "#!/bin/sh\nexec /bin/sleep 60\n";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(
      archival::ZipLogs(archival::LogZipName(At(5, 17, 3), "05"), std::chrono::milliseconds(300)));
  // Ten seconds lies far above the patience of 300 ms and far below the sleep of 60 s, so passing
  // shows that the process was ended and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(base.LogsLeft(), 6);
  EXPECT_NE(base.Console().find("was ended; the logs stay"), std::string::npos) << base.Console();
}

TEST(ZipAndCleanup, NightlyOnceAtThreeAndBackgroundOtherwise) {
  ZipBase base("");
  // ZipBase puts its settings under [sscscp], so the file is written anew to add a [lua] section,
  // and the cache is reset again to have it read.
  base.folder.Write("dicom.ini", "[sscscp]\n[lua]\nnightly = n()\nbackground = b()\n");
  ResetIniCache();
  std::vector<std::string> runs;
  ArchivalUpward upward;
  // The callback refers to the local runs; the destructor of ZipBase takes it out of the
  // process-wide settings again.
  upward.run_global_script = [&](std::string_view event, const std::string& script) {
    runs.push_back(std::string(event) + ":" + script);
  };
  SetArchivalUpward(upward);
  ZipCleanupFlags flags;
  ZipAndCleanupPass(At(2, 59, 59), flags);
  // Sixty passes within 03:00 must give a single nightly run and no background run, so the whole
  // test records three entries.
  for (int s = 0; s < 60; ++s) ZipAndCleanupPass(At(3, 0, s), flags);
  ZipAndCleanupPass(At(3, 1, 0), flags);
  EXPECT_EQ(runs, (std::vector<std::string>{"background:b()", "nightly:n()", "background:b()"}));
}

}  // namespace
