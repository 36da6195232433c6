/*
 * Keeps one process-wide address text behind a mutex; a reader gets its own copy, and a new text
 * is cut to 63 characters.
 */
#include "runtime/run_mode.h"

#include <mutex>

namespace tarvo {

namespace {

std::mutex g_lock;
std::string& Target() {
  static auto* address = new std::string("127.0.0.1");  // never destroyed: read until exit
  return *address;
}

}  // namespace

std::string CommandTargetIP() {
  std::lock_guard lock(g_lock);
  return Target();
}

void SetCommandTargetIP(std::string_view address) {
  std::lock_guard lock(g_lock);
  Target() = std::string(address.substr(0, 63));
}

}  // namespace tarvo
