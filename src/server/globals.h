// The server's long-lived shared objects. Each is made on first use, so a web request or a
// client command builds none of what only the server needs, and none is ever destroyed: the
// process ends through ExitProgram while threads may still use them.
#pragma once

// The script host and its lock, the association counter lock and the zip thread live in the
// layers below, where the server commands reach them too.
#include "archival/zip_cleanup.h"
#include "lua/main_host.h"
#include "runtime/statistics.h"

namespace tarvo {

// Starts, once, the thread that pushes buffered log lines out about once a second, so that a
// stalled or late reader of a log target still gets them soon.
void StartLogFlusher();

}  // namespace tarvo
