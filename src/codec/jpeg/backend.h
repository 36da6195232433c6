// The per-build JPEG entry points behind jpeg_codec.h. Each libjpeg build lives in its own
// source file (their headers cannot share one translation unit); none of their types leaks here.
#pragma once

#include "codec/jpeg/jpeg_codec.h"

namespace tarvo::codec::jpeg::detail {

struct Backend {
  const char* name;
  int max_precision;
  bool lossless;  // the build offers the lossless process
  bool (*encode)(const FrameSpec&, std::span<const std::uint8_t>, const EncodeOptions&,
                 std::vector<std::uint8_t>&, CodecMessages&);
  // force_rgb: three components are taken as RGB whatever the stream says (no conversion).
  bool (*decode)(std::span<const std::uint8_t>, bool force_rgb, bool fail_on_warnings,
                 DecodedFrame&, CodecMessages&);
};

extern const Backend kTurbo;
extern const Backend kIjg8;
extern const Backend kIjg12;
extern const Backend kIjg16;

}  // namespace tarvo::codec::jpeg::detail
