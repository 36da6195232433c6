// Rendering and the picture files: what the numbers become, and what an independent reader
// (Pillow) finds in our BMP, GIF, animated GIF and JPEG files.
#include "codec/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include "codec/jpeg/jpeg_codec.h"
#include "platform/process.h"
#include "runtime/temp_file.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::Shape;

// Makes signed 16-bit images in which each frame has one flat value, 100 higher than the frame
// before, so a single sample tells which frame was rendered.
std::unique_ptr<DICOMDataObject> Words(int rows, int columns, std::uint16_t value, int frames = 1) {
  Shape s{.rows = rows,
          .columns = columns,
          .bits_allocated = 16,
          .bits_stored = 16,
          .is_signed = true,
          .frames = frames,
          .noise = false};
  std::vector<std::uint8_t> p(static_cast<std::size_t>(rows) * columns * 2 * frames);
  for (std::size_t i = 0; i < p.size(); i += 2) {
    // i / 2 is the sample number, and dividing it by the samples per frame gives the frame number.
    // For 4 x 4 frames starting at 1000, sample 32 is in frame 2 and becomes 1200. The integer
    // division must come before the multiplication by 100.
    const std::uint16_t v = static_cast<std::uint16_t>(
        value + (i / 2) / (static_cast<std::size_t>(rows) * columns) * 100);
    p[i] = v & 0xFF;
    p[i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return MakeImage(s, p);
}

// The same name gives the same path each time within a test. The movie test relies on this when it
// works out one path twice.
std::filesystem::path TempPath(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         ("tarvo_render_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
          "_" + name);
}

// Runs a Pillow check; the script prints "ok" when it agrees.
bool PillowAgrees(const std::string& script, const std::vector<std::string>& files) {
  // With "-c" the interpreter takes the script as its argument, and the files after it become
  // sys.argv[1:], in the order in which the script unpacks them.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), files.begin(), files.end());
  const auto log = TempPath("pillow.log");
  platform::ProcessOptions options;
  options.output_file = log;
  const auto code = platform::RunProcess(argv, std::chrono::seconds(60), options);
  std::ifstream in(log);
  // The extra parentheses around the first iterator are needed: without them this line would
  // declare a function.
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(log);
  // The captured output is attached here, so a failed assert in the script shows its Python
  // traceback in the test log.
  EXPECT_EQ(code, 0) << output;
  return code == 0 && output.find("ok") != std::string::npos;
}

TEST(Render, CtAutomaticAndWindowed) {
  auto ct = Words(512, 512, 1024);
  ct->SetStringVR(tag::Modality, "CT", vrtype::CS);
  ct->SetStringVR(tag::RescaleIntercept, "-1024", vrtype::DS);
  ct->SetStringVR(tag::RescaleSlope, "1", vrtype::DS);
  // One brighter pixel keeps the maximum between 1024 and 4095.
  static_cast<std::uint8_t*>(ct->GetVR(tag::PixelData)->Data)[1] = 0x08;  // 1024 + 2048
  Picture picture;
  // At size 256 every second pixel is taken, so picture pixel 0 is still the brighter one. That is
  // why the check below looks at pixel 1.
  ASSERT_EQ(RenderFrame(ct, 256, picture, 0, 0, 0, 0, 1.0f), 1);
  EXPECT_EQ(picture.width, 256);
  EXPECT_EQ(picture.height, 256);
  EXPECT_EQ(picture.pixels[1], 128);  // 0 HU, stored 1024: 1024 / 8

  auto windowed = Words(4, 4, 1064);
  windowed->SetStringVR(tag::RescaleIntercept, "-1024", vrtype::DS);
  // Stored 1064 with an intercept of -1024 is 40, exactly the window's level. The middle of the
  // window gives 200 * 255 / 400 = 127.5, cut to 127.
  ASSERT_EQ(RenderFrame(windowed, 0, picture, 0, 40, 400, 0, 1.0f), 1);
  EXPECT_EQ(picture.pixels[0], 127);

  // The largest value is 300, and 300 / 256 rounds to a divisor of 1, so 300 is drawn as it stands
  // and clamps to 255.
  auto low = Words(4, 4, 300);
  ASSERT_EQ(RenderFrame(low, 0, picture, 0, 0, 0, 0, 1.0f), 1);
  EXPECT_EQ(picture.pixels[0], 255);  // second pass, divisor 1, saturated
}

// Every pixel of a 16-bit picture, each layout and sampling step, against the rendering rule
// written out per pixel: windows of both signs, the 12-bit automatic scale and the scale by the
// largest value, on noise that spans negative and positive samples.
TEST(Render, SixteenBitPicturesFollowTheRuleAtEveryPixel) {
  struct Case {
    int bits_stored;
    int intercept;
    int level, window;
    int size;  // 0: every pixel; 50: every third
  };
  // 12-bit noise is drawn through the table of values, 16-bit noise value by value.
  const Case cases[] = {
      {12, -1024, 0, 0, 0},  {12, -1024, 40, 400, 0},  {12, 0, -300, 2000, 0},
      {12, 0, 500, -700, 0}, {12, 0, 3, 1, 0},         {12, 2000, 0, 0, 0},
      {9, 0, 0, 0, 0},       {12, -1024, 40, 400, 50}, {16, 0, 500, -700, 0},
      {16, 0, 0, 0, 50},
  };
  const auto tone = [](long long v) { return static_cast<int>(std::clamp<long long>(v, 0, 255)); };
  for (const Case& k : cases) {
    Shape s{.rows = 150,
            .columns = 150,
            .bits_allocated = 16,
            .bits_stored = k.bits_stored,
            .is_signed = true};
    const auto pixels = testing::MakePixels(s, 5);
    const auto sample = [&](std::size_t i) {
      // The cast to 16 bits brings the sign back: bytes 00 F8 make 0xF800, which is -2048.
      return static_cast<long long>(
          static_cast<std::int16_t>(pixels[2 * i] | pixels[2 * i + 1] << 8));
    };
    // 150 pixels reduced to at most 50 means every third one, which leaves 50 a side.
    const int step = k.size == 0 ? 1 : 3;
    const int side = 150 / step;
    long long offset = 0, level = k.level, most = 0;
    // Without a window the samples are shifted by the intercept plus 1024, which is 0 for the
    // usual CT intercept of -1024. With a window the level moves into stored units instead: level
    // 40 becomes 1064.
    if (k.window == 0)
      offset = k.intercept + 1024;
    else
      level -= k.intercept;
    // The maximum is taken over the sampled pixels only, as the picture is built from those. It
    // starts at 0, so an image of negative values cannot produce a negative scale.
    for (int r = 0; r < side; ++r)
      for (int c = 0; c < side; ++c)
        most = std::max(most, sample(r * step * 150 + c * step) + offset);
    // If 12-bit noise with an intercept of 2000 reaches 2047, the maximum is 2047 + 3024 = 5071,
    // and 5071 / 256 rounds to 20. The lower limit of 1 prevents a division by zero in a dark
    // image.
    const long long divisor = std::max<long long>(1, std::llround(most / 256.0));
    const auto expected = [&](long long v) {
      // Window 1 at level 3 is a hard step: (v - 3) * 255 gives 0 up to 3 and 255 from 4. Window
      // -700 at level 500 inverts the picture, from white at 150 to black at 850. The halving and
      // the division are integer ones, and the order of the terms decides the last unit.
      if (k.window != 0) return tone((v * 255 + (k.window / 2 - level) * 255) / k.window);
      if (most >= 1024 && most <= 4095) return tone(std::clamp<long long>(v + offset, 0, 2047) / 8);
      return tone((v + offset) / divisor);
    };
    // Layout 0 is one grey byte a pixel, 1 is three bytes a pixel with the bottom row first, as
    // BMP files have it, and 2 is three bytes with the top row first.
    for (int layout = 0; layout < 3; ++layout) {
      // A fresh object for each layout, because rendering may change the one it is given.
      auto object = MakeImage(s, pixels);
      object->SetStringVR(tag::Modality, "CT", vrtype::CS);
      object->SetStringVR(tag::RescaleIntercept, std::to_string(k.intercept), vrtype::DS);
      Picture picture;
      ASSERT_EQ(RenderFrame(object, k.size, picture, layout, k.level, k.window, 0, 1.0f), 1);
      // Layout 1 cuts the width down to a multiple of four, 150 to 148 and 50 to 48, so that its
      // rows need no padding.
      const int width = layout == 1 ? side & ~3 : side;
      ASSERT_EQ(picture.width, width);
      ASSERT_EQ(picture.height, side);
      const int channels = layout == 0 ? 1 : 3;
      // Mismatches are counted and reported once for each picture; a check on each pixel could
      // print tens of thousands of lines.
      int wrong = 0;
      for (int r = 0; r < side; ++r) {
        const int row = layout == 1 ? side - 1 - r : r;
        for (int c = 0; c < width; ++c) {
          const int want = expected(sample(static_cast<std::size_t>(r) * step * 150 + c * step));
          for (int ch = 0; ch < channels; ++ch)
            wrong +=
                picture.pixels[(static_cast<std::size_t>(row) * width + c) * channels + ch] != want;
        }
      }
      EXPECT_EQ(wrong, 0) << "bits " << k.bits_stored << " window " << k.window << " level "
                          << k.level << " size " << k.size << " layout " << layout;
    }
  }
}

// A grey picture handed to the encoder as grey rows makes the very file that its rows as RGB
// triples make, at any size (edges that end inside a block or an MCU) and quality.
TEST(Render, GreyRowsMakeTheFileThatTheirRgbRowsMake) {
  struct Case {
    int width, height, quality;
  };
  const Case cases[] = {{512, 512, 95}, {37, 23, 95}, {1, 1, 95},
                        {17, 16, 95},   {16, 17, 50}, {100, 3, 100}};
  std::mt19937 random(3);
  for (const Case& k : cases) {
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(k.width) * k.height);
    // Every third pixel is noise and the rest climb by 7 a row, wrapping at 256, so that blocks
    // hold both sharp and flat content.
    for (std::size_t i = 0; i < grey.size(); ++i)
      grey[i] = static_cast<std::uint8_t>(i % 3 == 0 ? random() : i / k.width * 7);
    jpeg::RowWriter rgb, direct;
    ASSERT_TRUE(rgb.Start(k.width, k.height, 3, k.quality));
    ASSERT_TRUE(direct.StartGreyAsRgb(k.width, k.height, k.quality));
    std::vector<std::uint8_t> triple(static_cast<std::size_t>(k.width) * 3);
    for (int y = 0; y < k.height; ++y) {
      const std::span<const std::uint8_t> row(grey.data() + static_cast<std::size_t>(y) * k.width,
                                              k.width);
      for (int x = 0; x < k.width; ++x)
        triple[3 * x] = triple[3 * x + 1] = triple[3 * x + 2] = row[x];
      ASSERT_TRUE(rgb.WriteRow(triple));
      ASSERT_TRUE(direct.WriteRow(row));
    }
    EXPECT_FALSE(direct.WriteRow(std::span(grey).first(k.width)));  // no row past the last
    std::vector<std::uint8_t> a, b;
    ASSERT_TRUE(rgb.Finish(a));
    ASSERT_TRUE(direct.Finish(b));
    EXPECT_EQ(a, b) << k.width << " x " << k.height << " at " << k.quality;
  }
  // Only 17 of the 20 announced rows are written. Finish must fail then, not deliver a file whose
  // header promises more rows than it has.
  jpeg::RowWriter short_of_rows;
  ASSERT_TRUE(short_of_rows.StartGreyAsRgb(8, 20, 95));
  std::vector<std::uint8_t> row(8, 1), out;
  for (int y = 0; y < 17; ++y) ASSERT_TRUE(short_of_rows.WriteRow(row));
  EXPECT_FALSE(short_of_rows.Finish(out));
}

TEST(Render, LayoutsGammaAndRefusals) {
  Picture picture;
  // In layout 1 a width of 102 is cut to 100, and the width of 3 used below is cut to 0, which has
  // to be refused.
  auto narrow = MakeImage(Shape{.rows = 3, .columns = 102});
  ASSERT_EQ(RenderFrame(narrow, 0, picture, 1, 0, 0, 0, 1.0f), 1);
  EXPECT_EQ(picture.width, 100);
  EXPECT_EQ(picture.pixels.size(), 100u * 3 * 3);
  auto tiny = MakeImage(Shape{.rows = 3, .columns = 3});
  EXPECT_EQ(RenderFrame(tiny, 0, picture, 1, 0, 0, 0, 1.0f), 0);  // no width left in layout 1

  std::vector<std::uint8_t> grey(16, 128);
  auto mid = MakeImage(Shape{.rows = 4, .columns = 4}, grey);
  // Gamma 2 on 128 gives 255 * (128 / 255)^2 = 64.25, hence the 64.
  ASSERT_EQ(RenderFrame(mid, 0, picture, 2, 0, 0, 0, 2.0f), 1);
  EXPECT_EQ(picture.pixels[0], 64);
  // Grey or RGB as the frame is: one byte a pixel for grey samples, three for colour ones.
  auto again = MakeImage(Shape{.rows = 4, .columns = 4}, grey);
  ASSERT_EQ(RenderFrame(again, 0, picture, kGreyOrRgb, 0, 0, 0, 2.0f), 1);
  EXPECT_EQ(picture.channels, 1);
  EXPECT_EQ(picture.pixels, std::vector<std::uint8_t>(16, 64));
  auto colour = MakeImage(Shape{.rows = 4, .columns = 4, .samples = 3});
  ASSERT_EQ(RenderFrame(colour, 0, picture, kGreyOrRgb, 0, 0, 0, 1.0f), 1);
  EXPECT_EQ(picture.channels, 3);
  EXPECT_EQ(picture.pixels.size(), 48u);

  auto packed = MakeImage(Shape{.rows = 4, .columns = 4, .bits_allocated = 16, .bits_stored = 12});
  // Set after the image is built, since MakePixels works in whole bytes. Samples that are not
  // allocated in whole bytes are refused.
  packed->SetUS(tag::BitsAllocated, 12);
  EXPECT_EQ(RenderFrame(packed, 0, picture, 0, 0, 0, 0, 1.0f), 0);

  auto three = Words(4, 4, 1000, 3);
  // Frames count from 0, so this object has frames 0 to 2. The next call uses the same object and
  // still needs all three.
  EXPECT_EQ(RenderFrame(three, 0, picture, 0, 0, 0, 5, 1.0f), 0);  // no frame 5
  ASSERT_EQ(RenderFrame(three, 0, picture, 0, 1000, 2000, 2, 1.0f), 1);
  // Rendering one frame leaves the object holding just that frame, so a caller that needs the
  // others must keep its own copy.
  EXPECT_EQ(three->GetString(tag::NumberOfFrames), "1 ");
  const auto* held = static_cast<const std::uint8_t*>(three->GetVR(tag::PixelData)->Data);
  EXPECT_EQ(held[0] | held[1] << 8, 1200);  // the third frame
}

TEST(Render, PillowReadsOurBmpGifAndJpeg) {
  Shape s{.rows = 512, .columns = 512, .noise = false};
  std::vector<std::uint8_t> p(512 * 512);
  // A ramp of half the column number. At half size, picture column 100 comes from column 200 and
  // shows 100; at full size, column 300 shows 150. The script below expects these values.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>((i % 512) / 2);
  const auto bmp = TempPath("a.bmp"), gif = TempPath("a.gif"), jpg = TempPath("a.jpg");
  const auto anim = TempPath("b.gif"), mosaic = TempPath("m.jpg");
  auto a = MakeImage(s, p);
  ASSERT_EQ(WriteBMP(a, bmp, 256, false, 0, 0, 0, 1.0f), 1);
  // 54 bytes of BMP headers plus 256 * 256 * 3 bytes of pixels.
  EXPECT_EQ(std::filesystem::file_size(bmp), 196662u);
  auto b = MakeImage(s, p);
  ASSERT_EQ(WriteAnimatedGIF(b, gif, 256, false, 0, 0, 0), 1);
  auto c = MakeImage(s, p);
  ASSERT_EQ(WriteJPEG(c, jpg, 0, false, 0, 0, 0, 95, 1.0f), 1);
  // Twelve frames at 10 per second: twelve images with a delay of 10 hundredths.
  Shape twelve{.rows = 16, .columns = 16, .frames = 12, .noise = false};
  std::vector<std::uint8_t> frames(16 * 16 * 12);
  // i / 256 is the frame number, as a frame has 16 x 16 pixels. Each frame is one flat grey, so
  // frame 5 must read 100 when the script seeks to it.
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i] = static_cast<std::uint8_t>(i / 256 * 20);
  auto d = MakeImage(twelve, frames);
  ASSERT_EQ(WriteAnimatedGIF(d, anim, 0, false, 0, 0, 10010), 1);
  // Five pictures of 30 x 20, two to a row, make three rows and thus 60 x 60. The sixth cell stays
  // empty, and the script expects it to be black at (45, 50).
  std::vector<std::unique_ptr<DICOMDataObject>> five;
  for (int k = 0; k < 5; ++k) {
    five.push_back(
        MakeImage(Shape{.rows = 20, .columns = 30}, std::vector<std::uint8_t>(600, 200)));
  }
  ASSERT_EQ(WriteJPEGOrMPEG(five, mosaic, 0, false, 0, 0, 0, 95, 2, 1.0f), 1);

  // Any failed assert ends the script before it prints "ok". Pillow gives the delay in
  // milliseconds, so 10 hundredths of a second read as 100. JPEG values get a tolerance of 3,
  // while the BMP and GIF values must be exact.
  const std::string script = R"(
import sys
from PIL import Image
bmp, gif, jpg, anim, mosaic = sys.argv[1:]
im = Image.open(bmp); assert im.size == (256, 256), im.size
assert im.getpixel((100, 10)) == (100, 100, 100), im.getpixel((100, 10))
im = Image.open(gif); assert im.size == (256, 256); assert im.convert('L').getpixel((100, 200)) == 100
assert im.info.get('loop') == 65535, im.info
im = Image.open(jpg); assert im.size == (512, 512)
v = im.convert('L').getpixel((300, 40)); assert abs(v - 150) <= 3, v
im = Image.open(anim); assert im.n_frames == 12, im.n_frames
assert im.info['duration'] == 100, im.info
im.seek(5); assert im.convert('L').getpixel((3, 3)) == 100
im = Image.open(mosaic); assert im.size == (60, 60), im.size
assert abs(im.convert('L').getpixel((10, 10)) - 200) <= 3
assert im.convert('L').getpixel((45, 50)) <= 3
print('ok')
)";
  EXPECT_TRUE(PillowAgrees(script, {bmp, gif, jpg, anim, mosaic}));
  for (const auto& f : {bmp, gif, jpg, anim, mosaic}) std::filesystem::remove(f);
}

