#include "web/cgi_output.h"

namespace tarvo::web {

void PageLine(std::FILE* out, std::string_view line) {
  line = line.substr(0, kMaxPageLine);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputc('\n', out);
}

void ReplaceSubstring(std::string& text, std::string_view pattern, const char* replacement) {
  if (pattern.empty() || !replacement || text.find(pattern) == std::string::npos) return;
  std::string out;
  std::size_t from = 0;
  for (auto at = text.find(pattern); at != std::string::npos; at = text.find(pattern, from)) {
    out.append(text, from, at - from);
    out += replacement;
    from = at + pattern.size();
  }
  out.append(text, from);
  if (out.size() > kMaxReplaced) out.resize(kMaxReplaced);
  text = std::move(out);
}

}  // namespace tarvo::web
