// The usage text: the banner, the option forms and the server commands the client can send.
#pragma once

#include <string>

namespace tarvo {

// The whole text, the banner formatted with the version text.
std::string UsageText();

// Writes the usage text to standard error. Returns 1.
int PrintUsage();

}  // namespace tarvo
