#pragma once
// Where the association layer's log lines go. Console and debug lines go through the data
// services that the server installs for the whole toolkit (data_services.h); the user log,
// which only the service steps write, has its own hook here. Until the server installs them,
// lines are dropped.

#include <string_view>

namespace tarvo {

enum class NetLogSink { kConsole, kDebug, kUser };

class NetLog {
 public:
  virtual ~NetLog() = default;
  // One line of the user log (ending in "\n"). Called from any association thread.
  virtual void Write(std::string_view text) = 0;
};

// Installs the user log (not owned; null: nothing configured). Returns the previous one.
NetLog* SetNetLog(NetLog* log);

// Formats and writes a line to `sink` when it is configured. The format is a constant.
void NetLogPrintf(NetLogSink sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace tarvo
