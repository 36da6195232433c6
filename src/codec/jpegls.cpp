/*
 * Codes and decodes single JPEG-LS frames through CharLS, opened at run time. Encode, ReadHeader
 * and Decode reach the library through one process-wide record whose three function pointers are
 * filled once, on first use. Decode reads the header, checks it against fixed ranges and the
 * caller's expected geometry, and only then sizes the output and decodes. Failures come back as
 * false, and explanatory lines go to the caller's CodecMessages.
 */
#include "codec/jpegls.h"

#include <charls/charls.h>

#include <array>
#include <memory>
#include <string>

#include "codec/pixel_layout.h"
#include "platform/library.h"

namespace tarvo::codec::jpegls {
namespace {

// CharLS builds large tables when it loads, which a program that codes no JPEG-LS (a web
// request, a short command) should not pay for, so the library is loaded at its first use
// and kept for the life of the process.
struct CharLS {
  // Owns the loaded library that the three pointers below point into, so it has to live as long as
  // they are called.
  std::unique_ptr<platform::DynamicLibrary> library;
  decltype(&::JpegLsEncode) encode = nullptr;
  decltype(&::JpegLsReadHeader) read_header = nullptr;
  decltype(&::JpegLsDecode) decode = nullptr;
  std::string error;  // why it is not there
};

constexpr std::string_view kCharLSName = "libcharls.so.2";

// The function-local static runs the lambda once, even when several threads arrive together; later
// callers share the result. A failed load is remembered too, so it is not tried again in the same
// process.
const CharLS& LoadCharLS() {
  static const CharLS loaded = [] {
    CharLS lib;
    lib.library = platform::DynamicLibrary::Open(kCharLSName, &lib.error);
    if (!lib.library) return lib;
    lib.encode = reinterpret_cast<decltype(lib.encode)>(lib.library->Symbol("JpegLsEncode"));
    lib.read_header =
        reinterpret_cast<decltype(lib.read_header)>(lib.library->Symbol("JpegLsReadHeader"));
    lib.decode = reinterpret_cast<decltype(lib.decode)>(lib.library->Symbol("JpegLsDecode"));
    if (!lib.encode || !lib.read_header || !lib.decode) lib.error = "a function is missing";
    return lib;
  }();
  return loaded;
}

// The library, or nullptr after adding the line that says why it cannot be used.
const CharLS* CharLSOrMessage(CodecMessages& messages, std::string_view prefix) {
  const CharLS& lib = LoadCharLS();
  if (lib.encode && lib.read_header && lib.decode) return &lib;
  messages.Add(std::string(prefix) + " cannot load " + std::string(kCharLSName) + ": " + lib.error +
               "\n");
  return nullptr;
}

}  // namespace

// The library's text replaces the table only when it is non-empty and shorter than 256 characters.
// Either way the prefix comes first and a newline ends the line.
std::string JPEGLSErrorText(int code, std::string_view prefix, std::string_view extra) {
  std::string line(prefix);
  if (!extra.empty() && extra.size() < 256) return line.append(extra).append("\n");
  static constexpr std::array<const char*, 13> kText = {
      "Unknown failure",
      "Parameters are invalid",
      "Parameters are not supported",
      "Uncompressed buffer too small",
      "Compressed buffer too small",
      "Invalid compressed data",
      "Too much compressed date",
      "Image type not supported",
      "Unsupported bit depth for transform",
      "Unsupported color for transform",
      "Not a JPEG-LS Image",
      "Unknown JPEG-LS marker",
      "No start marker found",
  };
  // Codes 1 to 12 index their own text; all others, 0 and negatives included, fall to entry 0.
  // Code 5 gives "Invalid compressed data", code 40 "Unknown failure".
  const std::size_t index = (code >= 1 && code <= 12) ? static_cast<std::size_t>(code) : 0;
  return line.append(kText[index]).append("\n");
}

bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples, int near_lossless,
            std::vector<std::uint8_t>& out, CodecMessages& messages, std::string_view prefix) {
  JlsParameters params{};
  params.width = spec.width;
  params.height = spec.height;
  params.bitsPerSample = spec.bits;
  params.components = spec.components;
  params.allowedLossyError = near_lossless;
  params.interleaveMode =
      spec.components > 1 ? charls::interleave_mode::sample : charls::interleave_mode::none;
  params.stride = 0;
  // Widening the width first makes this size_t arithmetic instead of int. A 512 x 512 frame with 3
  // components of 12 bits needs 512 * 512 * 3 * 2 = 1572864 bytes.
  const std::size_t frame_bytes = static_cast<std::size_t>(spec.width) * spec.height *
                                  spec.components * (spec.bits > 8 ? 2 : 1);
  // CharLS is told that it may read frame_bytes, so a shorter buffer must be refused here. This
  // return adds no message.
  if (samples.size() < frame_bytes) return false;
  const CharLS* lib = CharLSOrMessage(messages, prefix);
  if (!lib) return false;
  // Noise can code larger than its samples: allow for that, and grow once if it still fails.
  for (std::size_t room = frame_bytes + frame_bytes / 8 + 1024;; room *= 2) {
    out.resize(room);
    std::size_t written = 0;
    std::array<char, 256> error{};
    const auto result = lib->encode(out.data(), out.size(), &written, samples.data(), frame_bytes,
                                    &params, error.data());
    if (result == charls::jpegls_errc::success) {
      out.resize(written);
      return true;
    }
    // The limit is tested on the room just tried. For a frame of 1000000 bytes the attempts get
    // 1126024, 2252048 and 4504096 bytes, and a failure of the last is reported.
    if (result == charls::jpegls_errc::destination_buffer_too_small &&
        room < 4 * frame_bytes + 4096) {
      continue;
    }
    messages.Add(JPEGLSErrorText(static_cast<int>(result), prefix, error.data()));
    return false;
  }
}

