// The system's own compression of 16-bit pixel data: a byte-oriented delta code with run lengths.
// Modes 1 to 4 are lossless; 2 and 4 carry a CRC of the pixels that the decoder checks; mode 5
// keeps only the low 13 bits of every pixel. All functions are pure and thread-safe apart from
// the two statistics counters, which are plain increments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo::codec {

// Reflected CRC-32 (polynomial 0xEDB88320), initial value 0, no final inversion.
[[nodiscard]] std::uint32_t ComputeCRC(std::span<const std::uint8_t> bytes);

// The largest stream `VEKPrivateCompress` can write for `pixels` pixels.
[[nodiscard]] std::size_t VEKWorstCaseBytes(std::size_t pixels);

// Writes the stream for `pixels` in `mode` (1 to 5) into `out`, which must hold
// VEKWorstCaseBytes(pixels.size()). Returns the stream length (the 0 byte that makes a mode 2 or
// 4 stream even included), or 0 for a mode outside 1 to 5 or no pixels.
std::size_t VEKPrivateCompress(std::span<std::uint8_t> out, std::span<const std::uint16_t> pixels,
                               int mode);

// The same into a new vector, cut to the stream length.
[[nodiscard]] std::vector<std::uint8_t> VEKPrivateCompress(std::span<const std::uint16_t> pixels,
                                                           int mode);

// The header of a stream, checked against the bytes that are really there: the mode is 1 to 5,
// the header is complete and N is no more pixels than the stream's codes could describe. The
// decoder's buffer is sized from it, so a header that lies cannot make us allocate.
struct VEKHeader {
  std::uint32_t pixels = 0;
  std::uint32_t mode = 0;
  std::size_t codes_end = 0;  // end of the codes: min(stream length, 20 + D) in modes 2, 4, 5
};
[[nodiscard]] std::optional<VEKHeader> ReadVEKHeader(std::span<const std::uint8_t> stream);

// Decodes the stream into `out` (at least N pixels). Returns N, or 0 when the stream is bad:
// a cut code, a run past the end, or a pixel CRC that differs (modes 2 and 4).
std::uint32_t VEKPrivateDecompress(std::span<std::uint16_t> out,
                                   std::span<const std::uint8_t> stream);

// The same into a new vector; empty when the stream is bad.
[[nodiscard]] std::vector<std::uint16_t> VEKPrivateDecompress(std::span<const std::uint8_t> stream);

}  // namespace tarvo::codec
