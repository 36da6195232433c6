// The failed attempts at files of watched folders. A file that fails waits for a later pass
// (at least kPauseBetweenAttempts after its failure) while the walk goes on with the others;
// a new version of it (another size or modification time) starts afresh.
//
// Threads: any; one process-wide table under its own lock, keyed by the file's path.
#pragma once

#include <chrono>
#include <string>

#include "platform/files.h"

namespace tarvo::convert {

inline constexpr int kAttempts = 4;
inline constexpr auto kPauseBetweenAttempts = std::chrono::milliseconds(5000);

// Whether `path` (in the version `info` describes) may be tried now: never failed, changed
// since, or its pause is over.
[[nodiscard]] bool AttemptDue(const std::string& path, const platform::FileInfo& info);

// Records a failed attempt at `path` now; `counted` false for one that was the server's fault
// (it only waits). The number of counted failures so far.
int NoteFailedAttempt(const std::string& path, const platform::FileInfo& info, bool counted);

// Forgets `path` (done with, deleted).
void ForgetAttempts(const std::string& path);

}  // namespace tarvo::convert
