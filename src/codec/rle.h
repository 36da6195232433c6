// RLE Lossless decoding of one fragment (one frame) over plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::codec {

// Results as the stored-data decoder reports them.
inline constexpr int kRleOk = 0;
inline constexpr int kRleNoMemory = 5;
inline constexpr int kRleBadFragment = 26;

struct RleFrameShape {
  std::size_t pixels = 0;  // rows x columns
  int samples = 1;         // SamplesPerPixel
  int sample_bytes = 1;    // BitsAllocated / 8, rounded up
};

// Decodes the fragment into `frame` (pixels x samples x sample_bytes bytes), as interleaved
// samples, little endian. Every segment is decoded from its own offset and never beyond the next
// segment's start, the fragment's end or its plane, so a pad byte at the end of a segment cannot
// derail the next one. The header must name exactly samples x sample_bytes segments. Bytes that no
// run fills keep their value (the caller pre-fills them).
[[nodiscard]] int DecodeRLEFrame(std::span<const std::uint8_t> fragment, const RleFrameShape& shape,
                                 std::span<std::uint8_t> frame);

// One segment's PackBits stream into `plane`; returns the bytes written. -128 is a no-op.
std::size_t DecodeRLESegment(std::span<const std::uint8_t> segment, std::span<std::uint8_t> plane);

// The encoder, for tests and tools: one fragment of the frame in the same layout.
[[nodiscard]] std::vector<std::uint8_t> EncodeRLEFrame(std::span<const std::uint8_t> frame,
                                                       const RleFrameShape& shape);

}  // namespace tarvo::codec
