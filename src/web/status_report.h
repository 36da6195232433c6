// The server status report that the display_status: server command shows.
#pragma once

#include <cstdio>
#include <string>

namespace tarvo {

// The report as text: identity and start time, codecs, run times, counters, device space and
// the database type. Counters are read without a lock, so values may come from slightly
// different moments. Any thread.
std::string ServerStatusText();

// The start-up and report line naming a database back-end kind; empty for an unknown kind.
const char* DatabaseTypeLine(int kind);

// Writes the report to `stream`, which stays open.
void DisplayServerStatus(std::FILE* stream);

}  // namespace tarvo
