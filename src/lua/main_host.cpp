#include "lua/main_host.h"

namespace tarvo {

ExtendedPDU_Service& GlobalHost() {
  static auto* host = new ExtendedPDU_Service();
  return *host;
}

std::mutex& LuaLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

}  // namespace tarvo
