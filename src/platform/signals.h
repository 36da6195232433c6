#pragma once

// Process-wide signal dispositions, set once at start-up.

#include <signal.h>

#include <atomic>

namespace platform {

// Makes a write to a closed pipe or socket fail with EPIPE instead of ending the
// process (standard output read by a program that has gone, say).
void IgnoreBrokenPipes();

// Holds SIGPIPE back on this thread while a write to a pipe whose reader may have gone runs,
// and swallows the signal that write raised (NoteBrokenPipe after an EPIPE), so it never ends
// the process, whatever the process-wide disposition.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool blocked_ = false;
  bool raised_ = false;
};

// From now on a request to end the process (SIGTERM, SIGINT, SIGHUP) sets `flag` instead
// of ending it at once; loops that wait with a time-out check the flag and end cleanly.
// `flag` must live as long as the process.
void SetFlagOnTermination(std::atomic<bool>& flag);

}  // namespace platform
