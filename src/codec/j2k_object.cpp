/*
 * Turns the pixel data of a DICOM object into JPEG 2000 fragments and back, one codestream per
 * frame. Both directions first fill an ImageInfo from the object, then run the frames through the
 * j2k functions, and touch the pixel element and the describing tags last. Library messages gather
 * in a CodecMessages and are logged on failure as well as success. Both return 1 on success and 0
 * on failure.
 */
#include <chrono>

#include "codec/image_info.h"
#include "codec/j2k.h"
#include "codec/object_codecs.h"
#include "dicomlib/data/transfer_syntax.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;
using tarvo::DebugSink;

}  // namespace

// Returns before the first write to pixel data or tags if a check or a frame fails. Quality below
// 1 means the configured default, and 100 selects the lossless route in the encoder, the
// photometric value and the transfer syntax alike, so these three must keep using the same clamped
// number.
int OpenJP2Compress(DICOMDataObject& object, int quality) {
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  const std::string version = j2k::LibraryVersion();
  if (level >= 1) DebugSink.Printf("OpenJP2 %s compress started.\n", version.c_str());
  ImageInfo info;
  if (!ImageData(info, &object, "OpenJP2 compress", true)) return 0;
  if (info.samples > 1 && info.bits_stored > 8) {
    ConsoleSink.Printf("***[OpenJP2 compress]: colour samples of %d bits are not supported.\n",
                       info.bits_stored);
    return 0;
  }
  if (quality < 1) quality = DefaultLossyQuality();
  if (quality > 100) quality = 100;
  CodecMessages messages;
  std::vector<std::vector<std::uint8_t>> fragments;
  FrameLayout layout;
  bool out_of_range = false;
  const auto encode = [&](std::span<const std::uint8_t> samples, const FrameLayout& l,
                          std::vector<std::uint8_t>& out) {
    // Unsigned words may carry bits above the stored depth, which the codestream could not
    // represent. With 12 bits stored the limit is (1 << 12) - 1 = 4095, so the bytes 00 10 (4096)
    // stop the encoding. At 16 bits the limit is 65535 and no word can exceed it.
    if (l.bytes_per_sample == 2 && !info.is_signed) {
      const unsigned most = (1u << l.bits_stored) - 1;
      for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        if (static_cast<unsigned>(samples[i] | (samples[i + 1] << 8)) > most) {
          // The flag outlives the lambda so that the reason can be printed after the library's own
          // messages; a plain false could not be told from an encoder failure.
          out_of_range = true;
          return false;
        }
      }
    }
    return j2k::Encode({static_cast<int>(info.columns), static_cast<int>(info.rows), l.samples,
                        l.bits_stored, info.is_signed},
                       samples, quality, out, messages);
  };
  const bool ok = EncodeAllFrames(info, false, messages, encode, fragments, layout);
  LogMessages(messages);
  if (out_of_range) ConsoleSink.Printf("***[OpenJP2 compress]: Error: input data out of range.\n");
  if (!ok) return 0;
  PutFragments(*info.pixel, std::move(fragments), layout.bytes_per_sample > 1);
  if (info.bits_allocated < 8) object.SetUSByte(tag::BitsAllocated, 8);
  UpdateBits(object, info.bits_allocated, layout.bits_stored);
  // The names follow the wavelet: the reversible transform belongs to lossless coding, the
  // irreversible one to lossy.
  if (info.samples > 1)
    SetPhotometric(object, info.operation, quality == 100 ? "YBR_RCT" : "YBR_ICT");
  SetTransferSyntax(object, quality == 100 ? kJpeg2000LosslessUID : kJpeg2000UID);
  if (level >= 1)
    DebugSink.Printf("OpenJP2 compress time %u milliseconds.\n", ElapsedMilliseconds(start));
  return 1;
}

