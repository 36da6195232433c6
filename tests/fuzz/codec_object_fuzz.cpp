// Whole image objects from memory through the pixel routines that the server runs on what
// it receives: making pixels plain (every decoder, chosen by the transfer syntax), then frame
// selection, downsizing, cropping and conversion to grey. The first byte chooses the
// transfer syntax, the second the geometry steps; the rest is an explicit little-endian data
// set, so rows, columns, bit depths, frame counts and fragments all come from the input.
// Nothing may crash, hang or allocate beyond what the input can hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/buffer.h"
#include "dicomlib/net/pdu_service.h"

using namespace tarvo;

namespace {

constexpr const char* kSyntaxes[] = {
    nullptr,                   // none: the object says nothing
    "1.2.840.10008.1.2",       // implicit little endian
    "1.2.840.10008.1.2.1",     // explicit little endian
    "1.2.840.10008.1.2.5",     // RLE
    "1.2.840.10008.1.2.4.50",  // JPEG baseline
    "1.2.840.10008.1.2.4.51",  // JPEG extended
    "1.2.840.10008.1.2.4.70",  // JPEG lossless
    "1.2.840.10008.1.2.4.80",  // JPEG-LS lossless
    "1.2.840.10008.1.2.4.81",  // JPEG-LS near lossless
    "1.2.840.10008.1.2.4.90",  // JPEG 2000 lossless
    "1.2.840.10008.1.2.4.91",  // JPEG 2000
};

void QuietHook(std::uint32_t, const char*, std::uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > (1u << 18)) return 0;
  const std::uint8_t syntax = data[0] % std::size(kSyntaxes), steps = data[1];
  data += 2;
  size -= 2;

  const DicomErrorHandler previous = SetDicomErrorHandler(QuietHook);
  auto object = std::make_unique<DICOMDataObject>();
  {
    auto* block = static_cast<std::uint8_t*>(std::malloc(size));
    std::memcpy(block, data, size);
    MemoryBuffer in(block, static_cast<std::uint32_t>(size), true, 1);
    PDU_Service codec;
    codec.Dynamic_Parse(in, object.get(), kExplicitLittleEndianCode);
  }
  if (kSyntaxes[syntax])
    object->SetStringVR(tag::TransferSyntaxUID, kSyntaxes[syntax], vrtype::UI, false);

  int changed = 0;
  if (codec::DecompressImage(object, changed) && object) {
    const int frames = codec::GetNumberOfFrames(*object);
    if (steps & 1) (void)codec::CopyOfFrame(*object, frames > 1 ? frames - 1 : 0);
    if (steps & 2) (void)codec::ExtractFrames(*object, 0, frames, 1 + (steps >> 6));
    if (steps & 4) (void)codec::DownsizeImage(*object, nullptr, 1 + (steps >> 3));
    if (steps & 8)
      (void)codec::CropAndToMono(*object, steps & 16, steps & 32, steps >> 6, 40, steps >> 5, 33);
  }
  SetDicomErrorHandler(previous);
  return 0;
}
