// One conversion of a printf-like format ("%-8.3s", "%*d", "%lld"), read without ever handing
// the format to the C library. The log routine and the formats that clients, pages and scripts
// write both read their conversions here, so that they agree on where one ends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

struct Conversion {
  static constexpr int kStar = -1;  // a width or precision given as '*'

  std::string flags;             // of "-+ #0", as written
  std::optional<int> width;      // kStar for '*'; digits beyond kMaxCount are held at it
  std::optional<int> precision;  // kStar for '*'; "." alone is 0
  std::string length;            // of "hlLqjzt", as written
  char letter = '\0';            // '\0': the format ended inside the conversion
  std::size_t end = 0;           // index just after the conversion in the format

  // Widths and precisions are held at this, so no format can ask for huge output.
  static constexpr int kMaxCount = 999;

  [[nodiscard]] bool LeftAligned() const { return flags.find('-') != std::string::npos; }
  // "%" with the flags, width and precision as numbers, a '*' taking the value given here,
  // and no length or letter.
  [[nodiscard]] std::string Spec(int star_width = 0, int star_precision = -1) const;
};

// The conversion whose '%' is at format[at]. "%%" is a conversion with letter '%'.
Conversion ReadConversion(std::string_view format, std::size_t at);

}  // namespace tarvo
