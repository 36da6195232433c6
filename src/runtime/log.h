// The program's log: six process-wide sinks and the one routine that writes to them.
//
// A sink is off until pointed somewhere: a file (each line appended at once; the file may be
// moved or deleted while the program runs, the next line makes it again), standard output
// (flushed per line, so lines show at once also when it is a file), a named pipe (FIFO), or a
// UDP or TCP peer. Pipe and socket writes never wait: a missing reader drops the line, and a
// stalled one lets at most a bounded backlog build up, after which lines are dropped. So no
// log target can hold up an association.
//
// Every line that holds "***" (the program's mark of an error) is copied to TroubleLogSink,
// with the trouble log's own time stamp. Callers end their lines with "\n"; nothing is added.
//
// No value can forge a line: Printf writes the control bytes of every %s and %c argument as
// "\xNN" (log_format.h), and Write does the same for the whole text it is given, except tabs
// and a final line end. A caller never needs to escape a value itself.
//
// Thread safety: any thread may write to any sink or point it elsewhere at any time; each sink
// has its own lock, lines never interleave within one target, and a slow target holds up only
// writers of its own sink, and those never longer than one non-blocking write.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvo {

class LogTarget;

class LogSink {
 public:
  constexpr LogSink() = default;
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // Each set-up replaces the sink's target in one step (lines that other threads write meanwhile
  // go to the old target or the new one). It leaves the time-stamp flag alone, and none clears
  // the name prefix, which a pipe, UDP or TCP set-up turns on for good.

  // Appends each line to `file`; an empty name only turns the sink off.
  void OnFile(std::string_view file);
  // Writes to standard output.
  void OnStdout();
  // Writes to an open stream that the caller keeps open (standard error, a web page).
  void OnStream(std::FILE* stream);
  // Sends each line, with a terminating zero byte, to a named pipe: "\\.\pipe\NAME" is the FIFO
  // NAME in BaseDir, a name with a '/' is the FIFO's path. The sink stays on while no reader is
  // there; those lines are dropped.
  void OnPipe(std::string_view name);
  // Sends each line as one datagram to host:port. False, and the sink stays off, when the host
  // or port cannot be resolved ("Could not resolve port" on standard error for a bad port).
  bool OnUDP(std::string_view host, std::string_view port);
  // The same over a TCP connection, made here with a bounded wait.
  bool OnTCP(std::string_view host, std::string_view port);
  // Turns the sink off; later lines are dropped until it is pointed somewhere again.
  void Close();

  void SetTimeStamp(bool on) { time_stamp_.store(on, std::memory_order_relaxed); }
  [[nodiscard]] bool TimeStamp() const { return time_stamp_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool NamePrefix() const { return name_prefix_.load(std::memory_order_relaxed); }
  [[nodiscard]] bool IsOn() const { return on_.load(std::memory_order_relaxed); }

  // Formats and writes one text, the arguments' control bytes escaped. Returns 0 when the sink
  // is off or nothing was written, 1 after a pipe or socket send, else the number of bytes
  // written. A sink that is off costs one load.
  int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int VPrintf(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  // Writes `text` as one line or part of one: it is never taken as a format, and its control
  // bytes but tabs and a final line end are escaped (an object dump: LogDump).
  int Write(std::string_view text);

  // Pushes lines waiting for a slow reader out as far as the target takes them now.
  void Flush();

  // Lines this sink dropped because its target could not take them.
  [[nodiscard]] std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  void Install(std::unique_ptr<LogTarget> target, bool prefix);
  int Emit(std::string_view text);

  std::mutex lock_;
  std::unique_ptr<LogTarget> target_;  // guarded by lock_; null when off
  std::atomic<bool> on_{false};
  std::atomic<bool> time_stamp_{false};
  std::atomic<bool> name_prefix_{false};
  std::atomic<std::uint64_t> dropped_{0};
};

// Outside text (a peer's, an object's or a request's value) with every control byte (below
// 0x20, and 0x7F) written as "\xNN": what Printf and Write do to it anyway, for a text that is
// also shown elsewhere (a status line, a page).
std::string LogText(std::string_view outside);

// The same as LogSink::Close, under the name callers know.

// The six sinks. They live for the whole process and are never destroyed, so threads may log
// during exit.
extern LogSink& DebugSink;       // detail: debug-level lines, command and object dumps
extern LogSink& ConsoleSink;     // the server log: normal operation and every error
extern LogSink& UpdateSink;      // SQL value texts of the database writer; nothing opens it
extern LogSink& UserLogSink;     // one line per C-STORE, C-MOVE or C-GET served
extern LogSink& TroubleLogSink;  // a copy of every "***" line
extern LogSink& ProgressSink;    // progress lines for a controlling program

// For a one-shot utility: while on, every "***" line written to ConsoleSink or DebugSink is also
// written to standard error and copied to the trouble log, whether that sink is on or off, so a
// utility that fails says why whatever the log options. The server leaves it off.
void SetUtilityErrorEcho(bool on);

// Collects, for as long as it lives, the "***" lines that the thread which made it writes to
// ConsoleSink or DebugSink, whether those sinks are on or off (each line also goes where it
// would go anyway). A server command's refusal is read from it, for the command's sender. The
// innermost of nested collectors gets the lines; the text is bounded.
class TroubleLines {
 public:
  TroubleLines();
  ~TroubleLines();
  TroubleLines(const TroubleLines&) = delete;
  TroubleLines& operator=(const TroubleLines&) = delete;
  // The lines collected so far, each ending in a line end.
  [[nodiscard]] const std::string& text() const { return text_; }
  void Add(std::string_view text);

 private:
  std::string text_;
  TroubleLines* outer_;
};

// Pushes every buffered line of every sink out as far as the targets take it without waiting
// (at exit).
void FlushLogSinks();

}  // namespace tarvo
