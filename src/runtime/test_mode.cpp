/*
 * Holds one process-wide string, empty until first set, behind a mutex that both the reading and
 * the replacing function take.
 */
#include "runtime/test_mode.h"

#include <mutex>

namespace tarvo {
namespace {

std::mutex& SuffixLock() {
  static auto* lock = new std::mutex;  // never destroyed: read until exit
  return *lock;
}

std::string& Suffix() {
  static auto* suffix = new std::string;
  return *suffix;
}

}  // namespace

std::string TestModeSuffix() {
  std::lock_guard<std::mutex> hold(SuffixLock());
  return Suffix();
}

void SetTestModeSuffix(std::string_view suffix) {
  std::lock_guard<std::mutex> hold(SuffixLock());
  Suffix().assign(suffix);
}

}  // namespace tarvo
