// Round trips of every lossless codec over plain sample buffers, and the lossy ones within a
// stated error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "codec/j2k.h"
#include "codec/jpeg/jpeg_codec.h"
#include "codec/jpegls.h"
#include "codec/rle.h"

namespace tarvo::codec {
namespace {

enum class Pattern { kNoise, kGradient, kFlat };

// Describes a test picture: bits is the number of used bits per sample, which also decides whether
// a sample takes one byte or two.
struct Image {
  int width, height, components, bits;
  Pattern pattern;
};

// Samples are interleaved by pixel, one byte each up to 8 bits and two bytes, low byte first,
// above that. The seed is fixed, so each call with the same image gives the same bytes and a
// failure can be repeated.
std::vector<std::uint8_t> MakeSamples(const Image& im, unsigned seed = 7) {
  const int bytes = im.bits > 8 ? 2 : 1;
  const std::size_t count = static_cast<std::size_t>(im.width) * im.height * im.components;
  std::vector<std::uint8_t> out(count * bytes);
  std::mt19937 random(seed);
  // The mask is also the largest sample value, for example 4095 at 12 bits, and the patterns are
  // scaled to it.
  const std::uint32_t mask = (1u << im.bits) - 1;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t v = 0;
    switch (im.pattern) {
      case Pattern::kNoise:
        v = random() & mask;
        break;
      case Pattern::kGradient: {
        // Splits the running index into pixel and component: with three components, index 7 is
        // component 1 of pixel 2.
        const std::size_t p = i / im.components, c = i % im.components;
        const std::uint64_t x = p % im.width, y = p / im.width;
        // The ramp runs from 0 at the first column to mask at the last. The lower limit of 1
        // avoids a division by zero for an image one pixel wide, and the same holds for the height
        // below.
        const std::uint64_t gx = x * mask / std::max(im.width - 1, 1);
        const std::uint64_t gy = y * mask / std::max(im.height - 1, 1);
        // Each component gets its own course: the first rises along the diagonal, the second falls
        // from left to right, the third rises downwards. Swapped components therefore show up as a
        // difference.
        v = static_cast<std::uint32_t>(c == 0 ? (gx + gy) / 2 : c == 1 ? mask - gx : gy);
        break;
      }
      case Pattern::kFlat:
        // At 16 bits this is 65535 / 3 = 21845, or 0x5555, one long run in both the low and the
        // high bytes.
        v = mask / 3;
        break;
    }
    if (bytes == 1) {
      out[i] = static_cast<std::uint8_t>(v);
    } else {
      out[2 * i] = v & 0xFF;
      out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
  }
  return out;
}

// Shared by the lossless tests. The list mixes a single pixel, odd sizes, a narrow tall image, one
// and three components, and depths of 8, 10, 12 and 16 bits; a new entry is run through every
// codec that loops over it.
const Image kImages[] = {
    {1, 1, 1, 8, Pattern::kNoise},       {17, 9, 1, 8, Pattern::kNoise},
    {64, 48, 1, 8, Pattern::kGradient},  {33, 7, 3, 8, Pattern::kNoise},
    {40, 40, 3, 8, Pattern::kGradient},  {31, 29, 1, 12, Pattern::kNoise},
    {32, 32, 1, 10, Pattern::kGradient}, {23, 5, 1, 16, Pattern::kNoise},
    {50, 50, 1, 16, Pattern::kGradient}, {7, 300, 1, 16, Pattern::kFlat},
    {9, 9, 3, 12, Pattern::kNoise},      {3, 2, 3, 16, Pattern::kNoise},
};

// Gives the label that names the failing image, such as "17x9x1@8 pattern 0".
std::string Describe(const Image& im) {
  return std::to_string(im.width) + "x" + std::to_string(im.height) + "x" +
         std::to_string(im.components) + "@" + std::to_string(im.bits) + " pattern " +
         std::to_string(static_cast<int>(im.pattern));
}

TEST(ByteCodecs, JpegLosslessIsExact) {
  for (const Image& im : kImages) {
    for (int predictor : {1, 6}) {
      SCOPED_TRACE(Describe(im) + " predictor " + std::to_string(predictor));
      const auto samples = MakeSamples(im);
      // The precision is rounded up to 8, 12 or 16, so the 10-bit image is coded as 12-bit. The
      // sample values are not scaled, which is why the decoded bytes can still be compared
      // directly.
      jpeg::FrameSpec spec{im.width, im.height, im.components,
                           im.bits > 12  ? 16
                           : im.bits > 8 ? 12
                                         : 8};
      jpeg::EncodeOptions options;
      options.predictor = predictor;
      options.input = im.components == 3 ? jpeg::Colour::kRGB : jpeg::Colour::kGrey;
      std::vector<std::uint8_t> stream;
      CodecMessages messages;
      ASSERT_TRUE(jpeg::Encode(spec, samples, options, stream, messages));
      const auto info = jpeg::ReadStreamInfo(stream);
      ASSERT_TRUE(info);
      // No process was set in the options, so this also fixes lossless as the default.
      EXPECT_EQ(info->process, jpeg::Process::kLossless);
      jpeg::DecodedFrame decoded;
      ASSERT_TRUE(jpeg::Decode(stream, {}, decoded, messages));
      EXPECT_EQ(decoded.spec.width, im.width);
      EXPECT_EQ(decoded.spec.height, im.height);
      EXPECT_EQ(decoded.samples, samples);
    }
  }
}

TEST(ByteCodecs, JpegLossyStaysClose) {
  struct Case {
    Image image;
    jpeg::Process process;
    // In sample units, so it depends on the depth: 2 of 255 at 8 bits is about 0.8 percent, 16 of
    // 4095 at 12 bits about 0.4 percent.
    int max_mean_error;
  };
  const Case cases[] = {
      {{64, 48, 1, 8, Pattern::kGradient}, jpeg::Process::kBaseline, 2},
      {{40, 40, 3, 8, Pattern::kGradient}, jpeg::Process::kBaseline, 4},
      {{64, 48, 1, 8, Pattern::kGradient}, jpeg::Process::kProgressive, 2},
      {{32, 32, 1, 12, Pattern::kGradient}, jpeg::Process::kExtended, 16},
      {{32, 32, 1, 12, Pattern::kGradient}, jpeg::Process::kProgressive, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Describe(c.image) + " process " + std::to_string(static_cast<int>(c.process)));
    const auto samples = MakeSamples(c.image);
    jpeg::FrameSpec spec{c.image.width, c.image.height, c.image.components,
                         c.image.bits > 8 ? 12 : 8};
    jpeg::EncodeOptions options;
    options.process = c.process;
    options.quality = 95;
    options.input = c.image.components == 3 ? jpeg::Colour::kRGB : jpeg::Colour::kGrey;
    std::vector<std::uint8_t> stream;
    CodecMessages messages;
    ASSERT_TRUE(jpeg::Encode(spec, samples, options, stream, messages));
    jpeg::DecodedFrame decoded;
    ASSERT_TRUE(jpeg::Decode(stream, {}, decoded, messages));
    // Must stop the test on failure, because the loop below indexes both buffers by the size of
    // the first.
    ASSERT_EQ(decoded.samples.size(), samples.size());
    const int bytes = c.image.bits > 8 ? 2 : 1;
    long total = 0;
    const std::size_t n = samples.size() / bytes;
    for (std::size_t i = 0; i < n; ++i) {
      // The shift binds tighter than the bitwise or, so this joins the low byte with the high byte
      // moved up by 8.
      const int a = bytes == 1 ? samples[i] : samples[2 * i] | samples[2 * i + 1] << 8;
      const int b = bytes == 1 ? decoded.samples[i]
                               : decoded.samples[2 * i] | decoded.samples[2 * i + 1] << 8;
      total += std::abs(a - b);
    }
    // Integer division drops the fraction, so a mean of 2.9 still counts as 2.
    EXPECT_LE(total / static_cast<long>(n), c.max_mean_error);
  }
}

TEST(ByteCodecs, JpegNoiseOutgrowsItsFrameAndStillCodes) {
  // Random samples at quality 100 hardly compress, which makes the stream as large as this test
  // needs to force the output to grow.
  const Image im{256, 256, 3, 8, Pattern::kNoise};
  const auto samples = MakeSamples(im);
  jpeg::EncodeOptions options;
  options.process = jpeg::Process::kBaseline;
  options.quality = 100;
  options.input = jpeg::Colour::kRGB;
  std::vector<std::uint8_t> stream(16);  // far too small at the start
  CodecMessages messages;
  ASSERT_TRUE(jpeg::Encode({256, 256, 3, 8}, samples, options, stream, messages));
  jpeg::DecodedFrame decoded;
  ASSERT_TRUE(jpeg::Decode(stream, {}, decoded, messages));
  // Baseline coding is lossy, so the size is compared and not the samples.
  EXPECT_EQ(decoded.samples.size(), samples.size());
}

TEST(ByteCodecs, JpegDamagedStreamFails) {
  const Image im{40, 40, 1, 12, Pattern::kNoise};
  const auto samples = MakeSamples(im);
  std::vector<std::uint8_t> stream;
  CodecMessages messages;
  ASSERT_TRUE(jpeg::Encode({40, 40, 1, 12}, samples, {}, stream, messages));
  // Half the stream keeps the headers readable but cuts off the coded data, so the failure comes
  // while decoding and must not be passed off as a complete frame.
  stream.resize(stream.size() / 2);
  jpeg::DecodedFrame decoded;
  EXPECT_FALSE(jpeg::Decode(stream, {}, decoded, messages));
  ASSERT_FALSE(messages.lines.empty());
  // The last message must be the error line, which is marked by "***".
  EXPECT_NE(messages.lines.back().find("***"), std::string::npos);
  // A row of 0x55 holds no 0xFF and so no marker at all; the decoder has to refuse it at the very
  // start.
  std::vector<std::uint8_t> garbage(100, 0x55);
  EXPECT_FALSE(jpeg::Decode(garbage, {}, decoded, messages));
}

TEST(ByteCodecs, JpegWarningsFailOnlyWhenAsked) {
  const Image im{16, 16, 1, 8, Pattern::kGradient};
  const auto samples = MakeSamples(im);
  jpeg::EncodeOptions options;
  options.process = jpeg::Process::kBaseline;
  std::vector<std::uint8_t> stream;
  CodecMessages messages;
  ASSERT_TRUE(jpeg::Encode({16, 16, 1, 8}, samples, options, stream, messages));
  // Stray bytes before the start-of-scan marker: the library warns and goes on.
  std::size_t sos = 2;
  while (sos + 1 < stream.size() && !(stream[sos] == 0xFF && stream[sos + 1] == 0xDA)) ++sos;
  // The search began at 2, behind the start-of-image marker. Had it found nothing, sos + 1 would
  // have reached the size, and the bytes would be inserted in the wrong place.
  ASSERT_LT(sos + 1, stream.size());
  stream.insert(stream.begin() + static_cast<std::ptrdiff_t>(sos), {0x12, 0x34});
  jpeg::DecodedFrame frame;
  EXPECT_TRUE(jpeg::Decode(stream, {}, frame, messages));
  EXPECT_GT(messages.warnings, 0);
  jpeg::DecodeOptions strict;
  // The same stream and the same warning are used as above, so this flag alone turns the success
  // into a failure.
  strict.fail_on_warnings = true;
  EXPECT_FALSE(jpeg::Decode(stream, strict, frame, messages));
}

TEST(ByteCodecs, JpegLsLosslessIsExactAndNearLosslessWithinNear) {
  for (const Image& im : kImages) {
    // JPEG-LS is defined for 2 to 16 bits per sample, so a 1-bit image added to the list is passed
    // over here.
    if (im.bits < 2) continue;
    // near is the largest error allowed for a single sample, and 0 means lossless.
    for (int near : {0, 3}) {
      SCOPED_TRACE(Describe(im) + " near " + std::to_string(near));
      const auto samples = MakeSamples(im);
      jpegls::FrameSpec spec{im.width, im.height, im.components, im.bits};
      std::vector<std::uint8_t> stream;
      CodecMessages messages;
      ASSERT_TRUE(jpegls::Encode(spec, samples, near, stream, messages, "x"));
      jpegls::FrameSpec read;
      std::vector<std::uint8_t> decoded;
      ASSERT_TRUE(jpegls::Decode(stream, read, decoded, messages, "x"));
      EXPECT_EQ(read.width, im.width);
      EXPECT_EQ(read.components, im.components);
      ASSERT_EQ(decoded.size(), samples.size());
      if (near == 0) {
        EXPECT_EQ(decoded, samples);
        continue;
      }
      const int bytes = im.bits > 8 ? 2 : 1;
      for (std::size_t i = 0; i < samples.size() / bytes; ++i) {
        const int a = bytes == 1 ? samples[i] : samples[2 * i] | samples[2 * i + 1] << 8;
        const int b = bytes == 1 ? decoded[i] : decoded[2 * i] | decoded[2 * i + 1] << 8;
        // The bound holds for each sample and not for the mean as in the lossy JPEG test: with
        // near 3, an original of 100 may come back as 97 to 103.
        ASSERT_LE(std::abs(a - b), near) << "sample " << i;
      }
    }
  }
}

TEST(ByteCodecs, JpegLsErrorLines) {
  // A known code gives its own text, an unknown one a general text, and a text handed in by the
  // caller replaces the one for the code. Prefix and line end are added in each case.
  EXPECT_EQ(jpegls::JPEGLSErrorText(5, "P: ", ""), "P: Invalid compressed data\n");
  EXPECT_EQ(jpegls::JPEGLSErrorText(99, "P: ", ""), "P: Unknown failure\n");
  EXPECT_EQ(jpegls::JPEGLSErrorText(5, "P: ", "own text"), "P: own text\n");
  // Quality runs against near: 95 allows no error, 85 an error of 1, and the lowest quality an
  // error of 9.
  EXPECT_EQ(jpegls::NearForQuality(95), 0);
  EXPECT_EQ(jpegls::NearForQuality(85), 1);
  EXPECT_EQ(jpegls::NearForQuality(1), 9);
  std::vector<std::uint8_t> garbage(64, 0x11);
  jpegls::FrameSpec spec;
  std::vector<std::uint8_t> out;
  CodecMessages messages;
  EXPECT_FALSE(jpegls::Decode(garbage, spec, out, messages, "***[DecompressJPEGLS]"));
  ASSERT_EQ(messages.lines.size(), 1u);
  // Searching backwards from position 0 can only match at the start, so this checks that the line
  // begins with the caller's prefix and the step that failed.
  EXPECT_EQ(messages.lines[0].rfind("***[DecompressJPEGLS] Read Header: ", 0), 0u);
}

TEST(ByteCodecs, Jpeg2000LosslessIsExactSignedOrNot) {
  for (const Image& im : kImages) {
    for (bool is_signed : {false, true}) {
      if (im.components == 3 && im.bits > 8) continue;  // colour is 8-bit only
      SCOPED_TRACE(Describe(im) + (is_signed ? " signed" : ""));
      auto samples = MakeSamples(im);
      if (is_signed && im.bits > 8 && im.bits < 16) {
        // Two's complement over the whole word: sign-extend from the stored bits.
        for (std::size_t i = 0; i < samples.size(); i += 2) {
          std::uint16_t v = static_cast<std::uint16_t>(samples[i] | samples[i + 1] << 8);
          // For 12 bits the sign bit is 0x0800 and the bits to fill are 0xF000, so 0x0ABC becomes
          // 0xFABC while 0x07FF stays. Depths of 8 and 16 fill their bytes already and are left
          // out by the condition above.
          if (v & (1u << (im.bits - 1))) v |= static_cast<std::uint16_t>(~((1u << im.bits) - 1));
          samples[i] = v & 0xFF;
          samples[i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
      }
      j2k::FrameSpec spec{im.width, im.height, im.components, im.bits, is_signed};
      std::vector<std::uint8_t> stream;
      CodecMessages messages;
      // Quality 100 selects lossless coding, which the exact comparison below depends on.
      ASSERT_TRUE(j2k::Encode(spec, samples, 100, stream, messages));
      // Starting from 99 shows that the function writes the position itself: the encoder gives a
      // bare codestream, which must be found at 0.
      std::size_t start = 99;
      ASSERT_TRUE(j2k::FindCodestreamStart(stream, start));
      EXPECT_EQ(start, 0u);
      j2k::DecodedFrame decoded;
      ASSERT_TRUE(j2k::Decode(stream, decoded, messages));
      EXPECT_EQ(decoded.spec.is_signed, is_signed);
      EXPECT_EQ(decoded.spec.precision, im.bits);
      EXPECT_EQ(decoded.samples, samples);
    }
  }
}

TEST(ByteCodecs, Jpeg2000LossyIsSmallerAndClose) {
  CodecMessages messages;
  // Noise has little to gain from lossless coding, so the size difference comes from the lower
  // quality; closeness is checked on a smooth image instead.
  const auto noise = MakeSamples({64, 64, 1, 8, Pattern::kNoise});
  std::vector<std::uint8_t> lossless, lossy;
  ASSERT_TRUE(j2k::Encode({64, 64, 1, 8, false}, noise, 100, lossless, messages));
  ASSERT_TRUE(j2k::Encode({64, 64, 1, 8, false}, noise, 20, lossy, messages));
  // The lossy stream must be less than a third of the lossless one.
  EXPECT_LT(lossy.size() * 3, lossless.size());
  const auto smooth = MakeSamples({64, 64, 1, 8, Pattern::kGradient});
  ASSERT_TRUE(j2k::Encode({64, 64, 1, 8, false}, smooth, 50, lossy, messages));
  j2k::DecodedFrame decoded;
  ASSERT_TRUE(j2k::Decode(lossy, decoded, messages));
  long total = 0;
  // At 8 bits and one component a byte is a sample, so the buffers can be walked byte by byte.
  for (std::size_t i = 0; i < smooth.size(); ++i) total += std::abs(smooth[i] - decoded.samples[i]);
  EXPECT_LE(total / static_cast<long>(smooth.size()), 2);
}

TEST(ByteCodecs, Jpeg2000FindsTheCodestreamInsideAJp2File) {
  // These twelve bytes are the signature box that opens a JP2 file: its length 12, its type and
  // its fixed content. The pair 0xFF 0x4F added at 100 is the start-of-codestream marker.
  std::vector<std::uint8_t> f = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  f.resize(100, 0);
  f.push_back(0xFF);
  f.push_back(0x4F);
  std::size_t start = 0;
  ASSERT_TRUE(j2k::FindCodestreamStart(f, start));
  EXPECT_EQ(start, 100u);
  // The same signature with the marker only at 600 must fail, so the search covers a limited
  // stretch at the start of the file.
  std::vector<std::uint8_t> far(f.begin(), f.begin() + 12);
  far.resize(600, 0);
  far.push_back(0xFF);
  far.push_back(0x4F);
  EXPECT_FALSE(j2k::FindCodestreamStart(far, start));
  // The start of an ordinary JPEG is neither a JP2 signature nor a codestream marker.
  const std::vector<std::uint8_t> other = {0xFF, 0xD8, 0xFF};
  EXPECT_FALSE(j2k::FindCodestreamStart(other, start));
}

TEST(ByteCodecs, RleRoundTripInEveryLayout) {
  for (const Image& im : kImages) {
    SCOPED_TRACE(Describe(im));
    const auto samples = MakeSamples(im);
    // The shape is pixels, components and bytes per sample. The product of the last two is the
    // number of RLE segments, so a 16-bit image with three components has six.
    RleFrameShape shape{static_cast<std::size_t>(im.width) * im.height, im.components,
                        im.bits > 8 ? 2 : 1};
    const auto fragment = EncodeRLEFrame(samples, shape);
    // Filled with 0xFF beforehand, so that a byte the decoder leaves out does not pass as a
    // decoded zero.
    std::vector<std::uint8_t> frame(samples.size(), 0xFF);
    ASSERT_EQ(DecodeRLEFrame(fragment, shape, frame), kRleOk);
    EXPECT_EQ(frame, samples);
  }
}

TEST(ByteCodecs, RleSegmentsAreDecodedFromTheirOffsets) {
  // Two segments (16-bit grey, 3 pixels); the first has a pad byte after its runs, which a
  // decoder that reads the segments as one stream would take as the next control byte.
  std::vector<std::uint8_t> f(64, 0);
  // The header is a segment count followed by offsets, as 32-bit values with the low byte first.
  // The first segment starts right after the 64-byte header and takes 6 bytes, which puts the
  // second at 70.
  f[0] = 2;
  f[4] = 64;
  f[8] = 70;
  const std::uint8_t first[] = {0xFE, 0x12, 0x80, 0x00, 0x00, 0x00};  // run of 3, -128, pad
  // Control byte 0x02 copies the next three bytes as they are.
  const std::uint8_t second[] = {0x02, 0x01, 0x02, 0x03};
  f.insert(f.end(), std::begin(first), std::end(first));
  f.insert(f.end(), std::begin(second), std::end(second));
  std::vector<std::uint8_t> frame(6, 0xFF);
  ASSERT_EQ(DecodeRLEFrame(f, {3, 1, 2}, frame), kRleOk);
  // The first segment holds the high bytes and the second the low ones, and the frame stores the
  // low byte first: 0x1201, 0x1202 and 0x1203 come out as 01 12 02 12 03 12.
  EXPECT_EQ(frame, (std::vector<std::uint8_t>{0x01, 0x12, 0x02, 0x12, 0x03, 0x12}));
}

TEST(ByteCodecs, RleRefusesBadHeaders) {
  const RleFrameShape shape{4, 1, 1};
  // Builds a fragment of 200 bytes with the given count and offsets; everything else is zero, so
  // each case differs from a good fragment by its header alone.
  auto header = [](std::uint32_t n, std::vector<std::uint32_t> offsets) {
    std::vector<std::uint8_t> f(64, 0);
    f[0] = static_cast<std::uint8_t>(n);
    for (std::size_t k = 0; k < offsets.size(); ++k) {
      for (int b = 0; b < 4; ++b)
        f[4 + 4 * k + b] = static_cast<std::uint8_t>(offsets[k] >> (8 * b));
    }
    f.resize(200, 0);
    return f;
  };
  std::vector<std::uint8_t> frame(4);
  EXPECT_EQ(DecodeRLEFrame(header(0, {}), shape, frame), kRleBadFragment);
  // The 64-byte header has room for the count and 15 offsets, so 16 segments cannot be described.
  EXPECT_EQ(DecodeRLEFrame(header(16, {64}), shape, frame), kRleBadFragment);
  // The first segment has to begin directly behind the header, at 64.
  EXPECT_EQ(DecodeRLEFrame(header(1, {68}), shape, frame), kRleBadFragment);
  // An offset beyond the stated number of segments must be zero.
  EXPECT_EQ(DecodeRLEFrame(header(1, {64, 90}), shape, frame), kRleBadFragment);
  // Three segments suit this shape, but the third starts before the second.
  EXPECT_EQ(DecodeRLEFrame(header(3, {64, 100, 90}), {4, 3, 1}, frame), kRleBadFragment);
  EXPECT_EQ(DecodeRLEFrame(header(2, {64, 100}), shape, frame), kRleBadFragment);  // 1 sample
  EXPECT_EQ(DecodeRLEFrame(header(1, {300}), shape, frame), kRleBadFragment);
  // One byte short of a full header.
  EXPECT_EQ(DecodeRLEFrame(std::vector<std::uint8_t>(63, 0), shape, frame), kRleBadFragment);
  // The zero body is valid: control byte 0 copies one byte, so four pairs of zeros give the four
  // pixels and the rest of the fragment is left over without an error.
  EXPECT_EQ(DecodeRLEFrame(header(1, {64}), shape, frame), kRleOk);
}

}  // namespace
}  // namespace tarvo::codec
