// The one line that reports a part of the program that is not there yet.
#pragma once

#include <string_view>

namespace tarvo::web {

// "*** not yet: WHAT" once per process and `what`: on ConsoleSink, or on standard error (and
// the trouble log) while the console is off. Any thread.
void SayNotYet(std::string_view what);

}  // namespace tarvo::web
