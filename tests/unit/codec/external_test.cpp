// Agreement with independent codecs: DCMTK's programs decode what we write, we decode what they
// and the sample files of pydicom hold. Lossless is exact, lossy within a stated error.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "codec/decompress.h"
#include "codec/j2k.h"
#include "codec/recompress.h"
#include "dicom_file.h"
#include "platform/process.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

namespace fs = std::filesystem;
using testing::Describe;
using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;

// Where Debian's pydicom package puts its samples. The sample test is skipped when the folder is
// absent.
const fs::path kSamples = "/usr/lib/python3/dist-packages/pydicom/data/test_files";

// A folder of this run's files, removed when the tests end.
struct Folder {
  // The process id in the name keeps two runs at the same time out of each other's files.
  Folder()
      : path(fs::temp_directory_path() /
             ("tarvo_codec_external_" + std::to_string(platform::CurrentProcessId()))) {
    fs::create_directories(path);
  }
  // The error_code overload reports a failed removal instead of throwing, which would end the
  // program from a destructor.
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

// The folder is made on the first call and removed at program exit, when the static is destroyed.
// Names are shared by the cases of a test, so a later case overwrites the files of an earlier one.
fs::path Temp(const std::string& name) {
  static const Folder folder;
  return folder.path / name;
}

// True only for exit status 0. The tool has 60 seconds, and its output goes to tools.log in the
// temporary folder.
bool RunTool(std::vector<std::string> argv) {
  platform::ProcessOptions options;
  options.output_file = Temp("tools.log");
  return platform::RunProcess(argv, std::chrono::seconds(60), options) == 0;
}

// Takes the object over and returns its decoded pixels. A null object or a refused decode gives an
// empty vector, which callers must tell from a real result: two empty vectors have difference 0.
std::vector<std::uint8_t> Plain(std::unique_ptr<DICOMDataObject> object) {
  int changed = 0;
  if (!object || !DecompressImage(object, changed) || !object) return {};
  return PixelsOf(*object);
}

// Largest absolute difference between samples of 1 or 2 bytes. Two-byte samples are read low byte
// first and unsigned, so 0x34 0x12 counts as 0x1234.
int MaxDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                  int bytes) {
  // 1048576 is more than two 16-bit samples can differ by and above each tolerance used here, so a
  // wrong length fails the comparison.
  if (a.size() != b.size()) return 1 << 20;
  int most = 0;
  for (std::size_t i = 0; i + bytes <= a.size(); i += bytes) {
    const int x = bytes == 1 ? a[i] : a[i] | a[i + 1] << 8;
    const int y = bytes == 1 ? b[i] : b[i] | b[i + 1] << 8;
    most = std::max(most, std::abs(x - y));
  }
  return most;
}

// The first shape has 17 x 23 = 391 pixels, an odd number. The others bring in 12 and 16 stored
// bits, colour and several frames. Shapes with noise = false are smooth enough for the lossy
// cases.
const Shape kShapes[] = {
    Shape{.rows = 17, .columns = 23},
    Shape{.rows = 32, .columns = 32, .bits_allocated = 16, .bits_stored = 12, .noise = false},
    Shape{.rows = 21, .columns = 9, .bits_allocated = 16, .bits_stored = 16},
    Shape{.rows = 16, .columns = 16, .samples = 3, .noise = false},
    Shape{.rows = 8, .columns = 8, .frames = 3},
};

TEST(External, DcmtkDecodesWhatWeWrite) {
  struct Case {
    const char* mode;
    const char* program;
    int error;  // largest difference allowed
    bool lossless_only = false;
  };
  // An error of 0 marks a lossless mode, which runs on every shape. The lossy modes j4 and j5 may
  // be off by 6 on the 8-bit scale.
  const Case cases[] = {{"j1", "dcmdjpeg", 0},
                        {"j2", "dcmdjpeg", 0},
                        {"js", "dcmdjpls", 0},
                        {"j4", "dcmdjpeg", 6},
                        {"j5", "dcmdjpeg", 6}};
  for (const Case& c : cases) {
    for (const Shape& s : kShapes) {
      const bool lossy = c.error > 0;
      // Lossy DCT JPEG holds at most 12 bits per sample, so the 16-bit shape is left out as well
      // as the noisy ones.
      if (lossy && (s.noise || s.bits_stored > 12)) continue;  // lossy cases on smooth images
      SCOPED_TRACE(std::string(c.mode) + " " + Describe(s));
      const auto pixels = MakePixels(s);
      auto object = MakeImage(s, pixels);
      ASSERT_EQ(recompress(object, c.mode, "", false, nullptr), 1);
      ASSERT_TRUE(testing::WriteFile(Temp("ours.dcm"), *object));
      ASSERT_TRUE(RunTool({c.program, Temp("ours.dcm"), Temp("theirs.dcm")}));
      auto back = testing::ReadFile(Temp("theirs.dcm"));
      ASSERT_TRUE(back);
      const auto decoded = PixelsOf(*back);
      const int bytes = s.bits_allocated / 8;
      // The tolerance grows with the sample range: 6 of 256 levels becomes 6 * 16 = 96 of 4096 for
      // 12-bit samples. Lossless modes must match exactly.
      EXPECT_LE(MaxDifference(decoded, pixels, bytes),
                lossy ? c.error * (s.bits_stored > 8 ? 16 : 1) : 0);
    }
  }
}

