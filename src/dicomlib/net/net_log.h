#pragma once
// Where the association layer's log lines go. The toolkit knows no log files: the server
// installs its console and debug sinks at start-up. Until then lines are dropped.

#include <string_view>

enum class NetLogSink { kConsole, kDebug };

class NetLog {
 public:
  virtual ~NetLog() = default;
  // One line (or a part of one, ending in "\n" where the text ends a line). Called from any
  // association thread.
  virtual void Write(NetLogSink sink, std::string_view text) = 0;
};

// Installs the log (not owned; null: nothing configured). Returns the previous one.
NetLog* SetNetLog(NetLog* log);

// Formats and writes a line to `sink` when a log is installed. The format is a constant.
void NetLogPrintf(NetLogSink sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
