/*
 * Converts the pixel data of a whole object to JPEG-LS and back. Compression codes frames through
 * a lambda handed to EncodeAllFrames, then stores the fragments and rewrites bit depth,
 * photometric interpretation and transfer syntax. Decompression goes over the fragments twice,
 * first checking each header against the image, then decoding into one buffer for all frames. Both
 * return 1 on success and 0 on failure, and store new pixels and attributes only once the frames
 * are done.
 */
#include <algorithm>
#include <chrono>

#include "codec/image_info.h"
#include "codec/jpegls.h"
#include "codec/object_codecs.h"
#include "codec/pixel_layout.h"
#include "dicomlib/data/transfer_syntax.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;
using tarvo::DebugSink;

// Reads little-endian words and compares them with the highest value of that many bits, for
// example 4095 for 12 bits, where the bytes 00 10 (4096) fail. A lone last byte is not looked at.
bool InRange(std::span<const std::uint8_t> words, int bits) {
  const unsigned most = (1u << bits) - 1;
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    if (static_cast<unsigned>(words[i] | (words[i + 1] << 8)) > most) return false;
  }
  return true;
}

}  // namespace

int CompressJPEGLS(DICOMDataObject& object, int quality) {
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  if (level > 1) DebugSink.Printf("JPEG-LS compress started.\n");
  ImageInfo info;
  if (!ImageData(info, &object, "CompressJPEGLS", true)) return 0;
  if (quality <= 0) quality = DefaultLossyQuality();
  if (quality > 100) quality = 100;
  // Qualities 91 to 100 give an allowed error of 0, 90 gives 1, and 1 gives 9.
  const int near = jpegls::NearForQuality(quality);
  CodecMessages messages;
  std::vector<std::vector<std::uint8_t>> fragments;
  FrameLayout layout;
  bool out_of_range = false;
  const auto encode = [&](std::span<const std::uint8_t> samples, const FrameLayout& l,
                          std::vector<std::uint8_t>& out) {
    // Declared outside the if because samples becomes a view of it and is still read by InRange
    // and Encode further down. Colour is converted since the object is labelled RGB at the end.
    std::vector<std::uint8_t> rgb;
    if (l.samples == 3 && l.colour_code != kRGB) {
      rgb.assign(samples.begin(), samples.end());
      YBRFullToRGB(rgb);
      samples = rgb;
    }
    if (l.bytes_per_sample == 2 && !InRange(samples, l.bits_stored)) {
      // A false return alone cannot say why, so this flag lets the message be printed after the
      // run.
      out_of_range = true;
      return false;
    }
    if (!jpegls::Encode(
            {static_cast<int>(info.columns), static_cast<int>(info.rows), l.samples, l.bits_stored},
            samples, near, out, messages, "***[CompressJPEGLS] Jpeg LS Encode")) {
      return false;
    }
    if (level > 1) {
      DebugSink.Printf("JPEG-LS compress %zu bytes to %zu bytes\n", samples.size(), out.size());
    }
    return true;
  };
  const bool ok = EncodeAllFrames(info, true, messages, encode, fragments, layout);
  LogMessages(messages);
  if (out_of_range) ConsoleSink.Printf("***[CompressJPEGLS]: Error: input data out of range.\n");
  if (!ok) return 0;
  // Nothing from here on returns 0, so a failure cannot leave the object with new pixels and old
  // attributes.
  PutFragments(*info.pixel, std::move(fragments), layout.bytes_per_sample > 1);
  if (info.bits_allocated < 8) object.SetUSByte(tag::BitsAllocated, 8);
  UpdateBits(object, info.bits_allocated, layout.bits_stored);
  if (info.samples == 3) SetPhotometric(object, info.operation, "RGB");
  // Only quality 100 is labelled lossless; 91 to 99 get the near-lossless syntax although their
  // allowed error is 0 as well.
  SetTransferSyntax(object, quality == 100 ? kJpegLsLosslessUID : kJpegLsNearLosslessUID);
  if (level > 0)
    DebugSink.Printf("JPEGLS compress time %u milliseconds.\n", ElapsedMilliseconds(start));
  return 1;
}

