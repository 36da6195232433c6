// The server's long-lived shared objects. Each is made on first use, so a web request or a
// client command builds none of what only the server needs, and none is ever destroyed: the
// process ends through ExitProgram while threads may still use them.
#pragma once

#include <mutex>

#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

// The main thread's script host: the start-up scripts, "--dolua:" and the global scripts run
// in its Lua state, under MainLuaLock().
ExtendedPDU_Service& MainScriptHost();
std::mutex& MainLuaLock();

// Guards ThreadCount and OpenThreadCount together.
std::mutex& AssociationCounterLock();

// Starts the zip-and-cleanup thread once; StopZipThread asks it to end and waits until it has.
void StartZipThread();
void StopZipThread();

// Starts, once, the thread that pushes buffered log lines out about once a second, so that a
// stalled or late reader of a log target still gets them soon.
void StartLogFlusher();

}  // namespace tarvo
