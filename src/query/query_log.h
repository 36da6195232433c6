// Log lines of the query and retrieve component.
//
// Lines go to the console and debug sinks of the program log. A thread can mute
// its own debug lines for a while (the count fields run a whole query per result
// row and would flood the log); other threads are not affected.
#pragma once

#include <string_view>

namespace tarvo::query_log {

void Console(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The current debug level of this thread (0 while muted).
int Level();

// Mutes the debug lines of the calling thread for the life of the object.
class MuteDebug {
 public:
  MuteDebug();
  ~MuteDebug();
  MuteDebug(const MuteDebug&) = delete;
  MuteDebug& operator=(const MuteDebug&) = delete;
};

}  // namespace tarvo::query_log
