// JPEG (baseline, extended, progressive and lossless) of one frame over plain bytes. Sample
// buffers are interleaved, one byte per sample up to 8 bits of precision, else two bytes little
// endian. The right library build is chosen here: libjpeg-turbo for 8-bit lossy work, the IJG
// builds of 8, 12 and 16 bits for lossless and wider samples. Every call owns its library state;
// calls may run on many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "codec/messages.h"

namespace tarvo::codec::jpeg {

enum class Process { kBaseline, kExtended, kProgressive, kLossless };

// The colour the samples hold (input) or the stream declares for three components.
enum class Colour { kGrey, kRGB, kYCbCr };

struct FrameSpec {
  int width = 0;
  int height = 0;
  int components = 1;  // 1 or 3
  int precision = 8;   // 2 to 16 bits
};

struct EncodeOptions {
  Process process = Process::kLossless;
  int quality = 95;   // lossy only, 1 to 100
  int predictor = 1;  // lossless only, 1 to 7
  Colour input = Colour::kGrey;
  bool fail_on_warnings = false;
};

// Encodes the frame. For lossless colour the samples are coded as they are (no colour
// transform), so RGB stays RGB and YBR_FULL stays YBR_FULL. The output grows as needed.
[[nodiscard]] bool Encode(const FrameSpec& spec, std::span<const std::uint8_t> samples,
                          const EncodeOptions& options, std::vector<std::uint8_t>& out,
                          CodecMessages& messages);

// What the stream's frame header says, read without a library.
struct StreamInfo {
  FrameSpec spec;
  Process process = Process::kBaseline;
};
[[nodiscard]] std::optional<StreamInfo> ReadStreamInfo(std::span<const std::uint8_t> stream);

struct DecodeOptions {
  // Lossless colour streams are read without colour conversion (samples as coded).
  bool lossless_as_stored = true;
  bool fail_on_warnings = false;
  // When set (width above 0), a frame header of any other size or component count is refused
  // before anything is allocated for it.
  FrameSpec expect{0, 0, 0, 0};
};

struct DecodedFrame {
  FrameSpec spec;
  Process process = Process::kBaseline;
  std::vector<std::uint8_t> samples;  // interleaved; lossy colour comes out as RGB
};

[[nodiscard]] bool Decode(std::span<const std::uint8_t> stream, const DecodeOptions& options,
                          DecodedFrame& out, CodecMessages& messages);

// Writes an 8-bit picture (grey or RGB) row by row for the image file writers.
class RowWriter {
 public:
  RowWriter();
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  // Baseline tables forced; the library's default JPEG colour space.
  [[nodiscard]] bool Start(int width, int height, int components, int quality);
  // Rows of grey bytes, written as the file that Start(width, height, 3, quality) makes of
  // rows whose three samples each equal the grey byte, byte for byte; the colour conversion
  // that would find those planes is skipped.
  [[nodiscard]] bool StartGreyAsRgb(int width, int height, int quality);
  // A row of `width` pixels (grey bytes, or the components of each pixel); false once the
  // picture has all its rows.
  [[nodiscard]] bool WriteRow(std::span<const std::uint8_t> row);
  // After the last row: the file.
  [[nodiscard]] bool Finish(std::vector<std::uint8_t>& out);
  CodecMessages& messages();

 private:
  struct State;
  bool Begin(int width, int height, int components, int quality, bool grey_as_rgb);
  State* state_;
};

}  // namespace tarvo::codec::jpeg
