#pragma once

// Process-wide signal dispositions, set once at start-up.

#include <atomic>

namespace platform {

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process (standard output read by a program that has gone, say).
void IgnoreBrokenPipes();

// From now on a request to end the process (SIGTERM, SIGINT, SIGHUP) sets `flag` instead
// of ending it at once; loops that wait with a time-out check the flag and end cleanly.
// `flag` must live as long as the process.
void SetFlagOnTermination(std::atomic<bool>& flag);

}  // namespace platform
