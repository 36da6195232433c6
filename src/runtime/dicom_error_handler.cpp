#include "runtime/dicom_error_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/config.h"
#include "runtime/conversion.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo {

std::string FormatWithValue(const char* format, std::uint32_t value) {
  const std::string_view f = format ? format : "";
  std::string out;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      out.push_back(f[i++]);
      continue;
    }
    const Conversion c = ReadConversion(f, i);
    if (c.letter == '%' && c.end == i + 2) {
      out.push_back('%');
      i = c.end;
      continue;
    }
    const bool fills = c.letter != '\0' && std::strchr("diuxXoc", c.letter) != nullptr &&
                       c.length.find_first_not_of("hl") == std::string::npos &&
                       c.length.size() <= 2 && c.width != Conversion::kStar &&
                       c.precision != Conversion::kStar;
    if (!fills) {
      out.push_back(f[i++]);  // not one we fill: keep the text
      continue;
    }
    // The conversion without its length modifier, for an int-sized value.
    const std::string spec = c.Spec() + c.letter;
    char piece[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = (c.letter == 'd' || c.letter == 'i' || c.letter == 'c')
                      ? std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(value))
                      : std::snprintf(piece, sizeof piece, spec.c_str(), value);
#pragma GCC diagnostic pop
    if (n > 0) out.append(piece, std::min<std::size_t>(std::size_t(n), sizeof piece - 1));
    i = c.end;
  }
  return out;
}

void ServerDicomErrorHandler(std::uint32_t level, const char* format, std::uint32_t value) {
  // The toolkit's texts may end in a line end of their own, to which the report adds one.
  const auto report = [&](LogSink& sink, std::string_view mark) {
    const std::string text = std::string(mark) + FormatWithValue(format, value) + "\n";
    text::ForEachLine(text, [&sink](std::string_view line) { sink.Write(line); });
  };
  if (level == 3) {
    if (GetDebugLevel() != 0 && DebugSink.IsOn()) report(DebugSink, "");
    return;
  }
  report(ConsoleSink, "***");
  if (level != 1) return;
  const std::string section = MainSection();
  if (!section.empty() && GetIniInt(section, "IgnoreOutOfMemoryErrors", "0", ConfigFile()) != 0) {
    return;
  }
  ConsoleSink.Printf("***A fatal error occurred (out of memory) - closing server\n");
  FlushLogSinks();
  std::fflush(nullptr);
  std::_Exit(1);  // other threads still run: no destructors
}

}  // namespace tarvo
