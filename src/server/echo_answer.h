// The answer a C-ECHO response carries back for a server command, in (9999,0401).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "dicomlib/data/vr.h"
#include "server/wiring.h"

namespace tarvo {

// Element (9999,0401) for the response, or null for a response without it. An answer file is read
// (at most its size as it is now) and deleted: "text/plain" answers lose an odd last byte,
// "convert_to_dicom:" and "export:" answers get a download header (of even length; the export
// name loses control characters and '"'). Otherwise the value of (9999,0403) when the request
// carried it (`answer_value`), else the answer text when there is one. An answer file too large
// for one element gives a "***" line and no element, and is deleted too.
std::unique_ptr<VR> EchoAnswer(const std::string& command, const CommandAnswer& answer,
                               const std::optional<std::string>& answer_value);

}  // namespace tarvo
