// Mistakes in dicom.ini that the reader would pass over in silence: a line it cannot read, a
// section header it ignores, a number setting that is no number, a key where nothing reads it,
// a key given twice, a storage device without a folder. The reader itself stays as it is; the
// start-up reports what this finds, so that the operator sees why a setting has no effect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// One "*** FILE line N: ..." message (without line end) per finding in the ini text `text`
// read from `file_name`, in line order; the device findings (no line, or the line of an
// empty value) come last. `main_section` is the section the server's settings are read from.
// Whether the program reads `key` (any case) from the main section: a settings key, a device
// key, or one read where it is used.
bool IsMainSectionKey(std::string_view key);

std::vector<std::string> CheckIniText(std::string_view file_name, std::string_view text,
                                      std::string_view main_section);

}  // namespace tarvo
