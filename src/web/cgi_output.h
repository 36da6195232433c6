// What the web program writes: page lines on standard output, and text substitution.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::web {

// A page line holds at most this many characters; a substituted text at most kMaxReplaced.
inline constexpr std::size_t kMaxPageLine = 2499;
inline constexpr std::size_t kMaxReplaced = 999;

// Writes `line` (cut at kMaxPageLine) and one line feed to `out`. Callers pass request values,
// settings and server answers only as already-escaped pieces of `line`.
void PageLine(std::FILE* out, std::string_view line);

// Every occurrence of `pattern` in `text` replaced by `replacement`, left to right, without
// scanning a replacement again; nothing changes when `pattern` is empty or the replacement is
// missing. The result is cut at kMaxReplaced characters.
void ReplaceSubstring(std::string& text, std::string_view pattern, const char* replacement);

}  // namespace tarvo::web
