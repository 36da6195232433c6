#include "lua/main_host.h"

namespace tarvo {

ExtendedPDU_Service& MainScriptHost() {
  static auto* host = new ExtendedPDU_Service();
  return *host;
}

std::mutex& MainLuaLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace tarvo
