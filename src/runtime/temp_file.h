// Names for temporary files (server-command answers, uploads, conversions).
#pragma once

#include <string>
#include <string_view>

namespace tarvo {

// A new file name in the TempDir setting's folder or, when that is empty, in the "printer_files"
// folder of device MAG0; the folder is made when missing. The name is a new UID (GenUID)
// followed by `extension` (with its dot, or empty). The file itself is not made. Names never
// repeat within the process. Any thread.
std::string NewTempFile(std::string_view extension);

// The folder NewTempFile uses, ending in '/', made when missing.
std::string TempFolder();

}  // namespace tarvo
