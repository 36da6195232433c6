/*
 * Passes both paths to platform::CopyFileBeside and returns its result unchanged.
 */
#include "devices/copy_file.h"

#include "platform/record_file.h"

namespace tarvo {

bool CopyFileContents(const std::string& source, const std::string& destination) {
  return platform::CopyFileBeside(source, destination);
}

}  // namespace tarvo
