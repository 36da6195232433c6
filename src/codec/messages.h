// Lines that a codec run wants logged. The byte-level codecs collect them here so that they know
// nothing of the log sinks; the object-level operations pass them on.
#pragma once

#include <string>
#include <vector>

namespace tarvo::codec {

struct CodecMessages {
  std::vector<std::string> lines;  // each a complete line, ending in "\n"
  int warnings = 0;                // library warnings (they may make a run fail)

  void Add(std::string line) { lines.push_back(std::move(line)); }
};

}  // namespace tarvo::codec
