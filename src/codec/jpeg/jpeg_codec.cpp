/*
 * Chooses the libjpeg build that can handle a frame and passes the work to it through the Backend
 * table. Encoding chooses from the caller's spec, decoding from the frame header that
 * ReadStreamInfo finds by walking the marker segments. That header is also compared with the
 * expected size before a library sees the stream.
 */
#include "codec/jpeg/jpeg_codec.h"

#include <string>

#include "codec/jpeg/backend.h"

namespace tarvo::codec::jpeg {
namespace {

// Picks the narrowest IJG build that holds the precision: 8 bits go to the first, 10 to the
// second, 13 to the third.
const detail::Backend& WiderBuild(int precision) {
  if (precision <= 8) return detail::kIjg8;
  if (precision <= 12) return detail::kIjg12;
  return detail::kIjg16;
}

// JPEG header fields are big endian: 02 00 reads as 512. The caller must make sure that at + 1 is
// inside the span.
int Get16(std::span<const std::uint8_t> s, std::size_t at) { return (s[at] << 8) | s[at + 1]; }

}  // namespace

bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples,
            const EncodeOptions& options, std::vector<std::uint8_t>& out, CodecMessages& messages) {
  // Refusals here add no message. 65500 is libjpeg's own limit on either dimension.
  if (spec.width <= 0 || spec.height <= 0 || spec.width > 65500 || spec.height > 65500 ||
      (spec.components != 1 && spec.components != 3) || spec.precision < 2 || spec.precision > 16) {
    return false;
  }
  const bool lossless = options.process == Process::kLossless;
  if (!lossless && spec.precision > 12) return false;
  // Lossless work goes to an IJG build even at 8 bits, since the turbo entry does not offer that
  // process.
  const detail::Backend& build =
      (!lossless && spec.precision <= 8) ? detail::kTurbo : WiderBuild(spec.precision);
  return build.encode(spec, samples, options, out, messages);
}

std::optional<StreamInfo> ReadStreamInfo(std::span<const std::uint8_t> s) {
  if (s.size() < 4 || s[0] != 0xFF || s[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  while (at + 4 <= s.size()) {
    if (s[at] != 0xFF) {
      ++at;  // stray bytes between segments
      continue;
    }
    const std::uint8_t marker = s[at + 1];
    // A repeated FF is padding, so one byte is skipped and the second FF may still open a marker.
    // 01 and the restart markers D0 to D7 carry no length field.
    if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += marker == 0xFF ? 1 : 2;
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame header before scan
    const std::size_t length = static_cast<std::size_t>(Get16(s, at + 2));
    // C4, C8 and CC lie within the frame header range but are not frame headers; C4, for one,
    // holds Huffman tables.
    const bool sof =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // The last byte read is at + 9, and a segment length of 8 just covers the fields up to the
      // component count.
      if (at + 10 > s.size() || length < 8) return std::nullopt;
      StreamInfo info;
      info.spec.precision = s[at + 4];
      info.spec.height = Get16(s, at + 5);
      info.spec.width = Get16(s, at + 7);
      info.spec.components = s[at + 9];
      // The low two bits name the process across the whole range: C2 and CA both give 2,
      // progressive. With C4, C8 and CC excluded, 0 is left to C0.
      const int kind = marker & 0x03;
      info.process = kind == 3   ? Process::kLossless
                     : kind == 2 ? Process::kProgressive
                     : kind == 1 ? Process::kExtended
                                 : Process::kBaseline;
      return info;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 puts
    // the next at 20. Even a length of 0 moves on, so the loop ends.
    at += 2 + length;
  }
  return std::nullopt;
}

bool Decode(std::span<const std::uint8_t> stream, const DecodeOptions& options, DecodedFrame& out,
            CodecMessages& messages) {
  const auto info = ReadStreamInfo(stream);
  if (!info) {
    messages.Add("***[JPEG Library]: no frame header in the stream\n");
    return false;
  }
  const FrameSpec& e = options.expect;
  if (e.width > 0 && (info->spec.width != e.width || info->spec.height != e.height ||
                      info->spec.components != e.components)) {
    messages.Add("***[JPEG Library]: frame of " + std::to_string(info->spec.width) + "x" +
                 std::to_string(info->spec.height) + "x" + std::to_string(info->spec.components) +
                 " where the image is " + std::to_string(e.width) + "x" + std::to_string(e.height) +
                 "x" + std::to_string(e.components) + "\n");
    return false;
  }
  // A too narrow build would only warn and drop bits, so pick by the frame's precision.
  const bool lossless = info->process == Process::kLossless;
  const detail::Backend& build =
      (!lossless && info->spec.precision <= 8) ? detail::kTurbo : WiderBuild(info->spec.precision);
  return build.decode(stream, options.lossless_as_stored, options.fail_on_warnings, out, messages);
}

}  // namespace tarvo::codec::jpeg
