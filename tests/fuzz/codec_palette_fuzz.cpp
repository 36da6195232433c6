// Palette tables from memory: segmented tables on their own, then a palette image whose
// descriptor, table and pixels all come from the input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/decompress.h"
#include "codec/palette.h"
#include "dicomlib/data/object.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Nine bytes are fixed: two for the entry count, one for flags and six for the descriptor. The
  // tenth leaves at least one byte for pixels.
  if (size < 10) return 0;
  // Two bytes, low one first, give 1 to 65536 entries, never zero.
  const std::uint32_t entries = 1 + (data[0] | (data[1] << 8));
  (void)codec::MakeSegTable({data + 2, size - 2}, entries);

  auto object = std::make_unique<DICOMDataObject>();
  object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.1", vrtype::UI, false);
  object->SetStringVR(tag::PhotometricInterpretation, "PALETTE COLOR", vrtype::CS);
  object->SetUS(tag::SamplesPerPixel, 1);
  object->SetUS(tag::BitsAllocated, (data[2] & 1) ? 16 : 8);
  object->SetUS(tag::BitsStored, (data[2] & 1) ? 16 : 8);
  // A view into the input without a bounds check; each call below must keep at + n within size.
  const auto bytes = [&](std::size_t at, std::size_t n) {
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(data + at), n);
  };
  object->Push(VR::Copy(0x0028, 0x1101, bytes(3, 6), vrtype::US));
  // Halves what follows the descriptor; an odd byte goes to the pixels. A size of 10 gives an
  // empty table and one pixel byte.
  const std::size_t rest = size - 9;
  const std::size_t table = rest / 2, pixels = rest - table;
  const bool segmented = data[2] & 2;
  object->Push(VR::Copy(0x0028, segmented ? 0x1221 : 0x1201, bytes(9, table), vrtype::OW));
  // Green and blue reuse the red descriptor and table. Without this bit the decoder meets an image
  // with only a red palette.
  if (data[2] & 4) {
    object->Push(VR::Copy(0x0028, 0x1102, bytes(3, 6), vrtype::US));
    object->Push(VR::Copy(0x0028, 0x1103, bytes(3, 6), vrtype::US));
    object->Push(VR::Copy(0x0028, segmented ? 0x1222 : 0x1202, bytes(9, table), vrtype::OW));
    object->Push(VR::Copy(0x0028, segmented ? 0x1223 : 0x1203, bytes(9, table), vrtype::OW));
  }
  object->Push(
      VR::Copy(tag::PixelData.group, tag::PixelData.element, bytes(9 + table, pixels), vrtype::OW));
  (void)codec::DecodePalette(*object);
  return 0;
}
