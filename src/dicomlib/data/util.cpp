#include "dicomlib/data/util.h"

IDCounter SharedIDCounter;

std::tm* LocalTime(const int64_t* time) {
  thread_local std::tm result;
  if (time == nullptr) return nullptr;
  std::time_t t = static_cast<std::time_t>(*time);
  return localtime_r(&t, &result);
}
