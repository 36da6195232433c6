// The test-mode suffix: a process-wide text that, when not empty, is appended to the name of
// every object file the store writes and the loaders read, so that a test run keeps its files
// apart from the real ones. Set by the converter statement "testmode" and the server command
// "testmode:". Any thread: readers get a copy, a writer replaces the whole text.
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

std::string TestModeSuffix();
void SetTestModeSuffix(std::string_view suffix);

}  // namespace tarvo
