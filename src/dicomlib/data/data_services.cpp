/*
 * Routes log text, debug-level queries and image look-ups to the one object installed through an
 * atomic pointer; each call loads that pointer once and tests the loaded copy, so a concurrent
 * swap cannot turn it null halfway.
 */
#include "dicomlib/data/data_services.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dicomlib/data/object.h"

namespace tarvo {

namespace {
std::atomic<DataServices*> g_services{nullptr};
}  // namespace

DataServices* SetDataServices(DataServices* services) { return g_services.exchange(services); }

void DataLogPrintf(DataLogSink sink, const char* format, ...) {
  DataServices* services = g_services.load();
  if (!services) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The sizing pass consumes its argument list, so it gets a copy and leaves `args` for the real
  // formatting.
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size > 0) {
    std::string text(static_cast<size_t>(size), '\0');
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    services->Write(sink, text);
  }
  va_end(args);
}

int DataDebugLevel() {
  DataServices* services = g_services.load();
  return services ? services->DebugLevel() : 0;
}

std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference) {
  DataServices* services = g_services.load();
  return services ? services->LoadImageByReference(reference) : nullptr;
}

}  // namespace tarvo
