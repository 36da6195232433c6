// A format that a client, a page or a script writes ("%-17s %5d"), filled with values that the
// program lists. Such a format is outside text: it is never handed to the C library, so no
// conversion can read memory it was not given or write anywhere.
//
// Each conversion takes the next value; what it writes is in one table:
//   %s        the value's text (a number as its decimal text); precision cuts, width pads
//   %d %i     the value's number, signed (a text: its leading number, 0 without one)
//   %u %x %X %o  the value's number, unsigned: decimal, hex, upper-case hex, octal
//   %c        a number's character, or a text's first character
//   %%        a percent sign; takes no value
// Flags ("-+ #0"), width and precision work as in printf, a '*' taking the next value's number;
// both are held at Conversion::kMaxCount. A length modifier changes nothing. A conversion
// without a value left prints nothing; any other conversion prints nothing and takes no value.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

struct FormatValue {
  FormatValue(std::string_view t) : text(t) {}    // NOLINT: implicit on purpose
  FormatValue(const char* t) : text(t) {}         // NOLINT
  FormatValue(const std::string& t) : text(t) {}  // NOLINT
  template <std::integral N>
  FormatValue(N n)  // NOLINT
      : text(std::to_string(n)), number(static_cast<long long>(n)), is_number(true) {}
  std::string text;
  long long number = 0;
  bool is_number = false;
};

// What a text conversion (%s, %c) writes, given the text the format has written so far (a web
// listing escapes the value for where it lands). Empty: the value as it is.
using FormatFilter = std::function<std::string(std::string_view written, std::string_view value)>;

// `format` with conversion n taking values[n], each text conversion's output passed through
// `filter`.
std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values,
                         const FormatFilter& filter = {});

}  // namespace tarvo
