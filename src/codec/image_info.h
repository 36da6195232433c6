// The description of an object's image that every pixel codec shares: geometry, sample layout,
// colour space and the pixel data element, read from group 0028 with checked 64-bit sizes.
// The helpers below read frames and fragments and put new pixel data in place; codecs build
// their whole result first and change the object only once nothing can fail any more.
//
// Threads: a record lives on the stack of one codec call; the object must not be used by
// another thread meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/messages.h"
#include "dicomlib/data/object.h"

namespace tarvo::codec {

enum ColourCode : int {
  kMonochrome = 1,
  kRGB = 2,
  kYBRFull = 3,
  kYBRFull422 = 8,
  kYBRPartial422 = 9,
  kYBRPartial420 = 10,
};

struct ImageInfo {
  std::string operation = "Unknown";
  DICOMDataObject* object = nullptr;
  VR* pixel = nullptr;  // (7FE0,0010), lent by the object
  int frames = 1;
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  int samples = 1;
  int colour_code = kMonochrome;
  int bits_allocated = 8;
  int bits_stored = 8;
  int bytes_per_sample = 1;
  bool planar = false;
  bool is_signed = false;
  std::string colour_text;  // PhotometricInterpretation as read (at most 18 characters)
  // The colour text cannot stand for uncompressed data (absent, ICT/RCT, unknown): whoever
  // rewrites the pixels labels them "RGB".
  bool relabel_rgb = false;

  std::uint64_t plane_bytes = 0;  // rows x columns x bytes per sample
  std::uint64_t frame_bytes = 0;  // plane bytes x samples
  std::uint64_t total_bytes = 0;  // frames x frame bytes

  std::uint64_t pixels() const { return static_cast<std::uint64_t>(rows) * columns; }
};

// Fills the record (messages as the codecs give them). Fails without Rows, Columns or pixel data,
// for colour with other than 3 samples (colour flag), a negative frame count, or sizes beyond a
// 32-bit length.
[[nodiscard]] bool ImageData(ImageInfo& info, DICOMDataObject* object, std::string_view operation,
                             bool colour);

// The plain pixel value split into its frames; fails (with a message) when the value is
// encapsulated or shorter than all its frames.
[[nodiscard]] bool PlainFrames(const ImageInfo& info,
                               std::vector<std::span<const std::uint8_t>>& frames);

// The fragments of encapsulated pixel data in order: items after the offset table whose value is
// not empty and, when `header` is given, begins with it.
[[nodiscard]] std::vector<std::span<const std::uint8_t>> Fragments(
    const VR& pixel, std::span<const std::uint8_t> header = {});
[[nodiscard]] std::size_t ItemCount(const VR& pixel);

// Replaces the element's value and items by encapsulated fragments: an empty offset table item,
// one item per fragment (odd ones padded with 0), then a sequence delimiter.
void PutFragments(VR& pixel, std::vector<std::vector<std::uint8_t>> fragments, bool words);
// Replaces the element's value and items by plain bytes (padded to even with 0).
// False, the element unchanged, when memory runs out.
[[nodiscard]] bool PutPlain(VR& pixel, std::vector<std::uint8_t> bytes, bool words);

// A frame's samples as the encoders want them: interleaved, 4:2:x chroma expanded, packed bits
// and narrow samples in 16-bit words made bytes, signed samples masked to the stored bits. The
// returned spec describes the result.
struct FrameLayout {
  int samples = 1;
  int bytes_per_sample = 1;
  int bits_stored = 8;
  int colour_code = kMonochrome;
};
[[nodiscard]] bool PrepareFrame(const ImageInfo& info, std::span<const std::uint8_t> frame,
                                std::vector<std::uint8_t>& out, FrameLayout& layout,
                                bool mask_signed, CodecMessages& messages);
// Prepares every frame of plain pixel data and hands it to `encode`, collecting one fragment
// per frame. Fails at the first frame that cannot be prepared or encoded.
using FrameEncoder = std::function<bool(std::span<const std::uint8_t> samples,
                                        const FrameLayout& layout, std::vector<std::uint8_t>& out)>;
[[nodiscard]] bool EncodeAllFrames(const ImageInfo& info, bool mask_signed, CodecMessages& messages,
                                   const FrameEncoder& encode,
                                   std::vector<std::vector<std::uint8_t>>& fragments,
                                   FrameLayout& layout);

// Bytes one stored frame takes before preparation (packed small bits are shorter).
[[nodiscard]] std::uint64_t StoredFrameBytes(const ImageInfo& info);

// Two's complement 16-bit words from samples of `bits` (sign bit at bits - 1).
void SignExtend16(std::span<std::uint8_t> words, int bits);

// After a codec run: BitsAllocated 8 when the new bits are at most 8 and more were allocated;
// BitsStored and HighBit raised when the new bits exceed BitsAllocated.
void UpdateBits(DICOMDataObject& object, int bits_allocated, int new_bits);
// (0028,0004) := text; PlanarConfiguration 1 := 0.
bool SetPhotometric(DICOMDataObject& object, std::string_view operation, std::string_view text);
// (0002,0010) := uid (UI).
void SetTransferSyntax(DICOMDataObject& object, std::string_view uid);

// Whether the encapsulated data holds a stream for every frame that NumberOfFrames claims;
// false, after a message, when it holds fewer: the decode fails and the object stays as it was,
// so no claim of frames that are not there can size the output.
[[nodiscard]] bool AllFramesPresent(const ImageInfo& info, std::size_t streams);

// Sizes a decoder's output for all frames, zeroed. False, after a message, when memory runs out,
// so a frame count that cannot be met fails the decode and leaves the object as it was.
[[nodiscard]] bool SizeDecodedFrames(const ImageInfo& info, std::uint64_t frame_bytes,
                                     std::vector<std::uint8_t>& out);

// Puts a decoder's frames (all of them) in place of encapsulated pixel data: sign-extends signed
// words from the bits stored, and makes BitsAllocated, BitsStored and HighBit fit the decoded
// precision.
[[nodiscard]] bool PutDecodedFrames(ImageInfo& info, std::vector<std::uint8_t> samples,
                                    int precision);

// Milliseconds since `start`, for the codecs' timing lines.
[[nodiscard]] std::uint32_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start);

// Passes the codec's lines to the log: "***" and warning lines to ConsoleSink, the rest to
// DebugSink.
void LogMessages(const CodecMessages& messages);

// LossyQuality; the quality every lossy encoder falls back on.
[[nodiscard]] int DefaultLossyQuality();
[[nodiscard]] bool StopOnJPEGWarnings();

}  // namespace tarvo::codec
