/*
 * Sends each report to the process-wide hook, or prints it on standard output when this thread has
 * none in force. DicomError and DicomErrorText both end in Report, whose result tells the caller
 * whether a hook took the report.
 */
#include "dicomlib/data/error.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace tarvo {

namespace {

std::atomic<DicomErrorHandler> g_hook{nullptr};
// A count rather than a flag, so nested suspensions end with the outermost one.
thread_local int t_suspended = 0;

// True when the format asks for a value (any conversion other than "%%").
bool TakesValue(const char* format) {
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    // "%%" is skipped as a pair: "50%%" takes no value, "%u" does.
    if (p[1] == '%') {
      ++p;
      continue;
    }
    return p[1] != '\0';
  }
  return false;
}

void PrintUnhooked(const char* format, uint32_t value) {
  char text[1024];
  // The format is a toolkit constant (checked at the call site).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int n = std::snprintf(text, sizeof text, format, value);
#pragma GCC diagnostic pop
  if (n < 0) return;
  std::string line = "DICOM ERROR ";
  // snprintf returns the length the full text would have had, so it is capped at the 1023
  // characters stored.
  line.append(text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int Report(uint32_t level, const char* format, uint32_t value) {
  if (DicomErrorHandler hook = CurrentDicomErrorHandler()) {
    hook(level, format, value);
    return 1;
  }
  PrintUnhooked(format, value);
  return 0;
}

}  // namespace

int DicomError(uint32_t level, const char* format, ...) {
  if (format == nullptr) return 0;
  uint32_t value = 0;
  // Reading an argument that was not passed is undefined, hence the look at the format first.
  if (TakesValue(format)) {
    va_list args;
    va_start(args, format);
    value = va_arg(args, unsigned int);
    va_end(args);
  }
  return Report(level, format, value);
}

int DicomErrorText(uint32_t level, std::string_view text) {
  std::string format;
  format.reserve(text.size() + 8);
  for (char c : text) {
    // "50%" becomes "50%%"; NULs are dropped because they would end the format early.
    if (c == '%') format += '%';
    if (c != '\0') format += c;
  }
  return Report(level, format.c_str(), 0);
}

DicomErrorHandler SetDicomErrorHandler(DicomErrorHandler hook) { return g_hook.exchange(hook); }

DicomErrorHandler CurrentDicomErrorHandler() {
  return t_suspended > 0 ? nullptr : g_hook.load(std::memory_order_acquire);
}

ScopedDicomErrorSuspension::ScopedDicomErrorSuspension() { ++t_suspended; }
ScopedDicomErrorSuspension::~ScopedDicomErrorSuspension() { --t_suspended; }

}  // namespace tarvo
