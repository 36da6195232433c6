#pragma once

#include <string>

namespace platform {

// Text of the calling thread's last operating-system error (errno). Functions of this
// layer that fail leave errno as the failing call set it, so a caller may log why.
std::string LastErrorText();

// Text of a given error number.
std::string ErrorText(int error_number);

}  // namespace platform