TEST(Render, WritersFailWhenTheFileCannotBeWritten) {
  auto a = MakeImage(Shape{.rows = 8, .columns = 8});
  EXPECT_EQ(WriteBMP(a, "/nonexistent/folder/x.bmp", 0, false, 0, 0, 0, 1.0f), 0);
  EXPECT_EQ(WriteAnimatedGIF(a, "/nonexistent/folder/x.gif", 0, false, 0, 0, 0), 0);
  EXPECT_EQ(WriteJPEG(a, "/nonexistent/folder/x.jpg", 0, false, 0, 0, 0, 95, 1.0f), 0);
  // On Linux this device opens normally but fails each write as if the disk were full. It covers
  // write errors, where the paths above cover only a failing open.
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(WriteBMP(a, "/dev/full", 0, false, 0, 0, 0, 1.0f), 0);
  }
}

TEST(Render, MovieThroughTheExternalPrograms) {
  Shape s{.rows = 64, .columns = 64, .frames = 40, .noise = false};
  const auto pixels = testing::MakePixels(s);
  const auto movie = TempPath("movie.m1v");
  const std::filesystem::path folder = tarvo::TempFolder();  // where the frame files go
  // Counts frame files only (a temporary name followed by a five-digit frame number):
  // other tests running at the same time keep files of their own in the folder.
  const auto count_files = [&] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const auto dot = name.rfind(".dcm");
      // ".dcm" and five digits make 9 characters, so "abc.dcm00012" counts: the dot is at 3 and
      // the length is 12.
      if (dot != std::string::npos && name.size() == dot + 9) ++n;
    }
    return n;
  };
  auto object = MakeImage(s, pixels);
  // The count must start at zero, or the same check after the movie would say nothing about
  // clean-up.
  EXPECT_EQ(count_files(), 0);
  ASSERT_EQ(WriteJPEG(object, movie, 0, false, 0, 0, 10025, 95, 1.0f), 1);
  ASSERT_TRUE(std::filesystem::exists(movie));
  std::ifstream in(movie, std::ios::binary);
  // Zeroed first, so a file shorter than four bytes fails the check below instead of comparing
  // stray memory.
  unsigned char start[4] = {};
  in.read(reinterpret_cast<char*>(start), 4);
  EXPECT_EQ(start[3], 0xB3);  // an MPEG sequence header
  std::filesystem::remove(movie);
  EXPECT_EQ(count_files(), 0);  // no frame files left behind
  // A name with a command separator makes no movie and starts nothing.
  auto again = MakeImage(s, pixels);
  // If this name reached a shell, the part after the semicolon would run as a command of its own
  // and create the second file, whose absence is checked below.
  const std::string bad = TempPath("x.m1v; touch ").string() + TempPath("pwned").string();
  EXPECT_EQ(WriteJPEG(again, bad, 0, false, 0, 0, 10025, 95, 1.0f), 0);
  EXPECT_FALSE(std::filesystem::exists(TempPath("pwned")));
  // A single-frame object asked for a movie gets one picture.
  auto single = MakeImage(Shape{.rows = 16, .columns = 16});
  const auto picture = TempPath("single.jpg");
  ASSERT_EQ(WriteJPEG(single, picture, 0, false, 0, 0, 10025, 95, 1.0f), 1);
  std::ifstream jpg(picture, std::ios::binary);
  unsigned char soi[2] = {};
  jpg.read(reinterpret_cast<char*>(soi), 2);
  // FF D8 opens every JPEG file, so these two bytes show that a still picture was written and not
  // a movie.
  EXPECT_EQ(soi[0], 0xFF);
  EXPECT_EQ(soi[1], 0xD8);
  std::filesystem::remove(picture);
}

TEST(Render, GifCodesAOnePixelPicture) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> map(256);
  for (int i = 0; i < 256; ++i) map[i] = static_cast<std::uint8_t>(i);
  const std::uint8_t pixel[] = {7};
  // Codes are packed from the lowest bit up: 256 + (7 << 9) + (257 << 18) = 0x04040F00, stored low
  // byte first as 00 0F 04 04. The leading 4 is the length of the sub-block.
  GIFEncodeLZW(9, out, pixel, map);
  // Clear (256), 7, end (257) in 9 bits each: 27 bits, 4 bytes, one sub-block.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{4, 0x00, 0x0F, 0x04, 0x04}));
}

}  // namespace
}  // namespace tarvo::codec
