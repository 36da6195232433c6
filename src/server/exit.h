// Ending the process.
#pragma once

#include <atomic>

#include "runtime/exit.h"  // ExitProgram

namespace tarvo {

// Set when the process was asked to end (SIGTERM, SIGINT, SIGHUP); the accept loop watches it.
std::atomic<bool>& TerminationRequested();

}  // namespace tarvo
