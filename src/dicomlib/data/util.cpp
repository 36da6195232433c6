/*
 * Defines the process's one shared ID counter and a local-time conversion into per-thread storage.
 */
#include "dicomlib/data/util.h"

#include "platform/clock.h"

namespace tarvo {

IDCounter SharedIDCounter;

std::tm* LocalTime(const int64_t* time) {
  thread_local std::tm result;
  if (time == nullptr) return nullptr;
  result = platform::LocalTime(*time);
  return &result;
}

}  // namespace tarvo
