// The program-wide status text of long client operations (export and upload, moves): written
// by the operation at each step, read by the "status_string:" command and by scripts. The
// last writer wins; a reader always sees one whole text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvo {

// At most this many characters are kept.
inline constexpr std::size_t kStatusStringLength = 255;

void SetStatusString(std::string_view text);
std::string StatusString();

}  // namespace tarvo
