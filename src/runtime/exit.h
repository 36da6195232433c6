// Ending the process from any component.
#pragma once

namespace tarvo {

// Ends the process with `code` after pushing out every pending log line and standard output
// and error. Association and worker threads may still be running, so no destructor of a global
// object runs: nothing is torn down under a thread that still uses it. Any thread.
[[noreturn]] void ExitProgram(int code);

}  // namespace tarvo
