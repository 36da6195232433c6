// The private pixel stream from memory: whatever decodes must survive a lossless round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/private_compression.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint16_t> pixels = codec::VEKPrivateDecompress({data, size});
  if (pixels.empty()) return 0;
  for (int mode = 1; mode <= 4; ++mode) {
    if (codec::VEKPrivateDecompress(codec::VEKPrivateCompress(pixels, mode)) != pixels)
      std::abort();
  }
  return 0;
}
