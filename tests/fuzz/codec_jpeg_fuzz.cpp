// JPEG, JPEG-LS and JPEG 2000 frames from memory through the decoders we drive.
#include <cstddef>
#include <cstdint>

#include "codec/j2k.h"
#include "codec/jpeg/jpeg_codec.h"
#include "codec/jpegls.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > (1u << 16)) return 0;
  const std::span<const std::uint8_t> stream(data, size);
  codec::CodecMessages messages;
  // Frames that would need more than a few megabytes are not worth a fuzz run.
  if (const auto info = codec::jpeg::ReadStreamInfo(stream);
      info && static_cast<std::uint64_t>(info->spec.width) * info->spec.height < (1u << 20)) {
    codec::jpeg::DecodedFrame frame;
    (void)codec::jpeg::Decode(stream, {}, frame, messages);
  }
  codec::jpegls::FrameSpec spec;
  if (codec::jpegls::ReadHeader(stream, spec, messages, "x") &&
      static_cast<std::uint64_t>(spec.width) * spec.height * spec.components < (1u << 20)) {
    std::vector<std::uint8_t> out;
    (void)codec::jpegls::Decode(stream, spec, out, messages, "x");
  }
  std::size_t start = 0;
  if (codec::j2k::FindCodestreamStart(stream, start) && size > 64) {
    codec::j2k::DecodedFrame frame;
    (void)codec::j2k::Decode(stream.subspan(start), frame, messages);
  }
  return 0;
}
