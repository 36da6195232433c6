// JPEG-LS (lossless and near-lossless) of one frame over plain bytes, through CharLS. Samples
// are interleaved, one byte each up to 8 bits, else two bytes little endian.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/messages.h"

namespace tarvo::codec::jpegls {

struct FrameSpec {
  int width = 0;
  int height = 0;
  int components = 1;
  int bits = 8;  // 2 to 16
};

// Colour is coded sample-interleaved, as every reader expects.
[[nodiscard]] bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples,
                          int near_lossless, std::vector<std::uint8_t>& out,
                          CodecMessages& messages, std::string_view prefix);

[[nodiscard]] bool ReadHeader(std::span<const std::uint8_t> stream, FrameSpec& spec,
                              CodecMessages& messages, std::string_view prefix);

// Decodes into `out` (resized to the frame); streams coded plane by plane come out interleaved.
// With `expect`, a header of any other size or component count is refused before decoding.
[[nodiscard]] bool Decode(std::span<const std::uint8_t> stream, FrameSpec& spec,
                          std::vector<std::uint8_t>& out, CodecMessages& messages,
                          std::string_view prefix, const FrameSpec* expect = nullptr);

// The log line for a library error code; `extra` (the library's own text) wins when given.
[[nodiscard]] std::string JPEGLSErrorText(int code, std::string_view prefix,
                                          std::string_view extra);

// The allowed lossy error for a quality from 1 to 100.
[[nodiscard]] inline int NearForQuality(int quality) { return 10 - (quality + 9) / 10; }

}  // namespace tarvo::codec::jpegls
