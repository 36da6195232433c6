// The plain file copy of the converters' copy statement, the mirror copies and the device
// moves.
#pragma once

#include <string>

namespace tarvo {

// Copies `source` to `destination` (native paths). The copy is written beside the destination
// and renamed over it, so the destination is either what it was or a whole copy; nothing
// partial is left on failure. True when the destination now holds a copy of the source.
[[nodiscard]] bool CopyFileContents(const std::string& source, const std::string& destination);

}  // namespace tarvo