int DecompressJPEGLS(DICOMDataObject& object) {
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  if (level > 1) DebugSink.Printf("JPEGLS decompress started.\n");
  ImageInfo info;
  if (!ImageData(info, &object, "DecompressJPEGLS", false)) return 0;
  static constexpr std::uint8_t kSoi[] = {0xFF, 0xD8};
  const auto fragments = Fragments(*info.pixel, kSoi);
  if (fragments.empty()) {
    ConsoleSink.Printf("***[%s]: No image array data found\n", info.operation.c_str());
    return 0;
  }
  CodecMessages messages;
  // Bits stay at 0 because Decode compares only width, height and components; the bytes per sample
  // are checked by fits.
  const jpegls::FrameSpec expect{static_cast<int>(info.columns), static_cast<int>(info.rows),
                                 info.samples, 0};
  // Runs on the header before allocation and again on the decoded frame. Its size comparison is
  // what keeps the copy into out within one frame's share.
  const auto fits = [&](const jpegls::FrameSpec& spec, std::size_t bytes) {
    if (static_cast<std::uint32_t>(spec.width) == info.columns &&
        static_cast<std::uint32_t>(spec.height) == info.rows && spec.components == info.samples &&
        (spec.bits > 8 ? 2 : 1) == info.bytes_per_sample && bytes == info.frame_bytes) {
      return true;
    }
    LogMessages(messages);
    ConsoleSink.Printf(
        "***[DecompressJPEGLS]: Uncompressed image size of %zu bytes bigger than "
        "%llu bytes allocated.\n",
        bytes, static_cast<unsigned long long>(info.frame_bytes));
    return false;
  };
  // Every frame's header must fit the image before the image is allocated: a header can claim
  // far more than its stream could ever hold.
  if (!AllFramesPresent(info, fragments.size())) return 0;
  const std::size_t used = static_cast<std::size_t>(info.frames);
  for (std::size_t k = 0; k < used; ++k) {
    jpegls::FrameSpec spec;
    if (!jpegls::ReadHeader(fragments[k], spec, messages, "***[DecompressJPEGLS]")) {
      LogMessages(messages);
      return 0;
    }
    // ReadHeader does not check ranges, so negatives count as 0 here; cast directly, -1 would
    // become a huge size_t.
    const std::size_t bytes = static_cast<std::size_t>(std::max(spec.width, 0)) *
                              static_cast<std::size_t>(std::max(spec.height, 0)) *
                              static_cast<std::size_t>(std::max(spec.components, 0)) *
                              (spec.bits > 8 ? 2 : 1);
    if (!fits(spec, bytes)) return 0;
  }
  std::vector<std::uint8_t> out;
  if (!SizeDecodedFrames(info, info.frame_bytes, out)) {
    LogMessages(messages);
    return 0;
  }
  std::vector<std::uint8_t> frame;
  int found = 0;
  int bits = info.bits_stored;
  for (std::size_t k = 0; k < used; ++k) {
    jpegls::FrameSpec spec;
    if (!jpegls::Decode(fragments[k], spec, frame, messages, "***[DecompressJPEGLS]", &expect)) {
      LogMessages(messages);
      return 0;
    }
    if (level > 2) {
      DebugSink.Printf(
          "Debug[DecompressJPEGLS] Header values: H = %d, W = %d, Bits = %d, Components = %d\n",
          spec.height, spec.width, spec.bits, spec.components);
    }
    if (!fits(spec, frame.size())) return 0;
    bits = spec.bits;
    // The frame is known to hold exactly frame_bytes, so with found at 2 it fills the bytes from 2
    // * frame_bytes up to 3 * frame_bytes.
    std::copy(frame.begin(), frame.end(), out.begin() + info.frame_bytes * found);
    ++found;
  }
  LogMessages(messages);
  if (!PutDecodedFrames(info, std::move(out), bits)) return 0;
  // The length limit of 9 admits YBR_FULL with one padding character but not longer names such as
  // YBR_FULL_422.
  if (info.samples == 3) {
    // Samples labelled YBR_FULL were coded as they stood: they are still YBR_FULL.
    const bool ybr = object.GetString(tag::PhotometricInterpretation).rfind("YBR_FULL", 0) == 0 &&
                     object.GetString(tag::PhotometricInterpretation).size() <= 9;
    SetPhotometric(object, info.operation, ybr ? "YBR_FULL" : "RGB");
  }
  SetTransferSyntax(object, kExplicitLittleEndianUID);
  if (level > 0)
    DebugSink.Printf("JPEGLS decompress time %u milliseconds.\n", ElapsedMilliseconds(start));
  return 1;
}

}  // namespace tarvo::codec