// Decodes the frames into one buffer and stores it as Explicit VR Little Endian. The photometric
// tag is read up front because it decides the colour label at the end.
int OpenJP2Decompress(DICOMDataObject& object) {
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  if (level >= 1) DebugSink.Printf("OpenJP2 decompress started.\n");
  const std::string photometric = object.GetString(tag::PhotometricInterpretation);
  ImageInfo info;
  if (!ImageData(info, &object, "OpenJP2 decompress", true)) return 0;
  std::vector<std::span<const std::uint8_t>> streams;
  // A fragment without a codestream start is left out, so the count checked below is that of
  // usable streams. The subspan drops any JP2 boxes ahead of the codestream.
  for (const auto& fragment : Fragments(*info.pixel)) {
    std::size_t at = 0;
    if (j2k::FindCodestreamStart(fragment, at)) streams.push_back(fragment.subspan(at));
  }
  if (streams.empty()) {
    ConsoleSink.Printf("***[%s]: No image data found.\n", info.operation.c_str());
    return 0;
  }
  if (!AllFramesPresent(info, streams.size())) return 0;
  CodecMessages messages;
  std::vector<std::uint8_t> out;
  std::size_t frame_bytes = 0;
  int found = 0;
  int precision = 0;
  bool transform = false;
  j2k::DecodedFrame frame;
  for (const auto& stream : streams) {
    // Streams beyond the declared number of frames are ignored; the buffer has no room for them.
    if (found == info.frames) break;
    // The component count is checked after decoding, with its own message.
    const j2k::FrameSpec expect{static_cast<int>(info.columns), static_cast<int>(info.rows), 0, 0,
                                false};
    if (!j2k::Decode(stream, frame, messages, &expect)) {
      LogMessages(messages);
      return 0;
    }
    if (found == 0 && info.samples > 1 && (info.samples != 3 || frame.spec.components != 3)) {
      LogMessages(messages);
      ConsoleSink.Printf("***[OpenJP2 decompress]: Should be 3 colors, DICOM: %d ,J2K: %d \n",
                         info.samples, frame.spec.components);
      return 0;
    }
    // The copy below relies on this check: equal size, component count and precision give equal
    // byte counts, so frame n fits exactly at n * frame_bytes.
    if (static_cast<std::uint32_t>(frame.spec.width) != info.columns ||
        static_cast<std::uint32_t>(frame.spec.height) != info.rows ||
        frame.spec.components != info.samples || (found > 0 && frame.spec.precision != precision) ||
        (info.samples > 1 && frame.spec.precision > 8)) {
      LogMessages(messages);
      ConsoleSink.Printf(
          "***[OpenJP2 decompress]: frame %d is %dx%d with %d components at %d "
          "bits, the image %ux%u with %d\n",
          found, frame.spec.width, frame.spec.height, frame.spec.components, frame.spec.precision,
          info.columns, info.rows, info.samples);
      return 0;
    }
    // The sample width is known only once a frame is decoded, so the first one sizes the whole
    // buffer. A 512x512 grey frame of 12 bits takes 524288 bytes, and frame 2 then starts at byte
    // 1048576.
    if (found == 0) {
      precision = frame.spec.precision;
      transform = frame.component_transform;
      frame_bytes = frame.samples.size();
      if (!SizeDecodedFrames(info, frame_bytes, out)) {
        LogMessages(messages);
        return 0;
      }
    }
    std::copy(frame.samples.begin(), frame.samples.end(), out.begin() + frame_bytes * found);
    ++found;
  }
  LogMessages(messages);
  // OpenJPEG gives signed samples as two's complement words already.
  info.is_signed = false;
  if (!PutDecodedFrames(info, std::move(out), precision)) return 0;
  if (info.samples == 3) {
    // OpenJPEG undoes a component transform while decoding, which leaves RGB. Without a transform
    // the samples come out as they went in, so a YBR_FULL image keeps its label.
    const bool ybr = !transform && photometric == "YBR_FULL";
    SetPhotometric(object, info.operation, ybr ? "YBR_FULL" : "RGB");
  }
  SetTransferSyntax(object, kExplicitLittleEndianUID);
  if (level > 0) {
    DebugSink.Printf("OpenJP2 %s decompress time %u milliseconds.\n", j2k::LibraryVersion().c_str(),
                     ElapsedMilliseconds(start));
  }
  return 1;
}

}  // namespace tarvo::codec
