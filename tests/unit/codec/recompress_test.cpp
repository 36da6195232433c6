// Every lossless mode returns every pixel, over one table of shapes; the mode rules and their
// keeps; failures that must leave the object as it was.
#include "codec/recompress.h"

#include <gtest/gtest.h>

#include "codec/decompress.h"
#include "codec/image_info.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::Describe;
using testing::Interleaved;
using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;

// UIDs are stored padded to an even length, so the 19 characters of "1.2.840.10008.1.2.1" can come
// back as 20. The trailing NUL or space goes here, which lets the tests compare with plain
// literals.
std::string Syntax(const DICOMDataObject& o) {
  std::string ts = o.GetString(tag::TransferSyntaxUID);
  while (!ts.empty() && (ts.back() == '\0' || ts.back() == ' ')) ts.pop_back();
  return ts;
}

// The shapes are picked for their edges: a single pixel, odd byte counts that need padding (7 x 13
// = 91), 8 stored bits in 16-bit words, signed samples, and planar colour over more than one
// frame, where an offset taken from the wrong frame would show. Designators must follow the member
// order of Shape.
const Shape kShapes[] = {
    // clang-format off
    {.rows = 1, .columns = 1},
    {.rows = 7, .columns = 13},
    {.rows = 16, .columns = 16, .frames = 3},
    {.rows = 9, .columns = 11, .bits_allocated = 16, .bits_stored = 12},
    {.rows = 9, .columns = 11, .bits_allocated = 16, .bits_stored = 12, .is_signed = true},
    {.rows = 10, .columns = 10, .bits_allocated = 16, .bits_stored = 16},
    {.rows = 10, .columns = 10, .bits_allocated = 16, .bits_stored = 16, .is_signed = true},
    {.rows = 5, .columns = 33, .bits_allocated = 16, .bits_stored = 10, .frames = 2},
    {.rows = 6, .columns = 6, .bits_allocated = 16, .bits_stored = 8},
    {.rows = 12, .columns = 9, .samples = 3},
    {.rows = 12, .columns = 9, .samples = 3, .planar = true},
    {.rows = 12, .columns = 9, .samples = 3, .planar = true, .frames = 2},
    {.rows = 31, .columns = 17, .bits_allocated = 16, .bits_stored = 14, .is_signed = true, .frames = 2, .noise = false},
    {.rows = 40, .columns = 40, .samples = 3, .noise = false},
    {.rows = 5, .columns = 7, .samples = 3, .bits_allocated = 16, .bits_stored = 16},
    {.rows = 6, .columns = 5, .samples = 3, .bits_allocated = 16, .bits_stored = 12, .planar = true, .frames = 2},
    // clang-format on
};

struct Mode {
  const char* mode;
  const char* syntax;  // after compression
  bool colour_wide;    // handles colour above 8 bits
  bool sixteen;        // handles 16-bit samples
  bool signed_ok = true;
};

// The rows for the private modes expect the syntax that MakeImage writes, because those modes move
// the pixels to PixelDataPrivate and leave the transfer syntax as it was. The other modes must
// name their own encapsulated syntax.
const Mode kLossless[] = {
    {"j1", "1.2.840.10008.1.2.4.70", true, true}, {"j2", "1.2.840.10008.1.2.4.57", true, true},
    {"js", "1.2.840.10008.1.2.4.80", true, true}, {"jk", "1.2.840.10008.1.2.4.90", false, true},
    {"n1", "1.2.840.10008.1.2.1", true, true},    {"n2", "1.2.840.10008.1.2.1", true, true},
    {"n3", "1.2.840.10008.1.2.1", true, true},    {"n4", "1.2.840.10008.1.2.1", true, true},
    {"nj", "1.2.840.10008.1.2.1", true, true},
};

