// Test images as objects: geometry, sample layout and pixels of a chosen pattern.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo::codec::testing {

// An image's geometry and sample layout, written with designated initializers: the members
// not named keep these defaults.
struct Shape {
  int rows = 8;
  int columns = 8;
  int samples = 1;
  // Must be a multiple of 8, because the helpers divide it by 8 to get the bytes of a sample.
  int bits_allocated = 8;
  int bits_stored = 8;
  bool is_signed = false;
  // Has an effect only with three samples. MakeImage sets the tag but does not rearrange the
  // pixels it is given.
  bool planar = false;
  int frames = 1;
  bool noise = true;          // random samples; false: a smooth ramp along each row
  std::string photometric{};  // default MONOCHROME2 or RGB
};

// Samples of at most 8 bits in 16-bit words, as the encoders narrow them.
inline std::vector<std::uint8_t> Narrowed(const Shape& s, const std::vector<std::uint8_t>& p) {
  // All other shapes pass through unchanged, so callers can apply this without checking the depth
  // first.
  if (s.bits_allocated != 16 || s.bits_stored > 8) return p;
  std::vector<std::uint8_t> out(p.size() / 2);
  // The low byte comes first in each word and holds the whole sample; the high byte is only fill.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = p[2 * i];
  // Pixel data must have an even length: three samples shrink from 6 bytes to 3 and are padded to
  // 4.
  if (out.size() & 1) out.push_back(0);
  return out;
}

inline std::string Describe(const Shape& s) {
  return std::to_string(s.rows) + "x" + std::to_string(s.columns) + "x" +
         std::to_string(s.samples) + " " + std::to_string(s.bits_stored) + "/" +
         std::to_string(s.bits_allocated) + (s.is_signed ? " signed" : "") +
         (s.planar ? " planar" : "") + " frames " + std::to_string(s.frames) +
         (s.noise ? " noise" : " smooth");
}

// Samples as stored: within the stored bits, sign-extended over the word when signed.
inline std::vector<std::uint8_t> MakePixels(const Shape& s, unsigned seed = 11) {
  const int bytes = s.bits_allocated / 8;
  const std::size_t count = static_cast<std::size_t>(s.rows) * s.columns * s.samples * s.frames;
  std::vector<std::uint8_t> out(count * bytes);
  std::mt19937 random(seed);
  // The case of 32 bits stands apart because shifting a 32-bit value by 32 is undefined.
  const std::uint32_t mask = s.bits_stored >= 32 ? 0xFFFFFFFF : (1u << s.bits_stored) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    // The ramp depends on the pixel and not the channel, so interleaved colour comes out grey.
    // With 40 columns and 8 bits, column 20 gives 20 * 255 / 40 = 127.
    std::uint32_t v =
        s.noise ? random() & mask
                : static_cast<std::uint32_t>(((i / s.samples) % s.columns) * mask / s.columns);
    // With 12 stored bits, 0x800 has its sign bit set and becomes 0xFFFFF800, written as the bytes
    // 00 F8.
    if (s.is_signed && (v & (1u << (s.bits_stored - 1)))) v |= ~mask;
    for (int b = 0; b < bytes; ++b) out[i * bytes + b] = static_cast<std::uint8_t>(v >> (8 * b));
  }
  if (out.size() & 1) out.push_back(0);
  return out;
}

// The length of the pixels is not checked against the shape; the refusal tests use this to build
// an object with too little data.
inline std::unique_ptr<DICOMDataObject> MakeImage(const Shape& s,
                                                  const std::vector<std::uint8_t>& pixels) {
  auto o = std::make_unique<DICOMDataObject>();
  o->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.1", vrtype::UI, false);
  o->SetStringVR(tag::SOPClassUID, "1.2.840.10008.5.1.4.1.1.7", vrtype::UI, false);
  o->SetStringVR(tag::Modality, "OT", vrtype::CS);
  o->SetUS(tag::Rows, static_cast<std::uint16_t>(s.rows));
  o->SetUS(tag::Columns, static_cast<std::uint16_t>(s.columns));
  o->SetUS(tag::SamplesPerPixel, static_cast<std::uint16_t>(s.samples));
  o->SetUS(tag::BitsAllocated, static_cast<std::uint16_t>(s.bits_allocated));
  o->SetUS(tag::BitsStored, static_cast<std::uint16_t>(s.bits_stored));
  o->SetUS(tag::HighBit, static_cast<std::uint16_t>(s.bits_stored - 1));
  o->SetUS(tag::PixelRepresentation, s.is_signed ? 1 : 0);
  std::string pi = s.photometric.empty() ? (s.samples == 3 ? "RGB" : "MONOCHROME2") : s.photometric;
  o->SetStringVR(tag::PhotometricInterpretation, pi, vrtype::CS);
  if (s.samples == 3) o->SetUS(tag::PlanarConfiguration, s.planar ? 1 : 0);
  // A single-frame image has no NumberOfFrames element at all, so that case is covered too.
  if (s.frames > 1) o->SetStringVR(tag::NumberOfFrames, std::to_string(s.frames), vrtype::IS);
  o->Push(VR::Copy(tag::PixelData.group, tag::PixelData.element,
                   {reinterpret_cast<const std::byte*>(pixels.data()), pixels.size()},
                   s.bits_allocated > 8 ? vrtype::OW : vrtype::OB));
  return o;
}

inline std::unique_ptr<DICOMDataObject> MakeImage(const Shape& s) {
  return MakeImage(s, MakePixels(s));
}

// The interleaved form of planar pixels, frame by frame.
inline std::vector<std::uint8_t> Interleaved(const Shape& s, const std::vector<std::uint8_t>& p) {
  if (!s.planar || s.samples != 3) return p;
  // Zero-filled at the full input size, so a padding byte at the end, which the loops do not
  // reach, stays 0.
  std::vector<std::uint8_t> out(p.size(), 0);
  const std::size_t w = s.bits_allocated / 8;
  const std::size_t pixels = static_cast<std::size_t>(s.rows) * s.columns;
  for (int f = 0; f < s.frames; ++f) {
    const std::size_t base = f * pixels * 3 * w;
    for (std::size_t i = 0; i < pixels; ++i) {
      for (std::size_t c = 0; c < 3; ++c) {
        for (std::size_t b = 0; b < w; ++b) {
          // For a 12 x 9 image of 8-bit samples a plane has 108 bytes: the second channel of pixel
          // 0 moves from offset 108 to offset 1. The next frame starts at base 324.
          out[base + (3 * i + c) * w + b] = p[base + (c * pixels + i) * w + b];
        }
      }
    }
  }
  return out;
}

inline std::vector<std::uint8_t> PixelsOf(const DICOMDataObject& o) {
  const VR* v = o.GetVR(tag::PixelData);
  // Compressed data yields an empty result, so comparing it with real pixels fails cleanly. For
  // raw data the length includes any padding byte, as it does in MakePixels.
  if (!v || !v->Data || v->IsSequence()) return {};
  const auto* b = static_cast<const std::uint8_t*>(v->Data);
  return std::vector<std::uint8_t>(b, b + v->Length);
}

}  // namespace tarvo::codec::testing
