// Ending the process.
#pragma once

#include <atomic>

namespace tarvo {

// Ends the process with `code` after pushing out every pending log line and standard output
// and error. Association and worker threads may still be running, so no destructor of a global
// object runs: nothing is torn down under a thread that still uses it. Any thread.
[[noreturn]] void ExitProgram(int code);

// Set when the process was asked to end (SIGTERM, SIGINT, SIGHUP); the accept loop watches it.
std::atomic<bool>& TerminationRequested();

}  // namespace tarvo
