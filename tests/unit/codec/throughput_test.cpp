// Throughput of every mode on a CT-like 512 x 512 x 16-bit series and an 8-bit colour image.
// Disabled by default; run with --gtest_also_run_disabled_tests to print MB/s.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "codec/recompress.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::Shape;

// Builds the same bytes on each call, since the noise starts from a fixed seed. Inside a circle of
// 0.45 times the rows the value is 1000 plus two waves of at most 70 together, outside it is 24,
// and both get 0 to 15 of noise. The largest value is thus 1085, which fits the 12 stored bits
// declared for the series.
std::vector<std::uint8_t> CtLike(int rows, int columns, int frames) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(rows) * columns * frames * 2);
  std::uint32_t noise = 1;
  for (int f = 0; f < frames; ++f) {
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < columns; ++c) {
        // Unsigned arithmetic wraps by definition, so this generator may overflow freely. Its low
        // bits repeat after short cycles, which is why the noise is taken from bit 16 upwards.
        noise = noise * 1103515245 + 12345;
        const double d = std::hypot(r - rows / 2.0, c - columns / 2.0);
        int v = d < rows * 0.45
                    ? 1000 + static_cast<int>(40 * std::sin(r * 0.05 + f) + 30 * std::cos(c * 0.07))
                    : 24;
        v += static_cast<int>((noise >> 16) % 16);
        // The widening to size_t comes before the multiplications, so that a large series cannot
        // overflow int. The final factor 2 turns a pixel index into a byte index.
        const std::size_t i = (static_cast<std::size_t>(f) * rows * columns +
                               static_cast<std::size_t>(r) * columns + c) *
                              2;
        p[i] = static_cast<std::uint8_t>(v & 0xFF);
        p[i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  return p;
}

// Only the return value 1 is asserted; the speeds are printed and have no limit. A mode that fails
// ends the whole test, so the modes after it print nothing.
TEST(Throughput, DISABLED_PerMode) {
  const Shape ct{.rows = 512, .columns = 512, .bits_allocated = 16, .bits_stored = 12, .frames = 8};
  const auto pixels = CtLike(512, 512, 8);
  // 512 x 512 x 8 frames x 2 bytes is 4194304 bytes, about 4.19 MB. Both speeds refer to this
  // uncompressed size, which keeps the modes comparable.
  const double megabytes = pixels.size() / 1e6;
  for (const char* mode :
       {"j1", "j2", "j4", "j5", "js", "j7", "jk", "jl", "n1", "n2", "n3", "n4", "nj"}) {
    // Each mode starts from a new uncompressed object, built before the clock starts.
    auto object = MakeImage(ct, pixels);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(recompress(object, mode, "", false, nullptr), 1);
    const auto t1 = std::chrono::steady_clock::now();
    // The compressed size has to be taken here, before the object is decompressed again.
    // Encapsulated pixel data is a sequence, so the lengths of its items (FFFE,E000) are added up.
    std::size_t stored = 0;
    if (const VR* p = object->GetVR(tag::PixelData); p && p->SQObjectArray) {
      for (std::uint32_t i = 0; i < p->SQObjectArray->Count; ++i) {
        if (const VR* f = p->SQObjectArray->Get(i)->GetVR(0xFFFE, 0xE000)) stored += f->Length;
      }
    } else if (const VR* s = object->GetVR(tag::PixelDataPrivate)) {
      // Without such a sequence the compressed data is looked for as one value in the private
      // element.
      stored = s->Length;
    }
    ASSERT_EQ(recompress(object, "un", "", false, nullptr), 1);
    const auto t2 = std::chrono::steady_clock::now();
    const double c = std::chrono::duration<double>(t1 - t0).count();
    const double d = std::chrono::duration<double>(t2 - t1).count();
    std::printf("%-3s 16-bit CT  compress %7.1f MB/s  decompress %7.1f MB/s  ratio %5.2f\n", mode,
                megabytes / c, megabytes / d, static_cast<double>(pixels.size()) / stored);
  }
  const Shape colour{.rows = 1024, .columns = 1024, .samples = 3, .noise = false};
  const auto rgb = testing::MakePixels(colour);
  for (const char* mode : {"j1", "j4", "js", "jk", "jl"}) {
    auto object = MakeImage(colour, rgb);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(recompress(object, mode, "", false, nullptr), 1);
    const auto t1 = std::chrono::steady_clock::now();
    ASSERT_EQ(recompress(object, "un", "", false, nullptr), 1);
    const auto t2 = std::chrono::steady_clock::now();
    std::printf("%-3s 8-bit RGB  compress %7.1f MB/s  decompress %7.1f MB/s\n", mode,
                rgb.size() / 1e6 / std::chrono::duration<double>(t1 - t0).count(),
                rgb.size() / 1e6 / std::chrono::duration<double>(t2 - t1).count());
  }
}

}  // namespace
}  // namespace tarvo::codec
