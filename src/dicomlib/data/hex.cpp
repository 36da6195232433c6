/*
 * Folds hexadecimal text into a 32-bit number four bits at a time, with -1 from the digit
 * classifier ending the number.
 */
#include "dicomlib/data/hex.h"

#include <algorithm>

namespace tarvo {

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

uint32_t HexToInt(std::string_view text, uint32_t max) {
  text = text.substr(0, std::min<size_t>(text.size(), max));
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) break;
    // Beyond eight digits the oldest fall off the top: "123456789" gives 0x23456789.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

}  // namespace tarvo
