#include "runtime/conversion.h"

#include <algorithm>

namespace tarvo {
namespace {

bool In(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Digits or a '*' at format[i]; nothing when neither is there.
std::optional<int> ReadCount(std::string_view format, std::size_t& i) {
  if (i < format.size() && format[i] == '*') {
    ++i;
    return Conversion::kStar;
  }
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return std::nullopt;
  int count = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
    count = std::min(count * 10 + (format[i] - '0'), Conversion::kMaxCount);
  return count;
}

}  // namespace

Conversion ReadConversion(std::string_view format, std::size_t at) {
  Conversion c;
  std::size_t i = at + 1;
  while (i < format.size() && In(format[i], "-+ #0")) c.flags += format[i++];
  c.width = ReadCount(format, i);
  if (i < format.size() && format[i] == '.') {
    ++i;
    c.precision = ReadCount(format, i).value_or(0);
  }
  while (i < format.size() && In(format[i], "hlLqjzt")) c.length += format[i++];
  if (i < format.size()) c.letter = format[i++];
  c.end = i;
  return c;
}

std::string Conversion::Spec(int star_width, int star_precision) const {
  std::string spec = "%" + flags;
  const int w = width == kStar ? star_width : width.value_or(0);
  // A negative '*' width is a left-aligned field of its size, as in printf.
  if (w < 0 && !LeftAligned()) spec += '-';
  if (w != 0) spec += std::to_string(w < 0 ? -static_cast<long long>(w) : w);
  const int p = precision == kStar ? star_precision : precision.value_or(-1);
  if (p >= 0) spec += "." + std::to_string(p);
  return spec;
}

}  // namespace tarvo
