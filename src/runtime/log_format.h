// The text of a log line: the program's own format with values filled in, where no value can
// end the line or make one of its own.
//
// The values of a line (a peer's AE title, an object's patient ID, a request's text) are outside
// text. Every control byte (below 0x20, and 0x7F) that a %s or %c conversion would write is
// written as "\xNN"; the format's own text, tabs and line ends included, stays as written. One
// exception keeps callers that pass a whole line as "%s" working: a line end that closes the
// whole text is kept, since it only ends the caller's line.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace tarvo {

// `outside` with every control byte written as "\xNN".
std::string EscapeControlBytes(std::string_view outside);

// printf of `format`, each text conversion escaped as above. "%n" writes and stores nothing; a
// conversion that printf does not know is written as it stands and takes no argument.
std::string FormatLogText(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// A text given whole as one line: control bytes escaped except tabs and a final line end.
std::string LogLineText(std::string_view line);

}  // namespace tarvo