// Each pair of mode and shape makes a round trip: compress, check the form of the object,
// decompress with "un", compare with the pixels that went in. SCOPED_TRACE names the pair, since
// one failure line serves the whole table.
TEST(Recompress, EveryLosslessModeReturnsEveryPixel) {
  for (const Mode& m : kLossless) {
    for (const Shape& s : kShapes) {
      const bool private_mode = m.mode[0] == 'n';
      if (private_mode && s.bits_allocated != 16) continue;  // the private code is for words
      // This drops the two 16-bit colour shapes for "jk". That the mode refuses such an image, and
      // leaves it untouched, is checked in RefusalsLeaveTheObjectAsItWas.
      if (!m.colour_wide && s.samples == 3 && s.bits_stored > 8) continue;
      SCOPED_TRACE(std::string(m.mode) + " " + Describe(s));
      const auto pixels = MakePixels(s);
      auto object = MakeImage(s, pixels);
      // The fourth argument asks for the transfer syntax to be stripped. It is false here because
      // Syntax() reads that element just below.
      ASSERT_EQ(recompress(object, m.mode, "", false, nullptr), 1);
      // The pointer itself is passed by reference, so the callee is able to replace or empty it;
      // this check comes before the first dereference.
      ASSERT_TRUE(object);
      EXPECT_EQ(Syntax(*object), m.syntax);
      if (private_mode) {
        EXPECT_TRUE(object->GetVR(tag::PixelDataPrivate));
        EXPECT_FALSE(object->GetVR(tag::PixelData));
      } else {
        // Fatal, because the next line dereferences the result. A sequence here means encapsulated
        // fragments in place of raw pixels.
        ASSERT_TRUE(object->GetVR(tag::PixelData));
        EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
      }
      EXPECT_FALSE(object->GetVR(tag::LossyImageCompression));
      ASSERT_EQ(recompress(object, "un", "", false, nullptr), 1);
      // Decoding gives interleaved colour whatever the layout was before, so planar input has to
      // be rearranged before it can be compared.
      const auto expected = Interleaved(s, pixels);
      // The 6 x 6 shape with 8 bits stored in words shows the difference: its 72 bytes come back
      // as 36 from the standard encoders, which narrow the samples, but as all 72 from the private
      // modes, which code whole words.
      EXPECT_EQ(PixelsOf(*object), private_mode ? expected : testing::Narrowed(s, expected));
      if (s.samples == 3) {
        EXPECT_EQ(object->GetUINT16(tag::PlanarConfiguration), 0);
        EXPECT_EQ(object->GetString(tag::PhotometricInterpretation).substr(0, 3), "RGB");
      }
      // The tag must agree with the bytes compared above: samples narrowed to one byte have to say
      // 8, or a reader would take two samples for one word.
      EXPECT_EQ(object->GetUINT16(tag::BitsAllocated),
                s.bits_stored <= 8 && !private_mode ? 8 : s.bits_allocated);
    }
  }
}

// Smooth ramps are used because lossy coding keeps them close, whereas noise would give errors too
// large to bound usefully. Each case checks the syntax, the lossy mark and the largest error of a
// single sample.
TEST(Recompress, LossyModesStayCloseAndAreMarked) {
  const Shape smooth8{.rows = 32, .columns = 32, .noise = false};
  const Shape smooth12{
      .rows = 32, .columns = 32, .bits_allocated = 16, .bits_stored = 12, .noise = false};
  const Shape colour{.rows = 32, .columns = 32, .samples = 3, .frames = 2, .noise = false};
  struct Case {
    const char* mode;
    Shape shape;
    const char* syntax;
    // The bound is an absolute difference in stored units, so it grows with the depth: 8 out of
    // 256 levels for 8-bit samples, 64 out of 4096 for 12-bit ones.
    int max_error;
  };
  // "j4" stands here twice on purpose: the depth of the image, not the mode alone, decides the
  // syntax. Baseline JPEG (.50) holds 8-bit samples, and 12-bit ones need the extended process
  // (.51).
  const Case cases[] = {
      {"j3", smooth8, "1.2.840.10008.1.2.4.50", 8},
      {"j4", smooth12, "1.2.840.10008.1.2.4.51", 64},
      {"j5", smooth8, "1.2.840.10008.1.2.4.55", 8},
      {"j6", smooth12, "1.2.840.10008.1.2.4.55", 64},
      {"j4", colour, "1.2.840.10008.1.2.4.50", 16},
      {"jl", smooth8, "1.2.840.10008.1.2.4.91", 8},
      {"j780", smooth12, "1.2.840.10008.1.2.4.81", 2},
      {"jl50", colour, "1.2.840.10008.1.2.4.91", 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + Describe(c.shape));
    const auto pixels = MakePixels(c.shape);
    auto object = MakeImage(c.shape, pixels);
    ASSERT_EQ(recompress(object, c.mode, "", false, nullptr), 1);
    EXPECT_EQ(Syntax(*object), c.syntax);
    EXPECT_EQ(object->GetString(tag::LossyImageCompression), "01");
    ASSERT_EQ(recompress(object, "un", "", false, nullptr), 1);
    const auto back = PixelsOf(*object);
    // The loop below indexes both buffers by the size of the first, so a shorter result has to
    // stop the test here.
    ASSERT_EQ(back.size(), pixels.size());
    const int bytes = c.shape.bits_allocated / 8;
    for (std::size_t i = 0; i < pixels.size() / bytes; ++i) {
      // Words are little-endian: bytes 0x34 0x02 make 0x0234, or 564. No sign extension is needed,
      // as every shape in this table is unsigned.
      const int a = bytes == 1 ? pixels[i] : pixels[2 * i] | pixels[2 * i + 1] << 8;
      const int b = bytes == 1 ? back[i] : back[2 * i] | back[2 * i + 1] << 8;
      ASSERT_LE(std::abs(a - b), c.max_error) << "sample " << i;
    }
  }
}

