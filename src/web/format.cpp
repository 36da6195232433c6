#include "web/format.h"

#include <cstdio>
#include <cstring>

#include "web/command_call.h"
#include "web/escape.h"

namespace tarvo::web {
namespace {

// Widths and precisions beyond this are held at it, so a format cannot ask for huge output.
constexpr int kMaxWidth = 1024;

int ReadCount(std::string_view format, std::size_t& i) {
  int count = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    count = std::min(count * 10 + (format[i] - '0'), kMaxWidth);
    ++i;
  }
  return count;
}

}  // namespace

ValueFilter MarkupValues(std::string_view format) {
  if (format.find('<') == std::string_view::npos) return {};
  return &EscapeListingValue;
}

std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values) {
  return FormatValues(format, values, {});
}

std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values,
                         const ValueFilter& filter) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::string spec = "%";
    while (j < format.size() && std::strchr("-+ #0", format[j])) spec += format[j++];
    const int width = ReadCount(format, j);
    int precision = -1;
    if (j < format.size() && format[j] == '.') {
      ++j;
      precision = ReadCount(format, j);
    }
    while (j < format.size() && std::strchr("hlqjztL", format[j])) ++j;
    if (j >= format.size()) break;
    const char conversion = format[j];
    i = j;
    if (!std::strchr("sdiuxXc", conversion)) continue;
    if (next >= values.size()) continue;
    const FormatValue& value = values[next++];
    if (width > 0) spec += std::to_string(width);
    if (precision >= 0) spec += "." + std::to_string(precision);
    char buffer[2 * kMaxWidth + 64];
    int written = 0;
    const long long number = value.is_number ? value.number : LeadingNumber(value.text);
    switch (conversion) {
      case 's': {
        std::string text = value.text;
        if (precision >= 0 && static_cast<std::size_t>(precision) < text.size())
          text.resize(static_cast<std::size_t>(precision));
        std::string padded = text;
        if (static_cast<std::size_t>(width) > text.size()) {
          const std::string fill(static_cast<std::size_t>(width) - text.size(), ' ');
          padded = spec.find('-') != std::string::npos ? text + fill : fill + text;
        }
        out += filter ? filter(out, padded) : padded;
        continue;
      }
      case 'c': {
        std::string padded(1, static_cast<char>(number));
        if (static_cast<std::size_t>(width) > 1)
          padded.insert(spec.find('-') != std::string::npos ? padded.size() : 0,
                        static_cast<std::size_t>(width) - 1, ' ');
        out += filter ? filter(out, padded) : padded;
        continue;
      }
      case 'd':
      case 'i':
        written = std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), number);
        break;
      default:
        written = std::snprintf(buffer, sizeof buffer, (spec + "ll" + conversion).c_str(),
                                static_cast<unsigned long long>(number));
        break;
    }
    if (written > 0) out.append(buffer, std::min<std::size_t>(written, sizeof buffer - 1));
  }
  return out;
}

}  // namespace tarvo::web
