// The SOP list file, parsed once and shared by every association: each new association asks
// for it, which costs one file-status call while the file stays the same.
#pragma once

#include <memory>
#include <string>

#include "dicomlib/net/checked_pdu_service.h"

namespace tarvo {

// The acceptance lists of `file` as they are now; a missing file gives empty lists (which
// accept everything, as the association layer does for such a file). A file that exists but
// cannot be read at the moment gives its last lists, or empty ones that are not kept. Any
// thread.
std::shared_ptr<const SOPLists> SharedSOPList(const std::string& file);

// Lends `pdu` the shared acceptance lists of `file`, read only, for as long as it lives (or
// until the next call): nothing is copied.
void ApplySOPList(CheckedPDU_Service& pdu, const std::string& file);

}  // namespace tarvo
