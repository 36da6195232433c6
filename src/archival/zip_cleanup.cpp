/*
 * Runs the timed housekeeping of the server on one detached thread: zipping logs, purging patients
 * and running scripts. Each pass compares the local clock text with the settings, and the flags
 * carried between passes keep a job from repeating within its minute. Zipping moves the logs into
 * a staging folder, runs 7za there and then either publishes the zip and deletes the logs or puts
 * them back. Starting and stopping share one locked state, so that at most one thread body is
 * active.
 */
#include "archival/zip_cleanup.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "archival/upward.h"
#include "devices/device_dir.h"
#include "devices/free_space.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "store/remove.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// Only these names are moved, restored and deleted. ZipArguments skips them in the base folder.
constexpr const char* kLogFiles[] = {"serverstatus.log", "PacsTrouble.log",
                                     "PacsUser.log",     "maintenance.log",
                                     "installation.log", "pinewooddicomserver.log"};
constexpr const char* kZippedKinds[] = {".log", ".ini", ".sql", ".map", ".lst"};

fs::path Base() { return fs::path(NativePath(BaseDir())); }

// Parsing stops at the first non-digit: "23:30" gives 23, and empty or non-numeric text gives 0.
int LeadingNumber(const std::string& text) { return std::atoi(text.c_str()); }

// Lines written after the move start new files under the same names in the base folder. Skipping
// those keeps a half-written second copy of a log out of the zip.
bool IsStagedLog(const std::string& name) {
  for (const char* log : kLogFiles)
    if (name == log) return true;
  return false;
}

// Puts the staged logs back; lines written since the move went to new files, which end up
// after the staged lines.
void RestoreLogs(const fs::path& staging, const std::vector<std::string>& staged) {
  for (const std::string& name : staged) {
    const fs::path from = staging / name, to = Base() / name;
    // This succeeds when no new log was started since the move. Otherwise the new lines are
    // appended to the staged copy, which then replaces the new file.
    if (platform::RenameNoReplace(from, to)) continue;
    if (const auto newer = platform::ReadTextFile(to)) (void)platform::AppendToFile(from, *newer);
    if (!platform::RenameFile(from, to))
      ConsoleSink.Printf("***Could not restore log file %s: %s\n", to.c_str(),
                         platform::LastErrorText().c_str());
  }
  (void)platform::RemoveFolder(staging);
}

// The files 7za gets: the staged logs and the base folder's configuration files and other
// logs, each by its full name (7za takes no wildcards from us: -spd).
std::vector<std::string> ZipArguments(const fs::path& zip, const fs::path& staging,
                                      const std::vector<std::string>& staged) {
  std::vector<std::string> argv = {"7za", "a", "-y", "-tzip", "-spd", "--", zip.string()};
  for (const std::string& name : staged) argv.push_back((staging / name).string());
  if (const auto entries = platform::ListFolder(Base())) {
    for (const auto& entry : *entries) {
      if (entry.is_folder || IsStagedLog(entry.name)) continue;
      for (const char* kind : kZippedKinds) {
        // The match is case-sensitive, and the size test leaves out a file whose whole name is the
        // suffix, such as ".ini".
        if (entry.name.size() > 4 && entry.name.ends_with(kind)) {
          argv.push_back((Base() / entry.name).string());
          break;
        }
      }
    }
  }
  return argv;
}

// Runs 7za and waits for it, at most `patience`; one that takes longer is ended. Its exit
// code, or nullopt (with the line) when it did not start or was ended.
std::optional<int> RunZip(const std::vector<std::string>& argv, std::chrono::milliseconds patience,
                          const fs::path& zip) {
  platform::ProcessOptions options;
  options.output_file = "/dev/null";
  auto process = platform::StartProcess(argv, options);
  if (!process) {
    ConsoleSink.Printf("***Failed to create process %s: %d\n", "7za", errno);
    return std::nullopt;
  }
  // After a time-out the process is killed and waited for again, so that 7za no longer writes into
  // the staging folder when the caller starts to clear it.
  if (const auto code = process->Wait(patience)) return code;
  (void)process->Kill();
  (void)process->Wait(std::chrono::milliseconds(-1));
  ConsoleSink.Printf("***The log zip %s took over %lld s and was ended; the logs stay\n",
                     zip.c_str(), static_cast<long long>(patience.count() / 1000));
  return std::nullopt;
}