namespace {

bool ReadParams(std::span<const std::uint8_t> stream, JlsParameters& params,
                CodecMessages& messages, std::string_view prefix) {
  const CharLS* lib = CharLSOrMessage(messages, prefix);
  if (!lib) return false;
  std::array<char, 256> error{};
  const auto result = lib->read_header(stream.data(), stream.size(), &params, error.data());
  if (result != charls::jpegls_errc::success) {
    messages.Add(JPEGLSErrorText(static_cast<int>(result),
                                 std::string(prefix) + " Read Header: ", error.data()));
    return false;
  }
  return true;
}

// True when the stream ends with its end-of-image marker (after any zero bytes of padding).
// The library needs that marker to accept a stream at all, but a scan that runs into the end of
// the buffer without one can keep it busy for many seconds before it says so.
bool EndsWithEndOfImage(std::span<const std::uint8_t> stream) {
  // Steps back over zero padding, then wants FF D9 as the last two bytes: FF D9 00 passes, while
  // an empty or all-zero stream leaves end at 0 and fails.
  std::size_t end = stream.size();
  while (end > 0 && stream[end - 1] == 0) --end;
  return end >= 2 && stream[end - 2] == 0xFF && stream[end - 1] == 0xD9;
}

}  // namespace

// Passes the header's numbers on as they stand, without the range checks of Decode, so a caller
// must be ready for values outside them.
bool ReadHeader(std::span<const std::uint8_t> stream, FrameSpec& spec, CodecMessages& messages,
                std::string_view prefix) {
  JlsParameters params{};
  if (!ReadParams(stream, params, messages, prefix)) return false;
  spec = {params.width, params.height, params.components, params.bitsPerSample};
  return true;
}

bool Decode(std::span<const std::uint8_t> stream, FrameSpec& spec, std::vector<std::uint8_t>& out,
            CodecMessages& messages, std::string_view prefix, const FrameSpec* expect) {
  JlsParameters params{};
  if (!ReadParams(stream, params, messages, prefix)) return false;
  spec = {params.width, params.height, params.components, params.bitsPerSample};
  // These limits come before any arithmetic with the values: a negative width cast to size_t would
  // turn into an enormous size.
  if (spec.width <= 0 || spec.height <= 0 || spec.components <= 0 || spec.bits < 2 ||
      spec.bits > 16) {
    messages.Add(std::string(prefix) + " Read Header: header values out of range\n");
    return false;
  }
  if (expect && (spec.width != expect->width || spec.height != expect->height ||
                 spec.components != expect->components)) {
    messages.Add(std::string(prefix) + ": frame of " + std::to_string(spec.width) + "x" +
                 std::to_string(spec.height) + "x" + std::to_string(spec.components) +
                 " where the image is " + std::to_string(expect->width) + "x" +
                 std::to_string(expect->height) + "x" + std::to_string(expect->components) + "\n");
    return false;
  }
  if (!EndsWithEndOfImage(stream)) {
    messages.Add(std::string(prefix) + " Jpeg LS Decode: the stream has no end-of-image marker\n");
    return false;
  }
  const int sample_bytes = spec.bits > 8 ? 2 : 1;
  const std::size_t pixels = static_cast<std::size_t>(spec.width) * spec.height;
  out.resize(pixels * spec.components * sample_bytes);
  std::array<char, 256> error{};
  // The pointer needs no check here because ReadParams succeeded above, which it cannot do without
  // all three functions. The null parameters leave CharLS to take them from the stream.
  const auto result = LoadCharLS().decode(out.data(), out.size(), stream.data(), stream.size(),
                                          nullptr, error.data());
  if (result != charls::jpegls_errc::success) {
    messages.Add(JPEGLSErrorText(static_cast<int>(result),
                                 std::string(prefix) + " Jpeg LS Decode: ", error.data()));
    return false;
  }
  // A stream coded plane by plane decodes as all of the first component, then the second, then the
  // third, while callers are promised interleaved samples.
  if (spec.components == 3 && params.interleaveMode == charls::interleave_mode::none) {
    InterleaveFramePlanes(out, pixels, sample_bytes);
  }
  return true;
}

}  // namespace tarvo::codec::jpegls
