/*
 * Formats a log line into a string of exactly the right size, then hands it to the data log or,
 * for the user log, to the installed hook if there is one.
 */
#include "dicomlib/net/net_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "dicomlib/data/data_services.h"

namespace tarvo {

namespace {
std::atomic<NetLog*> installed{nullptr};
}  // namespace

NetLog* SetNetLog(NetLog* log) { return installed.exchange(log); }

void NetLogPrintf(NetLogSink sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // Measuring uses up `args`, so the second pass needs its own copy.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  switch (sink) {
    case NetLogSink::kConsole:
      // Passed through "%s" so that percent signs in the finished text are not formatted again.
      DataLogPrintf(DataLogSink::kConsole, "%s", text.c_str());
      break;
    case NetLogSink::kDebug:
      DataLogPrintf(DataLogSink::kDebug, "%s", text.c_str());
      break;
    case NetLogSink::kUser:
      if (NetLog* log = installed.load()) log->Write(text);
      break;
  }
}

}  // namespace tarvo
