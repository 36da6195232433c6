#include "server/exit.h"

namespace tarvo {

std::atomic<bool>& TerminationRequested() {
  static std::atomic<bool> requested{false};
  return requested;
}

}  // namespace tarvo
