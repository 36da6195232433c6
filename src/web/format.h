// A client's format text applied to a command's values. Only the conversions s, d, i, u, x, X
// and c with flags, width and precision take part; each takes the next value (a text for "s",
// its number for the others); a conversion without a value left prints nothing, "%%" prints a
// percent sign, and nothing of the format reaches a C format unchecked.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::web {

struct FormatValue {
  FormatValue(std::string_view t) : text(t) {}    // NOLINT: implicit on purpose
  FormatValue(const char* t) : text(t) {}         // NOLINT
  FormatValue(const std::string& t) : text(t) {}  // NOLINT
  FormatValue(long long n) : text(std::to_string(n)), number(n), is_number(true) {}  // NOLINT
  FormatValue(int n) : FormatValue(static_cast<long long>(n)) {}                     // NOLINT
  FormatValue(unsigned n) : FormatValue(static_cast<long long>(n)) {}                // NOLINT
  std::string text;
  long long number = 0;
  bool is_number = false;
};

std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values);

// What a text conversion (%s, %c) writes, given the text the format has written so far: a
// listing whose format is HTML escapes the value for where it lands.
using ValueFilter = std::function<std::string(std::string_view written, std::string_view value)>;

// The filter of a format that holds markup (a '<'): every text value is escaped for where it
// lands in the page; none for a plain format, whose values print as they are.
ValueFilter MarkupValues(std::string_view format);

// FormatValues with each text conversion's output passed through `filter`.
std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values,
                         const ValueFilter& filter);

}  // namespace tarvo::web
