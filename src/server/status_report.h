// The server status report that the display_status: server command shows.
#pragma once

#include <cstdio>
#include <string>

namespace tarvo {

// The report as text: identity and start time, codecs, run times, counters, device space and
// the database type. Counters are read without a lock, so values may come from slightly
// different moments. Any thread.
std::string ServerStatusText();

// Writes the report to `stream`, which stays open.
void DisplayServerStatus(std::FILE* stream);

}  // namespace tarvo
