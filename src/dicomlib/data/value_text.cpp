/*
 * Formats into a 64-byte stack buffer and appends what fits, so an 80-character result adds its
 * first 63.
 */
#include "dicomlib/data/value_text.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace tarvo {

namespace value_text {

void AppendF(std::string& s, const char* format, ...) {
  char piece[64];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(piece, sizeof piece, format, args);
  va_end(args);
  // vsnprintf returns the untruncated length, hence the cap; a negative result appends nothing.
  if (n > 0) s.append(piece, std::min<size_t>(static_cast<size_t>(n), sizeof piece - 1));
}

}  // namespace value_text

}  // namespace tarvo