// The setting is read on each call, so an edited script takes effect without a restart. An unset
// one arrives empty and RunGlobalScript ignores it.
void RunScript(std::string_view event) {
  const std::string script = GetIniString("lua", event, "", ConfigFile(), 1024);
  RunGlobalScript(event, script);
}

}  // namespace

namespace archival {

// A zip made in the early hours belongs to the day that just ended: with ziptime "02:00" a pass on
// the 5th is named after the 4th, with "23:55" after the 5th itself.
std::string LogZipName(std::int64_t now, const std::string& ziptime) {
  const std::int64_t day = LeadingNumber(ziptime) < 8 ? now - 86400 : now;
  const std::tm t = platform::LocalTime(day);
  char name[64];
  std::snprintf(name, sizeof name, "logs_%04d%02d%02d.zip", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday);
  return (Base() / "logs" / name).string();
}

bool ZipLogs(const std::string& zip_name, std::chrono::milliseconds patience) {
  const fs::path zip(zip_name);
  // For logs_X.zip this is the hidden sibling .logs_X.staging. Lying beside the final name, it
  // lets the finished zip be placed with a plain rename.
  const fs::path staging = zip.parent_path() / ("." + zip.stem().string() + ".staging");
  if (!platform::MakeFolder(staging)) {
    ConsoleSink.Printf("***Could not make the log staging folder %s: %s\n", staging.c_str(),
                       platform::LastErrorText().c_str());
    return false;
  }
  (void)platform::CurrentEnv().SetPermissions(staging, 0700);
  std::vector<std::string> staged;
  // Only logs that really moved are listed, and the zip, restore and delete steps follow this
  // list. A log that does not exist is simply skipped.
  for (const char* name : kLogFiles)
    if (platform::RenameNoReplace(Base() / name, staging / name)) staged.emplace_back(name);
  // The zip is made inside the private folder and only shown when it is complete and no more
  // readable than the configuration it holds.
  const fs::path inside = staging / zip.filename();
  const auto code = RunZip(ZipArguments(inside, staging, staged), patience, zip);
  const auto made = platform::GetFileInfo(inside);
  // An exit code of 0 is not enough, the zip must also exist as a file. Without a code RunZip has
  // already written its line, so none is added.
  if (!code || *code != 0 || !made || made->is_folder) {
    if (code)
      ConsoleSink.Printf("***The log zip %s failed (7za exit code %d); the logs stay\n",
                         zip.c_str(), *code);
    (void)platform::RemoveFile(inside);
    RestoreLogs(staging, staged);
    return false;
  }
  // Without a readable configuration file only the owner keeps access. Otherwise the two modes are
  // intersected: a zip made as 0644 beside an ini of 0640 ends as 0640. This comes before the
  // rename, so the zip never appears under its final name with wider access.
  std::uint32_t permissions = made->permissions & 0600;
  if (const auto ini = platform::GetFileInfo(NativePath(ConfigFile())))
    permissions = made->permissions & ini->permissions;
  (void)platform::CurrentEnv().SetPermissions(inside, permissions);
  // A zip that already has this name is not overwritten; the new one is dropped and the logs go
  // back.
  if (!platform::RenameNoReplace(inside, zip)) {
    ConsoleSink.Printf("***Could not place the log zip %s (%s); the logs stay\n", zip.c_str(),
                       platform::LastErrorText().c_str());
    (void)platform::RemoveFile(inside);
    RestoreLogs(staging, staged);
    return false;
  }
  (void)platform::SyncFolder(zip.parent_path());
  // The logs are deleted last, once the zip stands under its final name and its folder entry was
  // synced.
  for (const std::string& name : staged) (void)platform::RemoveFile(staging / name);
  (void)platform::RemoveFolder(staging);
  ConsoleSink.Printf("Tarvo zipped todays log files as: %s\n", zip.c_str());
  return true;
}

}  // namespace archival

