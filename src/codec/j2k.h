// JPEG 2000 (raw J2K codestreams) of one frame over plain bytes, through OpenJPEG. Samples are
// interleaved, one byte each up to 8 bits, else two bytes little endian (two's complement when
// signed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "codec/messages.h"

namespace tarvo::codec::j2k {

struct FrameSpec {
  int width = 0;
  int height = 0;
  int components = 1;
  int precision = 8;  // bits stored, 1 to 16
  bool is_signed = false;
};

// Quality 100 is lossless (reversible wavelet); below, the rate is 100 / quality.
// Three components get the component transform.
[[nodiscard]] bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples, int quality,
                          std::vector<std::uint8_t>& out, CodecMessages& messages);

// Where a codestream starts in a fragment: at 0 (0xFF 0x4F), or inside a JP2 file whose
// signature box comes first, when the codestream starts within 512 bytes of it.
[[nodiscard]] bool FindCodestreamStart(std::span<const std::uint8_t> fragment, std::size_t& start);

struct DecodedFrame {
  FrameSpec spec;
  bool component_transform = false;  // the codestream used a colour transform
  std::vector<std::uint8_t> samples;
};

// Fails on anything this system cannot hold: more than 16 bits, subsampled components,
// components of different sizes or precisions.
// The image and tile size header is read and checked here before the library sees the stream:
// with `expect`, a header of any other size or component count is refused (components 0: at
// most 4); without, headers of more than 4 components or 2^22 samples are; and so is a header
// naming more tiles than the stream has room for (each needs a tile-part of 14 bytes at least).
[[nodiscard]] bool Decode(std::span<const std::uint8_t> codestream, DecodedFrame& out,
                          CodecMessages& messages, const FrameSpec* expect = nullptr);

[[nodiscard]] std::string LibraryVersion();

}  // namespace tarvo::codec::j2k
