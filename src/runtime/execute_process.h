// Running an external program (the archiver, the upload program, the log archive) and waiting
// for its end.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tarvo {

// Starts argv[0] (searched on PATH) with the arguments, no shell between, standard input
// /dev/null, and waits without limit for its end. Its exit status; nullopt when it could not
// be started, after "***Failed to create process %s: %d" (the program, errno) on the console.
std::optional<int> ExecuteProcess(const std::vector<std::string>& argv,
                                  const platform::ProcessOptions& options = {});

}  // namespace tarvo
