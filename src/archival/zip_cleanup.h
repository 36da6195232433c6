// The zip-and-cleanup thread: once a second it may archive the day's logs into
// logs/logs_YYYYMMDD.zip with 7za, purge least recently used patients at 01:00 when the disk is
// short, run the [lua] nightly script at 03:00 and the background script on every other pass.
//
// Settings are read on every pass (ziptime, NightlyCleanThreshhold, [lua] nightly and
// background). A pass is a function of the local time it is given, the settings and the flags
// it carries from pass to pass, so a test drives it with its own clock.
//
// The log zip moves the six log files into a private staging folder under logs first (the
// server's next lines start new files), zips them with the configuration files, and deletes
// them only when 7za ended with 0 and the zip is there; otherwise they go back. The zip is no
// more readable than dicom.ini.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tarvo {

struct ZipCleanupFlags {
  bool zip_started = false;
  bool purge_done = false;
  bool script_ran = false;
};

// One pass at `now` (seconds since 1970, read in local time).
void ZipAndCleanupPass(std::int64_t now, ZipCleanupFlags& flags);

// The thread body: a pass a second while `running` holds.
void ZipAndCleanupThread(const std::atomic<bool>& running);

// Starts the thread once; StopZipThread asks it to end and waits for that at most 2 s, without
// joining it: a pass that is still zipping ends on its own (or by the zip's time-out), and a
// start meanwhile lets that thread go on. Any thread.
inline constexpr std::chrono::milliseconds kStopWait{2000};
void StartZipThread();
void StopZipThread();

namespace archival {
// The zip for the day of `now` ("logs/logs_YYYYMMDD.zip" under the base directory), with the
// day before when the hour of `ziptime` is below 8.
std::string LogZipName(std::int64_t now, const std::string& ziptime);
// The longest a 7za of the logs may run; one that hangs is ended and the logs stay.
inline constexpr std::chrono::milliseconds kZipPatience{10 * 60 * 1000};
// Makes the zip of the logs now; true when the logs were zipped and deleted.
bool ZipLogs(const std::string& zip, std::chrono::milliseconds patience = kZipPatience);
}  // namespace archival

}  // namespace tarvo
