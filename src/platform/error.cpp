#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrorText(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return text ? std::string(text) : std::string("unknown error");
}

std::string LastErrorText() { return ErrorText(errno); }

}  // namespace platform
