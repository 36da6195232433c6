// The main thread's script host. The start-up scripts, "--dolua:", the zip-and-cleanup
// thread's scripts and "globallua:" run in its Lua state, each under LuaLock() but for the
// command line, which runs before any other thread exists. Both are made on first use and never
// destroyed: the process ends through ExitProgram while threads may still use them.
#pragma once

#include <mutex>

#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

ExtendedPDU_Service& GlobalHost();
std::mutex& LuaLock();

}  // namespace tarvo
