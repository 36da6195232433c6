// The "not yet" line of a call upward that has nothing installed behind it (design: calls
// upward), said once per process and text so that a busy path does not flood the console.
//
// Threads: any.
#pragma once

#include <string_view>

namespace tarvo {

// Writes "*** not yet: WHAT" on the console, the first time this text is said.
void SayNotYetOnce(std::string_view what);

}  // namespace tarvo
