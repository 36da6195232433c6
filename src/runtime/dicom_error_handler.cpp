#include "runtime/dicom_error_handler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo {

std::string FormatWithValue(const char* format, std::uint32_t value) {
  std::string out;
  if (format == nullptr) return out;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      p += 2;
      continue;
    }
    // A conversion: flags, width, precision, length, then the letter.
    const char* q = p + 1;
    q += std::strspn(q, "-+ #0");
    q += std::strspn(q, "0123456789");
    if (*q == '.') q += 1 + std::strspn(q + 1, "0123456789");
    const char* length = q;
    q += std::strspn(q, "hl");
    const char letter = *q;
    if (letter == '\0' || std::strchr("diuxXoc", letter) == nullptr || q - length > 2) {
      out.push_back(*p++);  // not one we fill: keep the text
      continue;
    }
    // Rebuild the conversion without its length modifier, for an int-sized value.
    std::string spec(p, length);
    spec.push_back(letter);
    char piece[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int n = (letter == 'd' || letter == 'i' || letter == 'c')
                      ? std::snprintf(piece, sizeof piece, spec.c_str(), static_cast<int>(value))
                      : std::snprintf(piece, sizeof piece, spec.c_str(), value);
#pragma GCC diagnostic pop
    if (n > 0) out.append(piece, std::min<std::size_t>(std::size_t(n), sizeof piece - 1));
    p = q + 1;
  }
  return out;
}

void ServerDicomErrorHandler(std::uint32_t level, const char* format, std::uint32_t value) {
  if (level == 3) {
    if (GetDebugLevel() != 0 && DebugSink.IsOn()) {
      DebugSink.Write(FormatWithValue(format, value) + "\n");
    }
    return;
  }
  ConsoleSink.Write("***" + FormatWithValue(format, value) + "\n");
  if (level != 1) return;
  const std::string section = MainSection();
  if (!section.empty() &&
      IniNumber(GetIniString(section, "IgnoreOutOfMemoryErrors", "0", ConfigFile())) != 0) {
    return;
  }
  ConsoleSink.Printf("***A fatal error occurred (out of memory) - closing server\n");
  FlushLogSinks();
  std::fflush(nullptr);
  std::_Exit(1);  // other threads still run: no destructors
}

}  // namespace tarvo
