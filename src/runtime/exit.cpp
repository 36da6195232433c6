/*
 * Flushes the log and both standard streams before _Exit, which runs no exit handlers.
 */
#include "runtime/exit.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"

namespace tarvo {

void ExitProgram(int code) {
  FlushLogSinks();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace tarvo