void ZipAndCleanupPass(std::int64_t now, ZipCleanupFlags& flags) {
  const std::tm local = platform::LocalTime(now);
  char clock[16];
  std::snprintf(clock, sizeof clock, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  const std::string time_text = clock;
  const std::string ziptime = GetMainIni("ziptime", "", 64);
  const int threshold = LeadingNumber(GetMainIni("NightlyCleanThreshhold", "0", 64));

  // ziptime is compared as a prefix of HH:MM:SS, so "23:55" matches for a whole minute of passes.
  // zip_started limits that minute to one attempt and is cleared by the first pass outside it.
  if (!ziptime.empty() && text::StartsWithNoCase(time_text, ziptime)) {
    if (!flags.zip_started) {
      // Leaving here ends the whole pass, so the purge and the scripts are skipped too. The flag
      // stays clear and the next pass looks again.
      if (!IsDirectory((Base() / "logs").string())) return;
      const std::string zip = archival::LogZipName(now, ziptime);
      if (!platform::FileExists(zip)) {
        if (!platform::FileExists(Base() / "serverstatus.log")) return;
        // Set before the work, so a failed zip is not tried again within the same ziptime window.
        flags.zip_started = true;
        (void)archival::ZipLogs(zip);
      }
    }
  } else {
    flags.zip_started = false;
  }

  // A threshold of 0, which is also the default, turns the purge off. Free space is checked once
  // in the 01:00 minute, as purge_done is set whether or not anything needs purging.
  if (time_text.starts_with("01:00") && threshold != 0) {
    if (!flags.purge_done) {
      flags.purge_done = true;
      if (static_cast<long long>(MaxMAGFreeSpace()) < threshold) {
        ConsoleSink.Printf("Tarvo is performing disk cleanup\n");
        (void)PurgeOldestPatients(threshold);
      }
    }
  } else {
    flags.purge_done = false;
  }

  if (time_text.starts_with("03:00")) {
    // The nightly script runs on the first pass of the 03:00 minute; the others in that minute run
    // no script at all.
    if (flags.script_ran) return;
    flags.script_ran = true;
    RunScript("nightly");
    return;
  }
  flags.script_ran = true;
  RunScript("background");
  // The flag must be false between background passes, or the first pass at 03:00 would take the
  // nightly script as done.
  flags.script_ran = false;
}

void ZipAndCleanupThread(const std::atomic<bool>& running) {
  ConsoleSink.Printf("Started zip and cleanup thread\n");
  ZipCleanupFlags flags;
  while (running.load()) {
    platform::Sleep(std::chrono::milliseconds(1000));
    // Looked at again after the sleep, so a stop during that second does not start another pass.
    if (!running.load()) break;
    ZipAndCleanupPass(platform::WallTime(), flags);
  }
  ConsoleSink.Printf("Stopped zip and cleanup thread\n");
}

namespace {

struct ZipThreadState {
  std::mutex lock;
  std::condition_variable ended;
  std::atomic<bool> running{false};
  bool active = false;  // a thread body is running; guarded by lock
};

// Allocated once and never freed, because the detached thread may still use the lock and flags
// while the process exits.
ZipThreadState& ZipState() {
  static auto* state = new ZipThreadState;
  return *state;
}

}  // namespace

void StartZipThread() {
  ZipThreadState& state = ZipState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.running.exchange(true)) return;
  // A thread that was asked to stop but has not ended yet (a zip still running) goes on.
  if (state.active) return;
  state.active = true;
  const bool started = platform::StartDetachedThread([&state] {
    for (;;) {
      ZipAndCleanupThread(state.running);
      std::lock_guard<std::mutex> done(state.lock);
      // Read under the lock that StartZipThread holds. A start that found `active` still true
      // launched no thread and relies on this loop to go on.
      if (state.running.load()) continue;  // started again while it was ending
      state.active = false;
      state.ended.notify_all();
      return;
    }
  });
  if (!started) {
    // Both flags are taken back, so that a later start can try again.
    state.active = false;
    state.running = false;
    ConsoleSink.Printf("***Failed to start the zip-and-cleanup thread\n");
  }
}

// The wait releases the lock, which the ending thread needs to clear `active`. After kStopWait
// this returns even when the thread is still busy.
void StopZipThread() {
  ZipThreadState& state = ZipState();
  std::unique_lock<std::mutex> hold(state.lock);
  state.running = false;
  (void)state.ended.wait_for(hold, kStopWait, [&state] { return !state.active; });
}

}  // namespace tarvo
