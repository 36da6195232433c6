// The table layout file's tokenizer on arbitrary text. (A layout with a syntax error ends
// the program by design, at start-up, so the loader itself is not fed here.) Every token
// must come from the text, in order, and nothing may crash, hang or read past it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "database/layout.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tokens = tarvo::TokenizeKFactorText(text);
  if (tokens.empty() || tokens.back().code != -2) __builtin_trap();
  std::size_t at = 0;
  for (const auto& token : tokens) {
    if (token.code != 0) continue;
    if (token.text.empty()) __builtin_trap();
    const std::size_t found = text.find(token.text, at);
    if (found == std::string_view::npos) __builtin_trap();
    at = found + token.text.size();
  }
  return 0;
}
