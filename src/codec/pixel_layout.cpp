/*
 * Each conversion walks the buffer in fixed steps of one sample, triple, group or row pair, and
 * handles whole steps only. Functions that return a vector size it from the input length first, so
 * input that doesn't fill a last step leaves zeros at the end. Functions that take a writable span
 * work in place and read everything a step needs before they overwrite it. The colour and range
 * conversions all pass their results through one clamp, so they share its rounding. No state is
 * kept between calls.
 */
#include "codec/pixel_layout.h"

#include <algorithm>
#include <cstring>

namespace tarvo::codec {
namespace {

// Fractions are dropped, not rounded: 254.9 gives 254 and -0.5 gives 0. All colour maths below
// inherits this, so a round trip through YBR may come back slightly lower.
std::uint8_t Clamp255(double v) {
  const int i = static_cast<int>(v);  // truncation toward zero
  if (i <= 0) return 0;
  if (i > 255) return 255;
  return static_cast<std::uint8_t>(i);
}

}  // namespace

std::vector<std::uint8_t> UnpackBits(std::span<const std::uint8_t> packed, int bits) {
  if (bits < 1 || bits > 7 || packed.empty()) return {};
  // Integer division drops bits that don't make a whole sample: two bytes at 3 bits give 5
  // samples, and the sixth output byte is padding.
  std::size_t count = packed.size() * 8 / static_cast<std::size_t>(bits);
  std::vector<std::uint8_t> out(count + (count & 1), 0);
  const unsigned mask = (1u << bits) - 1;
  std::size_t bit = 0;
  for (std::size_t k = 0; k < count; ++k, bit += static_cast<std::size_t>(bits)) {
    const std::size_t byte = bit / 8;
    unsigned window = packed[byte];
    // A sample may straddle two bytes. At 3 bits, sample 2 starts at bit 6 and needs bit 0 of the
    // next byte as its top bit.
    if (byte + 1 < packed.size()) window |= static_cast<unsigned>(packed[byte + 1]) << 8;
    out[k] = static_cast<std::uint8_t>((window >> (bit % 8)) & mask);
  }
  return out;
}

std::vector<std::uint8_t> InterleavePlanes(std::span<const std::uint8_t> planes) {
  std::vector<std::uint8_t> out(planes.size(), 0);
  const std::size_t n = planes.size() / 3;
  for (std::size_t i = 0; i < n; ++i) {
    out[3 * i] = planes[i];
    out[3 * i + 1] = planes[n + i];
    out[3 * i + 2] = planes[2 * n + i];
  }
  return out;
}

void InterleaveFramePlanes(std::span<std::uint8_t> frame, std::size_t pixels, int sample_bytes) {
  const std::size_t w = static_cast<std::size_t>(sample_bytes);
  if (frame.size() < pixels * 3 * w) return;
  // Source and target positions overlap, so samples are read from a copy; otherwise early writes
  // would destroy planes not yet read.
  std::vector<std::uint8_t> copy(frame.begin(), frame.begin() + pixels * 3 * w);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t s = 0; s < 3; ++s) {
      std::memcpy(&frame[(3 * i + s) * w], &copy[(s * pixels + i) * w], w);
    }
  }
}

void PlaneFrame(std::span<std::uint8_t> frame, std::size_t pixels, int sample_bytes) {
  const std::size_t w = static_cast<std::size_t>(sample_bytes);
  if (frame.size() < pixels * 3 * w) return;
  std::vector<std::uint8_t> copy(frame.begin(), frame.begin() + pixels * 3 * w);
  for (std::size_t i = 0; i < pixels; ++i) {
    for (std::size_t s = 0; s < 3; ++s) {
      std::memcpy(&frame[(s * pixels + i) * w], &copy[(3 * i + s) * w], w);
    }
  }
}

std::vector<std::uint8_t> ExpandYBR422(std::span<const std::uint8_t> in) {
  // Four input bytes become six, as both pixels of a group repeat its Cb and Cr.
  std::size_t length = in.size() * 3 / 2;
  std::vector<std::uint8_t> out(length + (length & 1), 0);
  std::size_t o = 0;
  for (std::size_t i = 0; i + 4 <= in.size(); i += 4) {
    const std::uint8_t y1 = in[i], y2 = in[i + 1], cb = in[i + 2], cr = in[i + 3];
    out[o++] = y1;
    out[o++] = cb;
    out[o++] = cr;
    out[o++] = y2;
    out[o++] = cb;
    out[o++] = cr;
  }
  return out;
}

