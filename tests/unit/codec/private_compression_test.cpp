/*
 * Packs 16-bit pixels with VEKPrivateCompress in modes 1 to 5 and unpacks them again, checking
 * exact code bytes, round trips and refusals. Modes 1 to 4 return the pixels exactly, while mode 5
 * keeps 13 bits of each. A stream starts with the pixel count, low byte first, and the mode,
 * followed by codes for runs and differences between neighbours. Damaged or cut streams decode to
 * an empty vector, so callers have to take an empty result as failure.
 */
#include "codec/private_compression.h"

#include <gtest/gtest.h>

#include <random>
#include <string_view>

namespace tarvo::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Strips the header, which is 10 bytes in modes 1 and 3 and 22 in the others, leaving the code
// bytes.
Bytes Codes(const Bytes& stream, int mode) {
  const std::size_t start = (mode == 1 || mode == 3) ? 10 : 22;
  return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(start), stream.end());
}

TEST(PrivateCompression, CodesOfTheDocumentedCases) {
  struct Case {
    std::vector<std::uint16_t> pixels;
    int mode;
    Bytes codes;
  };
  // The first pixel has no code. In mode 1, 0x80 0x03 repeats it three times and 0x01 adds 1. The
  // difference 16127 is 0x3EFF and is sent as 0x7E 0xFF, with 0x40 set in the first byte; 20000
  // needs the marker 0x7F and two full bytes. In mode 3, 0xC0 0x06 announces six differences of 4
  // bits.
  const Case cases[] = {
      {{100, 100, 100, 100, 101}, 1, {0x80, 0x03, 0x01}},
      {{100, 100, 100, 100, 101}, 3, {0x00, 0x00, 0x00, 0x01}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 200}, 3, {0x01, 0xC0, 0x06, 0x11, 0x11, 0x11, 0x40, 0xC1}},
      {{0, 20000}, 1, {0x7F, 0x4E, 0x20}},
      {{0, 16127}, 1, {0x7E, 0xFF}},
      {{0, static_cast<std::uint16_t>(-64)}, 1, {0xC0}},
      {{0, static_cast<std::uint16_t>(-64)}, 3, {0xBF, 0xC0}},
  };
  for (const Case& c : cases) {
    const Bytes stream = VEKPrivateCompress(c.pixels, c.mode);
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(Codes(stream, c.mode), c.codes);
    EXPECT_EQ(VEKPrivateDecompress(stream), c.pixels);
  }
}

TEST(PrivateCompression, EveryLosslessModeReturnsEveryPixel) {
  // The fixed seed gives the same images on each run, so a failure can be repeated.
  std::mt19937 random(3);
  std::vector<std::vector<std::uint16_t>> images = {{7}, {1, 1}, {5, 5, 5}};
  // Noise forces large jumps, smooth gives small differences, and runs holds 700 equal pixels at a
  // time, longer than one byte can count.
  std::vector<std::uint16_t> noise(5000), smooth(5000), runs(5000);
  for (std::size_t i = 0; i < noise.size(); ++i) {
    noise[i] = static_cast<std::uint16_t>(random());
    smooth[i] = static_cast<std::uint16_t>(1000 + (i % 300) + (random() % 5));
    runs[i] = static_cast<std::uint16_t>((i / 700) * 3000);
  }
  images.push_back(noise);
  images.push_back(smooth);
  images.push_back(runs);
  for (int mode = 1; mode <= 4; ++mode) {
    for (const auto& pixels : images) {
      SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(pixels.size()));
      const Bytes stream = VEKPrivateCompress(pixels, mode);
      // Buffers sized by VEKWorstCaseBytes depend on this bound, which noise puts under the most
      // strain.
      ASSERT_LE(stream.size(), VEKWorstCaseBytes(pixels.size()));
      if (mode == 2 || mode == 4) {
        EXPECT_EQ(stream.size() % 2, 0u);
      }
      EXPECT_EQ(VEKPrivateDecompress(stream), pixels);
    }
  }
}

TEST(PrivateCompression, ModeFiveKeepsThirteenBits) {
  const std::vector<std::uint16_t> pixels = {9000, 9000, 9001, 100, 8191, 8191, 8191, 8191};
  const Bytes stream = VEKPrivateCompress(pixels, 5);
  const auto decoded = VEKPrivateDecompress(stream);
  ASSERT_EQ(decoded.size(), pixels.size());
  // The mask keeps the low 13 bits: 9000 - 8192 = 808, while 8191 is the largest value that
  // survives.
  for (std::size_t i = 0; i < pixels.size(); ++i) EXPECT_EQ(decoded[i], pixels[i] & 0x1FFF);
  EXPECT_EQ(decoded[0], 808);
}

TEST(PrivateCompression, CrcOfModeTwoGuardsThePixelsNotTheStream) {
  std::vector<std::uint16_t> pixels(200);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint16_t>(i * 7);
  Bytes stream = VEKPrivateCompress(pixels, 2);
  Bytes changed_crc = stream;
  changed_crc[16] ^= 0xFF;  // stream CRC: not checked
  EXPECT_EQ(VEKPrivateDecompress(changed_crc), pixels);
  Bytes changed_pixel = stream;
  // Byte 30 lies behind the 22-byte header, so a code changes. The decoded pixels then no longer
  // match their CRC, and nothing is returned.
  changed_pixel[30] ^= 0x01;
  EXPECT_TRUE(VEKPrivateDecompress(changed_pixel).empty());
}

TEST(PrivateCompression, LyingHeadersAreRefusedBeforeAllocating) {
  std::vector<std::uint16_t> pixels(100, 3);
  pixels[50] = 4000;
  for (int mode = 1; mode <= 5; ++mode) {
    SCOPED_TRACE(mode);
    Bytes stream = VEKPrivateCompress(pixels, mode);
    Bytes huge = stream;
    // Byte 3 is the top byte of the count, so 100 becomes 0x40000064.
    huge[3] = 0x40;  // N of a billion pixels in a short stream
    EXPECT_FALSE(ReadVEKHeader(huge));
    EXPECT_TRUE(VEKPrivateDecompress(huge).empty());
    // The cuts start at an empty stream and also fall inside the header, so its length has to be
    // checked before its fields are read.
    for (std::size_t cut = 0; cut < stream.size(); cut += 3) {
      EXPECT_TRUE(VEKPrivateDecompress(Bytes(stream.begin(), stream.begin() + cut)).empty());
    }
    if (mode == 2 || mode == 4 || mode == 5) {
      Bytes long_d = stream;
      long_d[10] = 0x10;  // D far beyond the stream: the real length bounds the codes
      Bytes cut(long_d.begin(), long_d.end() - 2);
      EXPECT_TRUE(VEKPrivateDecompress(cut).empty());
    }
  }
  const Bytes bad_mode = {1, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(ReadVEKHeader(bad_mode));
  // An unknown mode gives an empty stream and no exception.
  EXPECT_EQ(VEKPrivateCompress(pixels, 6).size(), 0u);
}

TEST(PrivateCompression, Crc) {
  const std::string_view abc = "abc";
  // The common CRC-32 of zlib gives 0x352441C2 for the same text, so a library routine cannot
  // simply replace this one.
  EXPECT_EQ(ComputeCRC({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            0xCA6598D0u);
  EXPECT_EQ(ComputeCRC({}), 0u);
}

}  // namespace
}  // namespace tarvo::codec