TEST(External, OpenJpegDecodesOurJpeg2000) {
  for (const Shape& s : {Shape{.rows = 19, .columns = 13, .bits_allocated = 16, .bits_stored = 12},
                         Shape{.rows = 8, .columns = 40}}) {
    SCOPED_TRACE(Describe(s));
    const auto pixels = MakePixels(s);
    auto object = MakeImage(s, pixels);
    ASSERT_EQ(recompress(object, "jk", "", false, nullptr), 1);
    const VR* pixel = object->GetVR(tag::PixelData);
    // Item 0 of encapsulated pixel data is the offset table and item 1 the first fragment, so at
    // least two items are needed before Get(1).
    ASSERT_TRUE(pixel && pixel->SQObjectArray && pixel->SQObjectArray->Count >= 2);
    const VR* fragment = pixel->SQObjectArray->Get(1)->GetVR(0xFFFE, 0xE000);
    {
      // The block closes the stream, which flushes the file before opj_decompress opens it.
      std::ofstream out(Temp("ours.j2k"), std::ios::binary);
      out.write(static_cast<const char*>(fragment->Data), fragment->Length);
    }
    // A result left by the first shape must not stand in for the second if the tool writes
    // nothing.
    fs::remove(Temp("theirs.pgm"));
    ASSERT_TRUE(RunTool({"opj_decompress", "-i", Temp("ours.j2k"), "-o", Temp("theirs.pgm")}));
    std::ifstream in(Temp("theirs.pgm"), std::ios::binary);
    std::string magic;
    int w, h, max;
    in >> magic >> std::ws;
    while (in.peek() == '#') in.ignore(1 << 12, '\n');
    in >> w >> h >> max;
    // One whitespace byte separates the maximum from the raster, and the extraction leaves it
    // unread. Without this get every sample would be shifted by a byte.
    in.get();
    ASSERT_EQ(w, s.columns);
    ASSERT_EQ(h, s.rows);
    // PGM stores two bytes per sample once the maximum exceeds 255, as with 4095 for 12 bits.
    const int bytes = max > 255 ? 2 : 1;
    std::vector<std::uint8_t> raw(static_cast<std::size_t>(w) * h * bytes);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    if (bytes == 2) {
      for (std::size_t i = 0; i < raw.size(); i += 2)
        std::swap(raw[i], raw[i + 1]);  // PGM is big endian
    }
    // Only as many bytes as the raster holds are compared, 19 * 13 * 2 = 494 for the first shape,
    // so padding behind the image does not count.
    std::vector<std::uint8_t> expected(pixels.begin(),
                                       pixels.begin() + static_cast<std::ptrdiff_t>(raw.size()));
    EXPECT_EQ(raw, expected);
  }
}

