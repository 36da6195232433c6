// Conversions of pixel layouts over plain byte buffers: packed small bit depths to bytes,
// planes to interleaved samples, chroma-subsampled YBR to full YBR, and the YBR_FULL <-> RGB
// transforms. Everything here knows nothing of DICOM objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::codec {

// Samples of `bits` (1 to 7) packed from bit 0 upwards become one byte each; the result has
// (bytes x 8 / bits) bytes rounded up to even. Empty for bits outside 1 to 7.
[[nodiscard]] std::vector<std::uint8_t> UnpackBits(std::span<const std::uint8_t> packed, int bits);

// Three planes (first third red, then green, then blue, each `bytes / 3` bytes) become
// interleaved triples. The buffer keeps its length; a byte beyond the last triple becomes 0.
[[nodiscard]] std::vector<std::uint8_t> InterleavePlanes(std::span<const std::uint8_t> planes);

// The same for one frame whose samples are `sample_bytes` wide (1 or 2) and whose planes each
// hold `pixels` samples; works in place over `frame`.
void InterleaveFramePlanes(std::span<std::uint8_t> frame, std::size_t pixels, int sample_bytes);

// Interleaved samples of one frame back into three planes (the encoders' planar input).
void PlaneFrame(std::span<std::uint8_t> frame, std::size_t pixels, int sample_bytes);

// YBR_FULL_422 (groups Y1 Y2 Cb Cr) to full YBR (Y1 Cb Cr Y2 Cb Cr).
[[nodiscard]] std::vector<std::uint8_t> ExpandYBR422(std::span<const std::uint8_t> in);

// YBR_PARTIAL_420 rows (pairs of rows; the first of a pair in groups Y1 Cb Cr Y2, the second in
// Y1 Y2) to full-range full YBR.
[[nodiscard]] std::vector<std::uint8_t> ExpandYBRPartial420(std::span<const std::uint8_t> in,
                                                            std::size_t columns);

// Range scaling of groups Y1 Y2 Cb Cr in place.
void PartialRangeToFull422(std::span<std::uint8_t> groups);
[[nodiscard]] std::uint8_t PartialLumaToFull(std::uint8_t y);
[[nodiscard]] std::uint8_t PartialChromaToFull(std::uint8_t c);

// In place over every whole triple.
void YBRFullToRGB(std::span<std::uint8_t> triples);
void RGBToYBRFull(std::span<std::uint8_t> triples);

// Swaps the two bytes of every whole 16-bit word.
void SwapBytes16(std::span<std::uint8_t> words);

// Samples of `stored_bits` held in 16-bit little-endian words become one byte each.
[[nodiscard]] std::vector<std::uint8_t> NarrowWordsToBytes(std::span<const std::uint8_t> words);

}  // namespace tarvo::codec
