#pragma once

// Process-wide signal dispositions, set once at start-up.

#include <atomic>
#include <functional>

namespace platform {

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process (standard output read by a program that has gone, say).
void IgnoreBrokenPipes();

// Runs `write` (writes to a pipe whose reader may have gone) with SIGPIPE held back on this
// thread, and swallows the signal that a write failing with EPIPE raised, so that a reader
// that went away fails the write, never the process, whatever the process-wide disposition.
// What `write` returns; errno as `write` left it.
bool WithBrokenPipeHeld(const std::function<bool()>& write);

// From now on a request to end the process (SIGTERM, SIGINT, SIGHUP) sets `flag` instead
// of ending it at once; loops that wait with a time-out check the flag and end cleanly.
// `flag` must live as long as the process.
void SetFlagOnTermination(std::atomic<bool>& flag);

}  // namespace platform
