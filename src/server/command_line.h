// The command line: log targets, port and addresses, the association child's socket, the
// one-shot utilities and the server-command client.
#pragma once

#include <string>
#include <vector>

#include "dicomlib/net/extended_pdu_service.h"

namespace tarvo {

// Walks the arguments (the program path first) once, in order. Set-up options take effect at
// once; a utility runs and the process ends (with exit code 1 when it failed), and so does a
// "--" client command. An unknown option prints the usage text and ends the process with 1.
// After the walk: the rights checks, the table layout file (exit 1 when it cannot be loaded)
// and the AE title map (logged when it cannot be loaded), then the incoming-folder monitor.
// Returns the socket of an association child, or -1 for none. `host` runs the scripts of
// "--dolua:".
int ProcessCommandLine(const std::vector<std::string>& args, ExtendedPDU_Service& host);

// True when `path` is a folder.
bool IsDirectory(const std::string& path);

// Sets the run mode (runtime/run_mode.h) that the database layer reads when it opens.
void SetRunMode(int mode);

}  // namespace tarvo
