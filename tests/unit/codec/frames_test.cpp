// Frame selection, downsizing, cropping and grey conversion; refusals leave the object whole.
#include "codec/frames.h"

#include <gtest/gtest.h>

#include "codec/image_info.h"
#include "codec/recompress.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;
using Bytes = std::vector<std::uint8_t>;

// Frame k of this image holds the byte k everywhere.
std::unique_ptr<DICOMDataObject> Numbered(int frames, int rows = 2, int columns = 2) {
  Bytes p;
  for (int k = 0; k < frames; ++k)
    p.insert(p.end(), static_cast<std::size_t>(rows * columns), static_cast<std::uint8_t>(k));
  return MakeImage(Shape{.rows = rows, .columns = columns, .frames = frames}, p);
}

TEST(Frames, ExtractFramesAndFrame) {
  auto ten = Numbered(10);
  // The arguments are first, last and step. The last frame is cut from 20 to 9, so 2, 5 and 8 are
  // kept.
  ASSERT_EQ(ExtractFrames(*ten, 2, 20, 3), 1);
  // DICOM values have even length, hence the trailing space here and in the other strings compared
  // below.
  EXPECT_EQ(ten->GetString(tag::NumberOfFrames), "3 ");
  EXPECT_EQ(PixelsOf(*ten), (Bytes{2, 2, 2, 2, 5, 5, 5, 5, 8, 8, 8, 8}));
  auto one = Numbered(1);
  // An image of one frame has nothing to select from and gives 0.
  EXPECT_EQ(ExtractFrames(*one, 0, 0, 1), 0);
  auto backwards = Numbered(4);
  // A first frame behind the last is refused, and all 4 frames of 4 bytes stay.
  EXPECT_EQ(ExtractFrames(*backwards, 3, 1, 1), 0);
  EXPECT_EQ(PixelsOf(*backwards).size(), 16u);

  auto five = Numbered(5, 4, 4);
  ASSERT_EQ(recompress(five, "j1", "", false, nullptr), 1);
  // Frame numbers start at 0. The frame is taken as its fragment, so the pixel data is still
  // compressed afterwards and has to go through "un" before its pixels can be compared.
  ASSERT_EQ(ExtractFrame(*five, 0), 1);
  const VR* pixel = five->GetVR(tag::PixelData);
  EXPECT_EQ(ItemCount(*pixel), 3u);  // offset table, one fragment, delimiter
  // DICOM allows an empty offset table. Keeping the old one would leave offsets to frames that are
  // gone.
  EXPECT_EQ(pixel->SQObjectArray->Get(0)->GetVR(0xFFFE, 0xE000)->Length, 0u);
  EXPECT_EQ(five->GetString(tag::NumberOfFrames), "1 ");
  ASSERT_EQ(recompress(five, "un", "", false, nullptr), 1);
  EXPECT_EQ(PixelsOf(*five), Bytes(16, 0));
}

TEST(Frames, ExtractionRefusesFragmentsThatAreNotFrames) {
  auto three = Numbered(3, 4, 4);
  ASSERT_EQ(recompress(three, "j1", "", false, nullptr), 1);
  three->SetStringVR(tag::NumberOfFrames, "2", vrtype::IS);  // three fragments for two frames
  EXPECT_EQ(ExtractFrame(*three, 1), 0);
  // Offset table, three fragments and delimiter: still the five items from before the call.
  EXPECT_EQ(ItemCount(*three->GetVR(tag::PixelData)), 5u);
}

TEST(Frames, Downsize) {
  auto a = MakeImage(Shape{.rows = 512, .columns = 512});
  a->SetStringVR(tag::PixelSpacing, "0.5\\0.5", vrtype::DS);
  // The result 2 means resized and is not the factor: the next image shrinks by 4 and gives 2 as
  // well. Here 512 / 256 = 2 and the spacing doubles from 0.5 to 1.
  ASSERT_EQ(DownsizeImage(*a, nullptr, 256), 2);
  EXPECT_EQ(a->GetUINT16(tag::Rows), 256);
  EXPECT_EQ(a->GetString(tag::PixelSpacing), "1\\1 ");
  EXPECT_EQ(PixelsOf(*a).size(), 256u * 256);
  // The longer side sets a whole factor for both: 1000 / 3 would still exceed 256, so it is 4,
  // giving 250 x 150 and a spacing of 1 * 4.
  auto b = MakeImage(Shape{.rows = 1000, .columns = 600, .bits_allocated = 16, .bits_stored = 16});
  b->SetStringVR(tag::PixelSpacing, "1", vrtype::DS);
  ASSERT_EQ(DownsizeImage(*b, nullptr, 256), 2);
  EXPECT_EQ(b->GetUINT16(tag::Rows), 250);
  EXPECT_EQ(b->GetUINT16(tag::Columns), 150);
  EXPECT_EQ(b->GetString(tag::PixelSpacing), "4 ");
  auto c = MakeImage(Shape{.rows = 512, .columns = 512});
  // The result 1 means that the image was left at its size.
  EXPECT_EQ(DownsizeImage(*c, nullptr, 256), 1);  // no PixelSpacing
  EXPECT_EQ(c->GetUINT16(tag::Rows), 512);
  auto d = Numbered(3, 600, 600);
  // Several frames are refused with 0, although 600 is above the limit.
  EXPECT_EQ(DownsizeImage(*d, nullptr, 256), 0);
  DICOMDataObject request;
  // When a request is given, its own limit decides. The argument 10 does not fill in for a missing
  // one, nor does the 0 below override 256.
  EXPECT_EQ(NeedsDownsize(*d, &request, 10), 0);  // no limit in the request
  request.SetUL(tag::DownsizeLimit, 256);
  // This is 1 for an image that DownsizeImage has just refused, so the answer tells about the size
  // and does not promise that downsizing will succeed.
  EXPECT_EQ(NeedsDownsize(*d, &request, 0), 1);
}