// The near-lossless syntax UID alone must not set the lossy mark. With NEAR 0 the pixels return
// exactly, so the mark would be untrue even though the syntax allows loss.
TEST(Recompress, JpegLsNearZeroIsLosslessButNotMarked) {
  const Shape s{.rows = 9, .columns = 9, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  auto object = MakeImage(s, pixels);
  ASSERT_EQ(recompress(object, "j7", "", false, nullptr), 1);  // quality 95: NEAR 0
  EXPECT_EQ(Syntax(*object), "1.2.840.10008.1.2.4.81");
  EXPECT_FALSE(object->GetVR(tag::LossyImageCompression));
  ASSERT_EQ(recompress(object, "un", "", false, nullptr), 1);
  EXPECT_EQ(PixelsOf(*object), pixels);
}

// Lossy DCT JPEG stops at 12 bits, so 16-bit samples take the lossless process (.70) even when a
// lossy mode is asked for. The mark must follow what was done to the pixels, not the letters of
// the mode.
TEST(Recompress, LossyLettersThatCodedLosslesslyAreNotMarked) {
  const Shape wide{.rows = 9, .columns = 9, .bits_allocated = 16, .bits_stored = 16};
  const Shape narrow{.rows = 9, .columns = 9};
  struct Case {
    const char* mode;
    Shape shape;
    const char* syntax;
  };
  const Case cases[] = {
      {"j3", wide, "1.2.840.10008.1.2.4.70"},
      {"j6", wide, "1.2.840.10008.1.2.4.70"},
      {"jl100", narrow, "1.2.840.10008.1.2.4.90"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto pixels = MakePixels(c.shape);
    auto object = MakeImage(c.shape, pixels);
    ASSERT_EQ(recompress(object, c.mode, "", false, nullptr), 1);
    EXPECT_EQ(Syntax(*object), c.syntax);
    EXPECT_FALSE(object->GetVR(tag::LossyImageCompression));
    ASSERT_EQ(recompress(object, "uj", "", false, nullptr), 1);  // JPEG is kept by "uj"
    EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
    // Upper case on purpose: mode letters are accepted in either case.
    ASSERT_EQ(recompress(object, "UN", "", false, nullptr), 1);
    EXPECT_EQ(PixelsOf(*object), pixels);
  }
}

// One object goes through all the steps, and each step starts from the form the previous one left,
// so their order matters.
TEST(Recompress, KeepsWhatIsAlreadyInForm) {
  const Shape s{.rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 12};
  auto object = MakeImage(s);
  // Strip is true for each of these, yet the transfer syntax must still be there afterwards: modes
  // that leave the object as it is do not strip either.
  for (const char* mode : {"", "as", "AS anything", "is", "v", "Virtual"}) {
    EXPECT_EQ(recompress(object, mode, "", true, nullptr), 1) << mode;
  }
  EXPECT_TRUE(object->GetVR(tag::TransferSyntaxUID));           // none of these strips
  EXPECT_EQ(recompress(object, "isx", "", false, nullptr), 0);  // "is" must be whole
  EXPECT_EQ(recompress(object, "q1", "", false, nullptr), 0);
  ASSERT_EQ(recompress(object, "j2", "", false, nullptr), 1);
  // The address of the element is compared, not its content, because recoding could well give
  // equal bytes. The pointer is never dereferenced, as it would dangle if a mode did replace the
  // element.
  const VR* before = object->GetVR(tag::PixelData);
  EXPECT_EQ(recompress(object, "j2", "", false, nullptr), 1);
  EXPECT_EQ(object->GetVR(tag::PixelData), before);  // kept, not recompressed
  EXPECT_EQ(recompress(object, "ja", "", false, nullptr), 1);
  EXPECT_EQ(object->GetVR(tag::PixelData), before);
  EXPECT_EQ(recompress(object, "nj", "", false, nullptr), 1);
  EXPECT_EQ(object->GetVR(tag::PixelData), before);
  // The pixels must be raw again before "n3" can code them; as the step above shows, a private
  // mode keeps data that is already JPEG.
  ASSERT_EQ(recompress(object, "ui", "", false, nullptr), 1);
  EXPECT_EQ(Syntax(*object), "1.2.840.10008.1.2");
  EXPECT_EQ(recompress(object, "n3", "", true, nullptr), 1);
  EXPECT_FALSE(object->GetVR(tag::TransferSyntaxUID));  // stripped
  const VR* stream = object->GetVR(tag::PixelDataPrivate);
  ASSERT_TRUE(stream);
  EXPECT_EQ(recompress(object, "n3", "", false, nullptr), 1);
  EXPECT_EQ(object->GetVR(tag::PixelDataPrivate), stream);  // mode 3 already
}

// An unknown private mode returns 0, while "n0" returns 1; in both cases the pixels must be the
// ones put in.
TEST(Recompress, PrivateModesOutsideOneToFiveKeepThePixels) {
  const Shape s{.rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 12};
  const auto pixels = MakePixels(s);
  for (const char* mode : {"n6", "n9", "nx"}) {
    auto object = MakeImage(s, pixels);
    EXPECT_EQ(recompress(object, mode, "", false, nullptr), 0) << mode;
    EXPECT_EQ(PixelsOf(*object), pixels);
  }
  auto object = MakeImage(s, pixels);
  EXPECT_EQ(recompress(object, "n0", "", false, nullptr), 1);
  EXPECT_EQ(PixelsOf(*object), pixels);
}

// Samples of 12 bits fit the thirteen-bit coding, but signed 16-bit noise does not, so there the
// same request must fall back to another mode and still return every word.
TEST(Recompress, ThirteenBitModeOnlyWhereItHoldsEveryWord) {
  const Shape narrow{.rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 12};
  const Shape wide{
      .rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 16, .is_signed = true};
  for (const char* mode : {"nj", "n5", "N5"}) {
    SCOPED_TRACE(mode);
    auto a = MakeImage(narrow);
    ASSERT_EQ(recompress(a, mode, "", false, nullptr), 1);
    const VR* stream = a->GetVR(tag::PixelDataPrivate);
    ASSERT_TRUE(stream);
    // Byte 4 of the private stream tells which mode was really used: 5 when the request was
    // honoured, 4 after the fallback.
    EXPECT_EQ(static_cast<const std::uint8_t*>(stream->Data)[4], 5);
    const auto pixels = MakePixels(wide);
    auto b = MakeImage(wide, pixels);
    ASSERT_EQ(recompress(b, mode, "", false, nullptr), 1);
    EXPECT_EQ(static_cast<const std::uint8_t*>(b->GetVR(tag::PixelDataPrivate)->Data)[4], 4);
    ASSERT_EQ(recompress(b, "un", "", false, nullptr), 1);
    EXPECT_EQ(PixelsOf(*b), pixels);
  }
}

TEST(Recompress, RefusalsLeaveTheObjectAsItWas) {
  const Shape s{.rows = 8, .columns = 8};
  const auto pixels = MakePixels(s);
  auto sr = MakeImage(s, pixels);
  // The pixels themselves are ordinary 8-bit ones; it is the modality that makes the call refuse.
  sr->SetStringVR(tag::Modality, "SR", vrtype::CS);
  EXPECT_EQ(recompress(sr, "j3", "", false, nullptr), 0);
  // Checks the order of work inside the call: the mark may not be written before the decision to
  // refuse.
  EXPECT_FALSE(sr->GetVR(tag::LossyImageCompression));
  EXPECT_EQ(PixelsOf(*sr), pixels);
  // Pixel data shorter than its frames: no encoder may drop the incomplete one.
  Shape three = s;
  // The header now promises 3 x 64 = 192 bytes while the element holds 64. The same object serves
  // all four modes, so a refusal that changed it would also spoil the next round.
  three.frames = 3;
  auto short_data = MakeImage(three, std::vector<std::uint8_t>(pixels.begin(), pixels.end()));
  for (const char* mode : {"j1", "j3", "js", "jk"}) {
    EXPECT_EQ(recompress(short_data, mode, "", false, nullptr), 0) << mode;
    EXPECT_EQ(PixelsOf(*short_data), pixels);
  }
  // JPEG 2000 colour is 8-bit only.
  const Shape wide_colour{
      .rows = 4, .columns = 4, .samples = 3, .bits_allocated = 16, .bits_stored = 16};
  const auto colour_pixels = MakePixels(wide_colour);
  auto colour = MakeImage(wide_colour, colour_pixels);
  EXPECT_EQ(recompress(colour, "jk", "", false, nullptr), 0);
  EXPECT_EQ(PixelsOf(*colour), colour_pixels);
  // A 12-bit image with a sample beyond 12 bits: JPEG-LS and JPEG 2000 refuse it untouched.
  Shape twelve{.rows = 4, .columns = 4, .bits_allocated = 16, .bits_stored = 12};
  auto words = MakePixels(twelve);
  // Bytes 6 and 7 are the fourth sample, low byte first. Its value is one more than 4095, the
  // largest that 12 bits can hold.
  words[6] = 0x00;
  words[7] = 0x10;  // 4096
  for (const char* mode : {"js", "jk"}) {
    auto o = MakeImage(twelve, words);
    EXPECT_EQ(recompress(o, mode, "", false, nullptr), 0) << mode;
    EXPECT_EQ(PixelsOf(*o), words);
    EXPECT_EQ(o->GetString(tag::PhotometricInterpretation), "MONOCHROME2 ");
  }
}

// The 200-row image needs no reduction and gives 1; the 600-row one is reduced and gives 2.
// Reduction by 3 must widen the pixel spacing by the same factor, 0.5 to 1.5, or measurements on
// the image would be wrong. The final space pads the value to an even length.
TEST(Recompress, DownsizeModes) {
  Shape small{.rows = 200, .columns = 200};
  auto a = MakeImage(small);
  a->SetStringVR(tag::PixelSpacing, "0.5\\0.5", vrtype::DS);
  EXPECT_EQ(recompress(a, "k4", "", false, nullptr), 1);
  EXPECT_EQ(a->GetUINT16(tag::Rows), 200);
  Shape big{.rows = 600, .columns = 600};
  auto b = MakeImage(big);
  b->SetStringVR(tag::PixelSpacing, "0.5\\0.5", vrtype::DS);
  EXPECT_EQ(recompress(b, "k4", "", false, nullptr), 2);
  EXPECT_EQ(b->GetUINT16(tag::Rows), 200);
  EXPECT_EQ(b->GetString(tag::PixelSpacing), "1.5\\1.5 ");
}

// Stands in for the configured scripts. It records the numbers it is called with and changes the
// modality, which shows that the caller's own object is what reaches the converter.
class FakeConverters : public CompressionConverters {
 public:
  int Execute(int number, std::unique_ptr<DICOMDataObject>& object, ExtendedPDU_Service*) override {
    numbers.push_back(number);
    object->SetStringVR(tag::Modality, "XX", vrtype::CS);
    return 6;  // whatever the script says, the mode succeeds
  }
  std::vector<int> numbers;
};

TEST(Recompress, ScriptModesRunTheirCompressionConverter) {
  // Shared ownership lets the test go on reading the recorded numbers after handing the converter
  // over.
  auto fake = std::make_shared<FakeConverters>();
  SetCompressionConverters(fake);
  auto object = MakeImage(Shape{.rows = 4, .columns = 4});
  EXPECT_EQ(recompress(object, "s3", "", false, nullptr), 1);
  EXPECT_EQ(recompress(object, "S0", "", false, nullptr), 1);
  EXPECT_EQ(recompress(object, "sx", "", false, nullptr), 0);  // no converter has that number
  // The converter number is 1400 plus the digit of the mode. "sx" has no digit, so it must add no
  // third entry.
  EXPECT_EQ(fake->numbers, (std::vector<int>{1403, 1400}));
  EXPECT_EQ(object->GetString(tag::Modality), "XX");
  // The converters are global state; without this reset the fake would stay in place for the tests
  // that follow.
  SetCompressionConverters(nullptr);
  EXPECT_EQ(recompress(object, "s3", "", false, nullptr), 1);  // nothing configured: said aloud
}

// The text after the first tilde is the mode and wins over the second argument, so "A~N4~x" gives
// "N4~x". Without a tilde the second argument is used, and an empty destination mode becomes "un".
// In these cases strip is set for the private modes and not for "j2".
TEST(Recompress, TargetsFromEveryCaller) {
  EXPECT_EQ(TargetForCalledAE("ARCHIVE~j2", "un").mode, "j2");
  EXPECT_FALSE(TargetForCalledAE("ARCHIVE~j2", "").strip);
  EXPECT_EQ(TargetForCalledAE("A~N4~x", "").mode, "N4~x");
  EXPECT_TRUE(TargetForCalledAE("A~N4", "").strip);
  EXPECT_EQ(TargetForCalledAE("ARCHIVE", "jk").mode, "jk");
  EXPECT_EQ(TargetForDestination("", false).mode, "un");
  EXPECT_EQ(TargetForUtility('j', '5').mode, "j5");
  EXPECT_TRUE(TargetForUtility('n', '3').strip);
}

}  // namespace
}  // namespace tarvo::codec
