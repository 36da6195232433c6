/*
 * Converts one frame between interleaved little-endian samples and RLE segments, one segment for
 * each byte position of a pixel. Decoding checks the whole 64-byte header before it touches the
 * frame, then gathers each byte plane, lets DecodeRLESegment overwrite what it can and scatters
 * the plane back. Encoding visits the planes in the same order, so both directions must keep the
 * same mapping from segment number to byte position.
 */
#include "codec/rle.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace tarvo::codec {
namespace {

std::uint32_t Get32(const std::uint8_t* at) {
  return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void EncodeSegment(const std::vector<std::uint8_t>& plane, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  const std::size_t n = plane.size();
  while (i < n) {
    std::size_t run = 1;
    while (i + run < n && run < 128 && plane[i + run] == plane[i]) ++run;
    if (run >= 2) {
      // The count byte is 1 - run as a signed value: a run of 5 gives -4, stored as 0xFC. The
      // longest run, 128, gives -127, so the no-op -128 is never written.
      out.push_back(static_cast<std::uint8_t>(1 - static_cast<int>(run)));
      out.push_back(plane[i]);
      i += run;
      continue;
    }
    // A literal ends before the next pair of equal bytes, so that the pair can become a run: 7 8 9
    // 9 is coded as 1, 7, 8 and then 0xFF, 9.
    std::size_t lit = 1;
    while (i + lit < n && lit < 128 && !(i + lit + 1 < n && plane[i + lit] == plane[i + lit + 1])) {
      ++lit;
    }
    out.push_back(static_cast<std::uint8_t>(lit - 1));
    out.insert(out.end(), plane.begin() + static_cast<std::ptrdiff_t>(i),
               plane.begin() + static_cast<std::ptrdiff_t>(i + lit));
    i += lit;
  }
  // The header is 64 bytes and each segment is padded here, so the parity of the whole buffer is
  // that of this segment.
  if (out.size() & 1) out.push_back(0);
}

}  // namespace

std::size_t DecodeRLESegment(std::span<const std::uint8_t> segment, std::span<std::uint8_t> plane) {
  std::size_t in = 0, out = 0;
  while (in < segment.size() && out < plane.size()) {
    const int v = segment[in] < 0x80 ? segment[in] : segment[in] - 0x100;  // signed count
    ++in;
    if (v >= 0) {
      const std::size_t count = static_cast<std::size_t>(v) + 1;
      // A packet that would overrun the input or the plane is dropped whole, and decoding of this
      // segment ends there.
      if (in + count > segment.size() || out + count > plane.size()) break;
      std::memcpy(&plane[out], &segment[in], count);
      in += count;
      out += count;
    } else if (v != -128) {
      const std::size_t count = static_cast<std::size_t>(1 - v);
      if (in >= segment.size() || out + count > plane.size()) break;
      std::memset(&plane[out], segment[in++], count);
      out += count;
    }
  }
  return out;
}

int DecodeRLEFrame(std::span<const std::uint8_t> fragment, const RleFrameShape& shape,
                   std::span<std::uint8_t> frame) {
  if (fragment.size() < 64) return kRleBadFragment;
  const std::uint32_t n = Get32(fragment.data());
  const std::size_t expected = static_cast<std::size_t>(shape.samples) * shape.sample_bytes;
  if (n < 1 || n > 15 || n != expected) return kRleBadFragment;
  std::array<std::uint32_t, 16> offset{};
  for (int k = 1; k < 16; ++k) offset[k] = Get32(fragment.data() + std::ptrdiff_t{4} * k);
  if (offset[1] != 64) return kRleBadFragment;
  // With the first offset at 64, ascending offsets and the last one inside the fragment, each
  // subspan taken below stays in bounds. Equal offsets are accepted and give an empty segment.
  for (std::uint32_t k = 2; k <= n; ++k) {
    if (offset[k] < offset[k - 1]) return kRleBadFragment;
  }
  for (std::uint32_t k = n + 1; k < 16; ++k) {
    if (offset[k] != 0) return kRleBadFragment;
  }
  if (offset[n] > fragment.size()) return kRleBadFragment;
  if (frame.size() < shape.pixels * expected) return kRleBadFragment;

  std::vector<std::uint8_t> plane;
  try {
    plane.resize(shape.pixels);
  } catch (const std::bad_alloc&) {
    return kRleNoMemory;
  }
  const std::size_t width = static_cast<std::size_t>(shape.sample_bytes);
  for (std::uint32_t k = 1; k <= n; ++k) {
    const std::size_t begin = offset[k];
    const std::size_t end = k < n ? offset[k + 1] : fragment.size();
    // Segment k - 1 holds sample s, byte b counted from the most significant one.
    const std::size_t s = (k - 1) / width;
    // For 16-bit grey, segment 1 goes to byte 1 (the high one) and segment 2 to byte 0. For 8-bit
    // RGB, segments 1 to 3 go to bytes 0 to 2.
    const std::size_t b = width - 1 - (k - 1) % width;
    const std::size_t stride = expected;
    const std::size_t at = s * width + b;
    // Unfilled bytes keep what the frame held.
    for (std::size_t p = 0; p < shape.pixels; ++p) plane[p] = frame[p * stride + at];
    DecodeRLESegment(fragment.subspan(begin, end - begin), plane);
    for (std::size_t p = 0; p < shape.pixels; ++p) frame[p * stride + at] = plane[p];
  }
  return kRleOk;
}

// The frame must hold pixels x segments bytes, and there may be at most 15 segments, as the header
// has room for no more offsets.
std::vector<std::uint8_t> EncodeRLEFrame(std::span<const std::uint8_t> frame,
                                         const RleFrameShape& shape) {
  const std::size_t width = static_cast<std::size_t>(shape.sample_bytes);
  const std::size_t segments = static_cast<std::size_t>(shape.samples) * width;
  std::vector<std::uint8_t> out(64, 0);
  out[0] = static_cast<std::uint8_t>(segments);
  std::vector<std::uint8_t> plane(shape.pixels);
  for (std::size_t k = 0; k < segments; ++k) {
    const std::size_t at = (k / width) * width + (width - 1 - k % width);
    for (std::size_t p = 0; p < shape.pixels; ++p) plane[p] = frame[p * segments + at];
    const auto offset = static_cast<std::uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[4 + 4 * k + i] = static_cast<std::uint8_t>(offset >> (8 * i));
    EncodeSegment(plane, out);
  }
  return out;
}

}  // namespace tarvo::codec
