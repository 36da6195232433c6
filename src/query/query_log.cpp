#include "query/query_log.h"

#include <cstdarg>

#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::query_log {
namespace {
thread_local int muted = 0;
}  // namespace

void Console(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tarvo::ConsoleSink.VPrintf(format, args);
  va_end(args);
}

void Debug(const char* format, ...) {
  if (muted) return;
  va_list args;
  va_start(args, format);
  tarvo::DebugSink.VPrintf(format, args);
  va_end(args);
}

int Level() { return muted ? 0 : tarvo::GetDebugLevel(); }

MuteDebug::MuteDebug() { ++muted; }
MuteDebug::~MuteDebug() { --muted; }

}  // namespace tarvo::query_log