// 16 maps to 0 and 235 to 254 (219 x 1.1636 = 254.8, truncated); lower input clamps to 0.
std::uint8_t PartialLumaToFull(std::uint8_t y) { return Clamp255((y - 16) * 1.1636); }
std::uint8_t PartialChromaToFull(std::uint8_t c) { return Clamp255((c - 128) * 1.133 + 128); }

void PartialRangeToFull422(std::span<std::uint8_t> groups) {
  for (std::size_t i = 0; i + 4 <= groups.size(); i += 4) {
    groups[i] = PartialLumaToFull(groups[i]);
    groups[i + 1] = PartialLumaToFull(groups[i + 1]);
    groups[i + 2] = PartialChromaToFull(groups[i + 2]);
    groups[i + 3] = PartialChromaToFull(groups[i + 3]);
  }
}

std::vector<std::uint8_t> ExpandYBRPartial420(std::span<const std::uint8_t> in,
                                              std::size_t columns) {
  if (columns < 2 || in.empty()) return {};
  const std::size_t pairs = columns / 2;
  const std::size_t first_row = pairs * 4;   // Y1 Cb Cr Y2 per pixel pair
  const std::size_t second_row = pairs * 2;  // Y1 Y2 per pixel pair
  // A row pair takes 6 input bytes per pixel pair and yields 12, hence twice the input. With 4
  // columns, 8 + 4 bytes become 24.
  std::vector<std::uint8_t> out(in.size() * 2, 0);
  // Holds the first row's scaled chroma, because the second row carries luma only and reuses it.
  std::vector<std::uint8_t> chroma(pairs * 2);
  std::size_t i = 0, o = 0;
  while (i + first_row <= in.size()) {
    for (std::size_t p = 0; p < pairs; ++p, i += 4) {
      const std::uint8_t cb = PartialChromaToFull(in[i + 1]);
      const std::uint8_t cr = PartialChromaToFull(in[i + 2]);
      chroma[2 * p] = cb;
      chroma[2 * p + 1] = cr;
      const std::uint8_t group[6] = {PartialLumaToFull(in[i]),     cb, cr,
                                     PartialLumaToFull(in[i + 3]), cb, cr};
      std::memcpy(&out[o], group, 6);
      o += 6;
    }
    // A first row without its partner is still converted; the rest of the output stays 0.
    if (i + second_row > in.size()) break;
    for (std::size_t p = 0; p < pairs; ++p, i += 2) {
      const std::uint8_t cb = chroma[2 * p], cr = chroma[2 * p + 1];
      const std::uint8_t group[6] = {PartialLumaToFull(in[i]),     cb, cr,
                                     PartialLumaToFull(in[i + 1]), cb, cr};
      std::memcpy(&out[o], group, 6);
      o += 6;
    }
  }
  return out;
}

void YBRFullToRGB(std::span<std::uint8_t> t) {
  for (std::size_t i = 0; i + 3 <= t.size(); i += 3) {
    // All three components are read before the first write, since each result depends on the old
    // values.
    const double y = t[i], cb = t[i + 1] - 128.0, cr = t[i + 2] - 128.0;
    t[i] = Clamp255(y + 1.402 * cr);
    t[i + 1] = Clamp255(y - 0.34414 * cb - 0.71414 * cr);
    t[i + 2] = Clamp255(y + 1.772 * cb);
  }
}

void RGBToYBRFull(std::span<std::uint8_t> t) {
  for (std::size_t i = 0; i + 3 <= t.size(); i += 3) {
    const double r = t[i], g = t[i + 1], b = t[i + 2];
    t[i] = Clamp255(0.299 * r + 0.587 * g + 0.114 * b);
    t[i + 1] = Clamp255(-0.1687 * r - 0.3313 * g + 0.5 * b + 128);
    t[i + 2] = Clamp255(0.5 * r - 0.4187 * g - 0.0813 * b + 128);
  }
}

void SwapBytes16(std::span<std::uint8_t> words) {
  for (std::size_t i = 0; i + 2 <= words.size(); i += 2) std::swap(words[i], words[i + 1]);
}

std::vector<std::uint8_t> NarrowWordsToBytes(std::span<const std::uint8_t> words) {
  std::vector<std::uint8_t> out(words.size() / 2);
  // Keeps the low byte of each little-endian word and discards the high one, so values above 255
  // lose their upper bits.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = words[2 * i];
  return out;
}

}  // namespace tarvo::codec