TEST(Frames, CropAndToMono) {
  auto rgb = MakeImage(Shape{.rows = 3, .columns = 3, .samples = 3},
                       Bytes{10, 20, 31, 10, 20, 31, 10, 20, 31, 10, 20, 31, 10, 20,
                             31, 10, 20, 31, 10, 20, 31, 10, 20, 31, 10, 20, 31});
  // The first flag asks for grey and the second for cropping, so the four zero bounds are not used
  // here.
  ASSERT_EQ(CropAndToMono(*rgb, true, false, 0, 0, 0, 0), 1);
  // 20 is the mean 61 / 3 without its fraction; luma weights would give about 18. Nine pixels are
  // an odd length, so a zero byte follows.
  EXPECT_EQ(PixelsOf(*rgb), (Bytes{20, 20, 20, 20, 20, 20, 20, 20, 20, 0}));
  EXPECT_EQ(rgb->GetString(tag::PhotometricInterpretation), "MONOCHROME2 ");

  Bytes grid(36);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = static_cast<std::uint8_t>(i);
  auto image = MakeImage(Shape{.rows = 6, .columns = 6}, grid);
  // The bounds are first and last column, then first and last row, both ends included. Columns 1
  // to 3 of rows 2 to 4 start at 2 * 6 + 1 = 13, the first value expected below.
  ASSERT_EQ(CropAndToMono(*image, false, true, 1, 3, 2, 4), 1);
  EXPECT_EQ(image->GetUINT16(tag::Rows), 3);
  EXPECT_EQ(image->GetUINT16(tag::Columns), 3);
  EXPECT_EQ(PixelsOf(*image), (Bytes{13, 14, 15, 19, 20, 21, 25, 26, 27, 0}));

  auto whole = MakeImage(Shape{.rows = 6, .columns = 6}, grid);
  // Bounds that cover the whole image leave nothing to cut, and the result is 0.
  EXPECT_EQ(CropAndToMono(*whole, false, true, 0, 9999, 0, 9999), 0);
  // Pixel data shorter than its frames, and a negative frame count: refused untouched.
  auto short_data = MakeImage(Shape{.rows = 6, .columns = 6, .frames = 2}, grid);
  // Two frames of 36 bytes need 72, and only 36 are there.
  EXPECT_EQ(CropAndToMono(*short_data, false, true, 1, 3, 2, 4), 0);
  EXPECT_EQ(PixelsOf(*short_data), grid);
  auto negative = MakeImage(Shape{.rows = 6, .columns = 6}, grid);
  negative->SetStringVR(tag::NumberOfFrames, "-2", vrtype::IS);
  EXPECT_EQ(CropAndToMono(*negative, false, true, 1, 3, 2, 4), 0);
  EXPECT_EQ(PixelsOf(*negative), grid);
  // A count of 0 still has its one image cropped, never emptied.
  auto zero = MakeImage(Shape{.rows = 6, .columns = 6}, grid);
  zero->SetStringVR(tag::NumberOfFrames, "0", vrtype::IS);
  ASSERT_EQ(CropAndToMono(*zero, false, true, 1, 3, 2, 4), 1);
  EXPECT_EQ(PixelsOf(*zero), (Bytes{13, 14, 15, 19, 20, 21, 25, 26, 27, 0}));
}

// A frame count that nothing stands behind sizes nothing: it is refused from what the pixel
// data holds (a list of 2^31 frames or an overflowing product would come first otherwise).
TEST(Frames, FrameCountsBeyondThePixelDataAreRefusedUntouched) {
  for (const bool encapsulated : {false, true}) {
    SCOPED_TRACE(encapsulated ? "fragments" : "plain");
    auto image = Numbered(3, 4, 4);
    if (encapsulated) {
      ASSERT_EQ(recompress(image, "j1", "", false, nullptr), 1);
    }
    // Taken before the frame count is falsified, to show afterwards that no fragment was dropped.
    const std::size_t items = encapsulated ? ItemCount(*image->GetVR(tag::PixelData)) : 0;
    image->SetStringVR(tag::NumberOfFrames, "2147483647", vrtype::IS);
    EXPECT_EQ(ExtractFrames(*image, 0, 0x7FFFFFFF, 1), 0);
    // Frame 2 does exist, but it is refused too because the stated count does not fit the pixel
    // data.
    EXPECT_EQ(ExtractFrame(*image, 2), 0);
    EXPECT_EQ(image->GetString(tag::NumberOfFrames), "2147483647");
    if (encapsulated) {
      EXPECT_EQ(ItemCount(*image->GetVR(tag::PixelData)), items);
    } else {
      EXPECT_EQ(PixelsOf(*image).size(), 48u);
    }
  }
  // Ten digits of frames of 32767 x 32767 x 32767 samples of 32760 bits.
  Bytes grid(36, 7);
  auto huge = MakeImage(Shape{.rows = 6, .columns = 6}, grid);
  huge->SetStringVR(tag::NumberOfFrames, "9999999999", vrtype::IS);
  // One frame would take 32767 cubed samples of 4095 bytes, about 1.4e17 bytes. Multiplied by the
  // frame count this passes the 64-bit range, so an unchecked product could wrap to a size that
  // seems to fit.
  for (const Tag t : {tag::Rows, tag::Columns, tag::SamplesPerPixel}) huge->SetUS(t, 32767);
  huge->SetUS(tag::BitsAllocated, 32760);
  EXPECT_EQ(CropAndToMono(*huge, false, true, 1, 3, 2, 4), 0);
  EXPECT_EQ(PixelsOf(*huge), grid);
}

}  // namespace
}  // namespace tarvo::codec
