#include "runtime/not_yet.h"

#include <mutex>
#include <set>
#include <string>

#include "runtime/log.h"

namespace tarvo {

void SayNotYetOnce(std::string_view what) {
  static auto* lock = new std::mutex;
  static auto* said = new std::set<std::string, std::less<>>;
  {
    std::lock_guard hold(*lock);
    if (!said->insert(std::string(what)).second) return;
  }
  ConsoleSink.Write("*** not yet: " + std::string(what) + "\n");
}

}  // namespace tarvo
