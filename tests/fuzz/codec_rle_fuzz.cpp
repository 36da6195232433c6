// RLE fragments from memory: the first byte chooses the frame's shape, the rest is the fragment.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/rle.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t choice = data[0];
  codec::RleFrameShape shape;
  shape.pixels = 1 + (choice & 0x3F) * 7;
  shape.samples = (choice & 0x40) ? 3 : 1;
  shape.sample_bytes = (choice & 0x80) ? 2 : 1;
  std::vector<std::uint8_t> frame(shape.pixels * shape.samples * shape.sample_bytes, 0xFF);
  (void)codec::DecodeRLEFrame({data + 1, size - 1}, shape, frame);
  return 0;
}