// Tiled streams from another encoder pass the tile count check that guards the library: every
// tile has its tile-part, however small the tiles.
TEST(External, WeDecodeTiledJpeg2000) {
  const Shape s{.rows = 40, .columns = 36};
  const auto pixels = MakePixels(s);
  {
    std::ofstream out(Temp("tiled.pgm"), std::ios::binary);
    out << "P5\n" << s.columns << " " << s.rows << "\n255\n";
    out.write(reinterpret_cast<const char*>(pixels.data()), s.rows * s.columns);
  }
  // Tiles are given as width,height. On 36 columns by 40 rows, 8,8 gives 5 x 5 = 25 tiles with a
  // narrow last column, 4,4 gives 9 x 10 = 90, and 36,5 gives 8 full-width strips.
  for (const char* tiles : {"8,8", "4,4", "36,5"}) {
    SCOPED_TRACE(tiles);
    fs::remove(Temp("tiled.j2k"));
    // -n 2 asks for two resolutions, a single wavelet split, which suits tiles as small as 4 x 4.
    ASSERT_TRUE(RunTool({"opj_compress", "-i", Temp("tiled.pgm"), "-o", Temp("tiled.j2k"), "-t",
                         tiles, "-n", "2"}));
    std::ifstream in(Temp("tiled.j2k"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    CodecMessages messages;
    j2k::DecodedFrame frame;
    // Columns come before rows here, the reverse of Shape. The bare codestream has no DICOM
    // attributes around it, so the expected frame is passed in.
    const j2k::FrameSpec expect{s.columns, s.rows, 1, 8, false};
    ASSERT_TRUE(j2k::Decode(stream, frame, messages, &expect))
        << (messages.lines.empty() ? "" : messages.lines[0]);
    EXPECT_EQ(frame.samples,
              std::vector<std::uint8_t>(pixels.begin(), pixels.begin() + s.rows * s.columns));
  }
}

TEST(External, WeDecodeWhatDcmtkWrites) {
  struct Case {
    std::vector<std::string> argv;
    int error;
  };
  // The last case sets a maximum deviation of 2 for near-lossless JPEG-LS, so its tolerance is the
  // encoder's own bound. The baseline JPEG case, +eb, has no such bound and gets 6.
  const Case cases[] = {{{"dcmcjpeg", "+e1"}, 0}, {{"dcmcjpeg", "+el"}, 0},
                        {{"dcmcjpls"}, 0},        {{"dcmcrle"}, 0},
                        {{"dcmcjpeg", "+eb"}, 6}, {{"dcmcjpls", "+en", "+md", "2"}, 2}};
  for (const Case& c : cases) {
    for (const Shape& s : kShapes) {
      const bool lossy = c.error > 0;
      // Baseline JPEG takes 8-bit samples, so deeper shapes are left out of the lossy cases.
      if (lossy && (s.noise || s.bits_stored > 8)) continue;
      SCOPED_TRACE(c.argv.back() + " " + Describe(s));
      const auto pixels = MakePixels(s);
      auto object = MakeImage(s, pixels);
      ASSERT_TRUE(testing::WriteFile(Temp("plain.dcm"), *object));
      // The file names go on a copy, input first and output last, because the same case runs again
      // for the next shape.
      std::vector<std::string> argv = c.argv;
      argv.push_back(Temp("plain.dcm"));
      argv.push_back(Temp("theirs.dcm"));
      ASSERT_TRUE(RunTool(argv));
      auto theirs = testing::ReadFile(Temp("theirs.dcm"));
      ASSERT_TRUE(theirs);
      // Had the tool passed the image on uncompressed, the comparison would succeed without
      // testing a decoder.
      ASSERT_TRUE(theirs->GetVR(tag::PixelData)->IsSequence());
      const auto decoded = Plain(std::move(theirs));
      EXPECT_LE(MaxDifference(decoded, pixels, s.bits_allocated / 8), c.error);
    }
  }
}

// Samples with a plain counterpart are compared with it, the others with the output of DCMTK's
// decoder.
TEST(External, WeDecodeThePydicomSamples) {
  if (!fs::exists(kSamples)) GTEST_SKIP() << "no pydicom sample files";
  struct Case {
    const char* compressed;
    const char* reference;  // a plain file, or empty: what DCMTK's decoder makes of it
    int error;
  };
  const Case cases[] = {
      {"MR_small_RLE.dcm", "MR_small.dcm", 0},
      {"MR_small_jpeg_ls_lossless.dcm", "MR_small.dcm", 0},
      {"MR_small_jp2klossless.dcm", "MR_small.dcm", 0},
      {"rtdose_rle.dcm", "rtdose.dcm", 0},
      {"SC_rgb_rle.dcm", "", 0},
      {"SC_rgb_rle_2frame.dcm", "", 0},
      {"SC_rgb_rle_16bit.dcm", "", 0},
      {"SC_rgb_rle_16bit_2frame.dcm", "", 0},
      {"SC_rgb_small_odd_jpeg.dcm", "", 4},
      {"SC_rgb_jpeg_dcmtk.dcm", "", 4},
      {"JPEG-lossy.dcm", "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compressed);
    const fs::path file = kSamples / c.compressed;
    // A sample that the installed package lacks is passed over, not counted as a failure.
    if (!fs::exists(file)) continue;
    auto object = testing::ReadFile(file);
    ASSERT_TRUE(object);
    // Read before the object is moved into Plain. The lower bound of 1 covers images of fewer than
    // 8 bits, where the division gives 0.
    const int bytes = std::max(1, object->GetUINT16(tag::BitsAllocated) / 8);
    const auto decoded = Plain(std::move(object));
    // Without this check, an empty result compared with an empty reference would count as equal.
    ASSERT_FALSE(decoded.empty());
    std::unique_ptr<DICOMDataObject> reference;
    if (*c.reference) {
      reference = testing::ReadFile(kSamples / c.reference);
    } else {
      // The file name picks the decoder: SC_rgb_rle.dcm goes to dcmdrle and JPEG-lossy.dcm to
      // dcmdjpeg. The search is case sensitive, so an upper-case RLE would not match; the one such
      // sample has a plain reference.
      const std::string tool =
          std::string(c.compressed).find("rle") != std::string::npos ? "dcmdrle" : "dcmdjpeg";
      ASSERT_TRUE(RunTool({tool, file.string(), Temp("reference.dcm")}));
      reference = testing::ReadFile(Temp("reference.dcm"));
    }
    ASSERT_TRUE(reference);
    const auto expected = PixelsOf(*reference);
    // MaxDifference handles at most 2 bytes. Samples of 32 bits are compared as two halves, which
    // is just as strict when the allowed error is 0.
    EXPECT_LE(MaxDifference(decoded, expected, std::min(bytes, 2)), c.error);
  }
}

}  // namespace
}  // namespace tarvo::codec
