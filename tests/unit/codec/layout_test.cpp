// The image description record and the pixel-layout conversions.
#include <gtest/gtest.h>

#include "codec/image_info.h"
#include "codec/pixel_layout.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::Shape;
using Bytes = std::vector<std::uint8_t>;

TEST(ImageData, GeometryAndColour) {
  struct Case {
    const char* photometric;
    int code;
    bool relabel;
  };
  // Names are matched without regard to case, as ybr_full shows. YBR_RCT is the reversible
  // transform inside JPEG 2000, so it counts as RGB and the label has to be changed. Three samples
  // without a label are taken as RGB in the same way.
  const Case cases[] = {{"RGB", kRGB, false},
                        {"YBR_FULL_422", kYBRFull422, false},
                        {"YBR_PARTIAL_420", kYBRPartial420, false},
                        {"YBR_PARTIAL_422", kYBRPartial422, false},
                        {"ybr_full", kYBRFull, false},
                        {"YBR_RCT", kRGB, true},
                        {"", kRGB, true}};
  for (const Case& c : cases) {
    Shape s{.rows = 4, .columns = 4, .samples = 3};
    s.photometric = c.photometric;
    auto o = MakeImage(s);
    // The empty name stands for an absent attribute, not for one with an empty value.
    if (!*c.photometric) o->DeleteVR(tag::PhotometricInterpretation);
    ImageInfo info;
    ASSERT_TRUE(ImageData(info, o.get(), "Test", true)) << c.photometric;
    EXPECT_EQ(info.colour_code, c.code) << c.photometric;
    EXPECT_EQ(info.relabel_rgb, c.relabel) << c.photometric;
  }
  auto o = MakeImage(
      Shape{.rows = 4, .columns = 4, .bits_allocated = 16, .bits_stored = 12, .frames = 12});
  ImageInfo info;
  ASSERT_TRUE(ImageData(info, o.get(), "Test", false));
  EXPECT_EQ(info.frames, 12);
  EXPECT_EQ(info.bytes_per_sample, 2);
  // 4 x 4 pixels of 2 bytes: the size of one frame, not of all 12.
  EXPECT_EQ(info.frame_bytes, 32u);
  // Without BitsAllocated the stored bits stand in for it, here 12.
  o->DeleteVR(tag::BitsAllocated);
  ASSERT_TRUE(ImageData(info, o.get(), "Test", false));
  EXPECT_EQ(info.bits_allocated, 12);
  o->SetStringVR(tag::NumberOfFrames, "-3", vrtype::IS);
  // A negative count is refused, while 0 is read as a single frame.
  EXPECT_FALSE(ImageData(info, o.get(), "Test", false));
  o->SetStringVR(tag::NumberOfFrames, "0", vrtype::IS);
  ASSERT_TRUE(ImageData(info, o.get(), "Test", false));
  EXPECT_EQ(info.frames, 1);
  // Sizes beyond a 32-bit length are refused, not wrapped.
  o->SetUS(tag::Rows, 65535);
  // 65535 * 65535 is 4294836225, just below 2^32, so the 1000 frames push the total far beyond it.
  o->SetUS(tag::Columns, 65535);
  o->SetStringVR(tag::NumberOfFrames, "1000", vrtype::IS);
  EXPECT_FALSE(ImageData(info, o.get(), "Test", false));
  o->DeleteVR(tag::Columns);
  EXPECT_FALSE(ImageData(info, o.get(), "Test", false));
}

TEST(PixelLayout, Conversions) {
  EXPECT_EQ(UnpackBits(Bytes(10, 0xFF), 1).size(), 80u);
  // Values are packed from the low bit up and may cross bytes. The third takes the top two bits of
  // the first byte, 10, and the lowest bit of the second, 0, as its high bit, which gives 2.
  EXPECT_EQ(UnpackBits(Bytes{0b10001000, 0b11000110, 0b11111010}, 3),
            (Bytes{0, 1, 2, 3, 4, 5, 6, 7}));
  // A chroma of 128 is neutral, so both pixels come out grey with their luma in each channel.
  Bytes t = {128, 128, 128, 255, 128, 128};
  YBRFullToRGB(t);
  EXPECT_EQ(t, (Bytes{128, 128, 128, 255, 255, 255}));
  Bytes black = {0, 0, 0};
  RGBToYBRFull(black);
  EXPECT_EQ(black, (Bytes{0, 128, 128}));
  // Two luma values share one chroma pair: 1 2 3 4 becomes the pixels 1 3 4 and 2 3 4.
  EXPECT_EQ(ExpandYBR422(Bytes{1, 2, 3, 4}), (Bytes{1, 3, 4, 2, 3, 4}));
  // The planes are 1 2, 3 4 and 5 6. The seventh byte fits none of them; the length is kept, but
  // the byte becomes 0.
  EXPECT_EQ(InterleavePlanes(Bytes{1, 2, 3, 4, 5, 6, 9}), (Bytes{1, 3, 5, 2, 4, 6, 0}));
  Bytes words = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0};
  // The two bytes of a sample must stay together while the planes 1 2, 3 4 and 5 6 are
  // interleaved.
  InterleaveFramePlanes(words, 2, 2);
  EXPECT_EQ(words, (Bytes{1, 0, 3, 0, 5, 0, 2, 0, 4, 0, 6, 0}));
  Bytes signed12 = {0xFF, 0x0F, 0x01, 0x00};
  // 0x0FFF is -1 in 12 bits and becomes 0xFFFF. 0x0001 has its sign bit clear and stays.
  SignExtend16(signed12, 12);
  EXPECT_EQ(signed12, (Bytes{0xFF, 0xFF, 0x01, 0x00}));
}

}  // namespace
}  // namespace tarvo::codec
