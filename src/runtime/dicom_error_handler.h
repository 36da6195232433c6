// The server's hook for the toolkit's error reports (see dicomlib/data/error.h). The start-up
// installs it with SetDicomErrorHandler unless NoDicomCheck is set.
#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// Level 3 (link and protocol detail) goes to DebugSink while the debug level is not 0; every
// other level goes to ConsoleSink after "***" (and so to the trouble log). Level 1 (out of
// memory) then ends the process with exit code 1, after "***A fatal error occurred (out of
// memory) - closing server", unless the IgnoreOutOfMemoryErrors setting is not 0. Any thread.
void ServerDicomErrorHandler(std::uint32_t level, const char* format, std::uint32_t value);

// `format` filled with `value`, taking only integer conversions (d, i, u, x, X, o, c, with
// flags, width and precision) and "%%"; any other '%' text is kept as it stands, so no format
// can read beyond its one value.
std::string FormatWithValue(const char* format, std::uint32_t value);

}  // namespace tarvo
