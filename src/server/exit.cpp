#include "server/exit.h"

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

std::atomic<bool>& TerminationRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

}  // namespace tarvo
