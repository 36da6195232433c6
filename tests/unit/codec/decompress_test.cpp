// Stored forms made plain: RLE, palettes, planes, YBR_FULL, the private stream, and damaged
// data that must leave the object as it was.
#include "codec/decompress.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "codec/image_info.h"
#include "codec/j2k.h"
#include "codec/jpegls.h"
#include "codec/object_codecs.h"
#include "codec/private_compression.h"
#include "codec/recompress.h"
#include "codec/rle.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "test_image.h"

namespace tarvo::codec {
namespace {

using testing::MakeImage;
using testing::MakePixels;
using testing::PixelsOf;
using testing::Shape;

using Bytes = std::vector<std::uint8_t>;

// Builds small images in memory, puts them into a compressed or otherwise encoded form, and checks
// what DecompressImage and DecodePalette make of them. A test gets its object from MakeImage,
// RleImage or PaletteImage, often damages the stream or changes an attribute afterwards, then
// makes the call. Success is judged by the pixel bytes and the attributes that describe them;
// failure by a result of 0 with the stored form still in place. Where the reason for a refusal
// matters, a ConsoleLog must be alive before the decode, because it catches only what is logged
// during its lifetime.
std::string Text(const DICOMDataObject& o, Tag t) {
  // DICOM pads values to an even length with a NUL or a space, so both are stripped here and the
  // tests can compare against plain literals.
  std::string s = o.GetString(t);
  while (!s.empty() && (s.back() == '\0' || s.back() == ' ')) s.pop_back();
  return s;
}

// An object whose pixel data is RLE, one fragment per frame, without a transfer syntax.
std::unique_ptr<DICOMDataObject> RleImage(const Shape& s, const Bytes& pixels) {
  // The object starts with plain pixels and its pixel element is then refilled with RLE fragments.
  // Without a transfer syntax, the decoder has only the stream itself to recognise RLE by.
  auto object = MakeImage(s, pixels);
  object->DeleteVR(tag::TransferSyntaxUID);
  VR* pixel = object->GetVR(tag::PixelData);
  const RleFrameShape shape{static_cast<std::size_t>(s.rows) * s.columns, s.samples,
                            s.bits_allocated / 8};
  // Bytes of one frame over all samples: 4 x 5 pixels, 3 samples and 1 byte give 60, so frame 1
  // starts at byte 60. The caller's pixels must hold this many bytes for each of s.frames frames,
  // since the spans below are cut without a check.
  const std::size_t frame = shape.pixels * s.samples * shape.sample_bytes;
  std::vector<std::vector<std::uint8_t>> fragments;
  for (int f = 0; f < s.frames; ++f) {
    fragments.push_back(EncodeRLEFrame({pixels.data() + f * frame, frame}, shape));
  }
  PutFragments(*pixel, std::move(fragments), false);
  return object;
}

TEST(DecompressImage, NothingToDo) {
  auto object = std::make_unique<DICOMDataObject>();
  object->SetStringVR(tag::PhotometricInterpretation, "MONOCHROME2", vrtype::CS);
  // Starts at a value the call would not produce by itself, so the check for 0 proves that the
  // call writes it even when there is nothing to do.
  int changed = 7;
  EXPECT_EQ(DecompressImage(object, changed), 1);
  EXPECT_EQ(changed, 0);
}

TEST(DecompressImage, RleByItsHeaderAlone) {
  // The shapes cover one and two bytes per sample, one and three samples, and more than one frame.
  // The last one also claims planar order with 12 of 16 bits stored.
  for (const Shape& s : {Shape{.rows = 5, .columns = 7},
                         Shape{.rows = 6, .columns = 6, .bits_allocated = 16, .bits_stored = 16},
                         Shape{.rows = 4, .columns = 5, .samples = 3, .frames = 2},
                         Shape{.rows = 3,
                         .columns = 3,
                         .samples = 3,
                         .bits_allocated = 16,
                         .bits_stored = 12,
                         .planar = true}}) {
    const Bytes pixels = MakePixels(s);
    auto object = RleImage(s, pixels);
    int changed = 0;
    ASSERT_EQ(DecompressImage(object, changed), 1);
    EXPECT_EQ(changed, 1);
    // The object had no transfer syntax before the call, so this value (explicit VR little endian)
    // must have been set by the decode.
    EXPECT_EQ(Text(*object, tag::TransferSyntaxUID), "1.2.840.10008.1.2.1");
    // RLE holds planes per segment; what comes out is interleaved whatever the attribute said.
    Bytes expected = pixels;
    EXPECT_EQ(PixelsOf(*object), expected);
    if (s.samples == 3) {
      EXPECT_EQ(object->GetUINT16(tag::PlanarConfiguration), 0);
    }
  }
}

// The transfer syntax names RLE here, unlike in the test above, so the damaged header is met on
// the path where the format is already declared.
TEST(DecompressImage, DamagedRleLeavesTheObjectAsItWas) {
  const Shape s{.rows = 4, .columns = 4};
  auto object = RleImage(s, MakePixels(s));
  object->SetStringVR(tag::TransferSyntaxUID, "1.2.840.10008.1.2.5", vrtype::UI, false);
  // Item 0 of encapsulated pixel data is the offset table, so the first frame's fragment is item
  // 1.
  VR* fragment = object->GetVR(tag::PixelData)->SQObjectArray->Get(1)->GetVR(0xFFFE, 0xE000);
  // An RLE frame starts with its segment count as a little-endian 32-bit number. One 8-bit sample
  // needs 1 segment, and the format has room for at most 15 offsets, so 16 cannot be valid.
  static_cast<std::uint8_t*>(fragment->Data)[0] = 16;  // 16 segments
  int changed = 0;
  EXPECT_EQ(DecompressImage(object, changed), 0);
  EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
  EXPECT_EQ(changed, 0);
}

// The console log of one test, in a file of its own.
class ConsoleLog {
 public:
  // The process id keeps test processes that run side by side out of each other's files. Within
  // one process the path is the same each time, so two of these objects must not be alive
  // together.
  ConsoleLog()
      : path_(std::filesystem::temp_directory_path() /
              ("tarvo_codec_console_" + std::to_string(platform::CurrentProcessId()))) {
    tarvo::ConsoleSink.OnFile(path_.string());
  }
  // The sink is closed before the file is removed, since some platforms refuse to delete an open
  // file. Removing it also means that the next ConsoleLog finds no old lines under the same name.
  ~ConsoleLog() {
    tarvo::ConsoleSink.Close();
    std::filesystem::remove(path_);
  }
  // Reads the file while the sink is still attached, so it returns what has been written out up to
  // this call and can be called more than once.
  std::string Text() const {
    std::ifstream in(path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

TEST(DecompressImage, DamagedCodecStreamsLeaveTheObjectAsItWas) {
  // One log spans all three modes, which is why the expected lines are looked for together after
  // the loop.
  ConsoleLog log;
  const Shape s{.rows = 16, .columns = 16, .bits_allocated = 16, .bits_stored = 12};
  for (const char* mode : {"j1", "js", "jk"}) {
    SCOPED_TRACE(mode);
    auto object = MakeImage(s);
    ASSERT_EQ(recompress(object, mode, "", false, nullptr), 1);
    // The pointer leads into the object's own data, so shortening Length changes the stored stream
    // itself. The bytes past the new end stay allocated but no longer count.
    VR* fragment = object->GetVR(tag::PixelData)->SQObjectArray->Get(1)->GetVR(0xFFFE, 0xE000);
    fragment->Length /= 2;  // cut short
    // Taken after recompress, so it is the compressed syntax that has to survive the failed
    // decode.
    const std::string ts = Text(*object, tag::TransferSyntaxUID);
    int changed = 0;
    EXPECT_EQ(DecompressImage(object, changed), 0);
    EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
    EXPECT_EQ(Text(*object, tag::TransferSyntaxUID), ts);
    // A header that lies about the size: the stream is whole, the object says otherwise.
    auto liar = MakeImage(s);
    ASSERT_EQ(recompress(liar, mode, "", false, nullptr), 1);
    // The stream still codes 16 rows, while the object now asks for 32. A decoder that trusted
    // either side alone would leave half the image unfilled or describe it wrongly.
    liar->SetUS(tag::Rows, 32);
    EXPECT_EQ(DecompressImage(liar, changed), 0);
    EXPECT_TRUE(liar->GetVR(tag::PixelData)->IsSequence());
  }
  const std::string text = log.Text();
  EXPECT_NE(text.find("***[DecompressImage]: JPEG library decompression error"), std::string::npos)
      << text;
  EXPECT_NE(text.find("***[DecompressImage]: failed to decompress JpegLS"), std::string::npos);
  EXPECT_NE(text.find("***[DecompressImage]: failed to decompress JP2000"), std::string::npos);
  EXPECT_NE(text.find("does not fit the image"), std::string::npos);
}

// Headers that claim far more than their streams hold are refused before anything is sized by
// them: the object stays compressed and the log says why.
TEST(DecompressImage, HeadersClaimingMoreThanTheStreamHoldsAreRefusedFirst) {
  // Reaches the first fragment of encapsulated pixel data. Two of the cases below capture this
  // lambda by reference, so it has to outlive them.
  const auto fragment = [](DICOMDataObject& o) {
    return o.GetVR(tag::PixelData)->SQObjectArray->Get(1)->GetVR(0xFFFE, 0xE000);
  };
  // One row of the table: how to compress the image, how to falsify it afterwards, and the text
  // that the log must then contain.
  struct Case {
    const char* name;
    const char* mode;  // "" for RLE
    std::function<void(DICOMDataObject&)> lie;
    const char* line;
  };
  const std::vector<Case> cases = {
      // 1.6 GB of frames behind one fragment of 4 x 4 pixels.
      {"RLE frames", "",
       [](DICOMDataObject& o) { o.SetStringVR(tag::NumberOfFrames, "100000000", vrtype::IS); },
       "***[DecompressImage]: JPEG library decompression error"},
      // 3.2 GB of image where the frame header says 16 x 16.
      {"JPEG-LS rows and columns", "js",
       [](DICOMDataObject& o) {
         o.SetUS(tag::Rows, 40000);
         o.SetUS(tag::Columns, 40000);
       },
       "***[DecompressJPEGLS]: Uncompressed image size"},
      // A scan that runs into the end of the buffer: refused at once, not after seconds.
      {"JPEG-LS without its end marker", "js",
       [&](DICOMDataObject& o) {
         // Zero padding may follow the stream to make its length even. The loop drops it first, so
         // that the two bytes removed after it are the end marker FF D9 and not padding; the loop
         // stops there because D9 is not zero.
         VR* f = fragment(o);
         const auto* b = static_cast<const std::uint8_t*>(f->Data);
         while (f->Length > 0 && b[f->Length - 1] == 0) --f->Length;
         f->Length -= 2;
       },
       "no end-of-image marker"},
      // 50 frames claimed over the one fragment there is, in each stream format.
      {"JPEG frames", "j2",
       [](DICOMDataObject& o) { o.SetStringVR(tag::NumberOfFrames, "50", vrtype::IS); },
       "***[DecompressJPEGL]: Only found 1 of 50 frames."},
      {"JPEG-LS frames", "js",
       [](DICOMDataObject& o) { o.SetStringVR(tag::NumberOfFrames, "50", vrtype::IS); },
       "***[DecompressJPEGLS]: Only found 1 of 50 frames."},
      {"JPEG 2000 frames", "jk",
       [](DICOMDataObject& o) { o.SetStringVR(tag::NumberOfFrames, "50", vrtype::IS); },
       "***[OpenJP2 decompress]: Only found 1 of 50 frames."},
      // Tiles of one pixel: 256 of them, each needing a tile-part that the stream does not hold.
      {"JPEG 2000 tiles", "jk",
       [&](DICOMDataObject& o) {
         // In a JPEG 2000 code stream the tile width and height stand at bytes 24 and 28 of the
         // main header, as big-endian 32-bit numbers. Writing 0, 0, 0, 1 to both makes the tiles 1
         // x 1, so 16 x 16 pixels need 256 of them.
         auto* b = static_cast<std::uint8_t*>(fragment(o)->Data);
         for (int at : {24, 28}) b[at] = b[at + 1] = b[at + 2] = 0, b[at + 3] = 1;
       },
       "256 tiles, more than the code stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleLog log;
    const Shape s{.rows = 16, .columns = 16, .bits_allocated = 16, .bits_stored = 12};
    // An empty mode selects the RLE builder, which encodes on its own; any other mode starts from
    // plain pixels and goes through recompress below.
    auto object = *c.mode ? MakeImage(s) : RleImage(s, MakePixels(s));
    if (*c.mode) {
      ASSERT_EQ(recompress(object, c.mode, "", false, nullptr), 1);
    }
    // The lie comes after the encoding, so the encoder works on honest attributes and only the
    // decoder sees the contradiction.
    c.lie(*object);
    // For the RLE case this is empty, as RleImage removes the syntax, and the check below then
    // proves that a failed decode does not add one.
    const std::string ts = Text(*object, tag::TransferSyntaxUID);
    int changed = 0;
    EXPECT_EQ(DecompressImage(object, changed), 0);
    // DecompressImage is handed the owning pointer itself, so the test makes sure that an object
    // is still there before looking into it.
    ASSERT_TRUE(object);
    EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
    EXPECT_EQ(Text(*object, tag::TransferSyntaxUID), ts);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
  }
}

// A frame whose fragment is gone fails the decode as a whole, with the object as it was.
TEST(DecompressImage, AMissingFrameFailsTheDecode) {
  const Shape s{.rows = 8, .columns = 8, .frames = 3};
  const Bytes pixels = MakePixels(s);
  auto object = MakeImage(s, pixels);
  // Gives one fragment for each of the three frames. With the offset table in front, the items are
  // numbered 0 to 3.
  ASSERT_EQ(recompress(object, "js", "", false, nullptr), 1);
  SequenceItems& items = *object->GetVR(tag::PixelData)->SQObjectArray;
  // Between these two calls the array still holds a pointer to a deleted item, so nothing may walk
  // the sequence until RemoveAt has dropped the entry.
  delete items.Get(3);  // the third fragment; the array does not own what it points at
  items.RemoveAt(3);
  int changed = 0;
  ConsoleLog log;
  EXPECT_EQ(DecompressImage(object, changed), 0);
  ASSERT_TRUE(object);
  EXPECT_TRUE(object->GetVR(tag::PixelData)->IsSequence());
  // NumberOfFrames still says 3 while two fragments are left. The two good frames are not handed
  // out as a partial result.
  EXPECT_NE(log.Text().find("Only found 2 of 3 frames"), std::string::npos) << log.Text();
}

TEST(DecompressImage, DamagedPrivateStreamFails) {
  const Shape s{.rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 12};
  auto object = MakeImage(s);
  ASSERT_EQ(recompress(object, "n2", "", false, nullptr), 1);
  VR* stream = object->GetVR(tag::PixelDataPrivate);
  // The XOR flips four bits, so the byte differs from before whatever its value was, and the
  // damage does not depend on what the encoder wrote there.
  static_cast<std::uint8_t*>(stream->Data)[30] ^= 0x5A;
  int changed = 0;
  EXPECT_EQ(DecompressImage(object, changed), 0);
  // For this mode the compressed data lives in PixelDataPrivate and there is no PixelData. Both
  // facts must still hold after the failure, or the object would have lost its only image or
  // gained a bad one.
  EXPECT_TRUE(object->GetVR(tag::PixelDataPrivate));
  EXPECT_FALSE(object->GetVR(tag::PixelData));
  // The second object has nothing but a foreign text in group 7FDF. That is not taken for a stream
  // to decode: the call succeeds as it does when there is nothing to do, and no pixel data
  // appears.
  auto other = std::make_unique<DICOMDataObject>();
  const std::string elscint = "ELSCINT1 private data";
  other->Push(VR::Copy(0x7FDF, 0x0010,
                       {reinterpret_cast<const std::byte*>(elscint.data()), elscint.size()}));
  EXPECT_EQ(DecompressImage(other, changed), 1);
  EXPECT_FALSE(other->GetVR(tag::PixelData));
}

// A private stream of one frame under a larger NumberOfFrames makes no frames up: the decode
// fails and the object keeps its stream.
TEST(DecompressImage, APrivateStreamShortOfItsFramesFails) {
  const Shape s{.rows = 8, .columns = 8, .bits_allocated = 16, .bits_stored = 12};
  for (const char* mode : {"n1", "n2", "n3", "n4"}) {
    SCOPED_TRACE(mode);
    ConsoleLog log;
    auto object = MakeImage(s);
    ASSERT_EQ(recompress(object, mode, "", false, nullptr), 1);
    ASSERT_TRUE(object->GetVR(tag::PixelDataPrivate));
    // Only the attribute changes; the stream still holds the single frame that was encoded.
    object->SetStringVR(tag::NumberOfFrames, "5", vrtype::IS);
    int changed = 0;
    EXPECT_EQ(DecompressImage(object, changed), 0);
    EXPECT_TRUE(object->GetVR(tag::PixelDataPrivate));
    EXPECT_FALSE(object->GetVR(tag::PixelData));
    // One frame is 8 x 8 pixels of 2 bytes, 128 bytes, so five frames would need 640.
    EXPECT_NE(log.Text().find("fewer than the 640 of 5 frames"), std::string::npos) << log.Text();
    // With the true count restored, the same object decodes to its 128 bytes, which proves that
    // the failed attempt left the stream usable.
    object->SetStringVR(tag::NumberOfFrames, "1", vrtype::IS);
    EXPECT_EQ(DecompressImage(object, changed), 1);
    EXPECT_EQ(object->GetVR(tag::PixelData)->Length, 128u);
  }
}

// A frame here is 36 bytes, made of three planes of 12. The first pixel comes from bytes 0-1,
// 12-13 and 24-25, and the first pixel of the second frame from 36-37, 48-49 and 60-61. Working in
// single bytes, or treating both frames as one set of planes, would give a different order.
TEST(DecompressImage, PlanesPerFrameInTheirOwnWidth) {
  const Shape planar{.rows = 3,
                     .columns = 2,
                     .samples = 3,
                     .bits_allocated = 16,
                     .bits_stored = 16,
                     .planar = true,
                     .frames = 2};
  const Bytes pixels = MakePixels(planar);
  auto object = MakeImage(planar, pixels);
  int changed = 0;
  ASSERT_EQ(DecompressImage(object, changed), 1);
  EXPECT_EQ(PixelsOf(*object), testing::Interleaved(planar, pixels));
  EXPECT_EQ(object->GetUINT16(tag::PlanarConfiguration), 0);
}

TEST(DecompressImage, YbrFullBecomesRgbInBytesOnly) {
  Shape s{.rows = 1, .columns = 2, .samples = 3};
  s.photometric = "YBR_FULL";
  // Chroma 128 is neutral, so the first pixel stays grey at 128. In the second, both chroma values
  // lie 127 above neutral: red and blue exceed 255 and are clamped, while green is 255 - 0.344 x
  // 127 - 0.714 x 127, about 120.6, expected as 120.
  auto object = MakeImage(s, {128, 128, 128, 255, 255, 255});
  int changed = 0;
  ASSERT_EQ(DecompressImage(object, changed), 1);
  EXPECT_EQ(PixelsOf(*object), (Bytes{128, 128, 128, 255, 120, 255}));
  EXPECT_EQ(Text(*object, tag::PhotometricInterpretation), "RGB");
  Shape wide{.rows = 1, .columns = 1, .samples = 3, .bits_allocated = 16, .bits_stored = 16};
  wide.photometric = "YBR_FULL";
  // Three little-endian words, 256, 512 and 768. With 16 bits per sample the call still succeeds
  // but leaves the values as they are.
  const Bytes words = {0, 1, 0, 2, 0, 3};
  auto w = MakeImage(wide, words);
  ASSERT_EQ(DecompressImage(w, changed), 1);
  EXPECT_EQ(PixelsOf(*w), words);
}

TEST(DecompressImage, YbrFullCodedAsItStandsStaysYbrFull) {
  Shape s{.rows = 4, .columns = 4, .samples = 3};
  s.photometric = "YBR_FULL";
  const Bytes samples = MakePixels(s);
  for (const char* syntax : {"1.2.840.10008.1.2.4.80", "1.2.840.10008.1.2.4.90"}) {
    SCOPED_TRACE(syntax);
    auto object = MakeImage(s, samples);
    // The encoders are called directly instead of through recompress, so the test itself decides
    // which samples, photometric interpretation and transfer syntax end up together.
    std::vector<std::uint8_t> stream;
    CodecMessages messages;
    // Character 20 is the first digit of the last UID component, 8 for JPEG-LS (.80) and 9 for
    // JPEG 2000 (.90).
    if (syntax[20] == '8') {
      ASSERT_TRUE(jpegls::Encode({4, 4, 3, 8}, samples, 0, stream, messages, "x"));
    } else {
      // A JPEG 2000 writer that left the colour transform out.
      j2k::FrameSpec spec{4, 4, 3, 8, false};
      ASSERT_TRUE(j2k::Encode(spec, samples, 100, stream, messages));
    }
    std::vector<std::vector<std::uint8_t>> fragments;
    fragments.push_back(stream);
    PutFragments(*object->GetVR(tag::PixelData), std::move(fragments), false);
    object->SetStringVR(tag::TransferSyntaxUID, syntax, vrtype::UI, false);
    int changed = 0;
    ASSERT_EQ(DecompressImage(object, changed), 1);
    if (syntax[20] == '8') {
      // JPEG-LS stores the components as they are given and the encoding is lossless, so both the
      // bytes and the label must come back unchanged.
      EXPECT_EQ(PixelsOf(*object), samples);
      EXPECT_EQ(Text(*object, tag::PhotometricInterpretation), "YBR_FULL");
    } else {
      // Our encoder applies the component transform to colour, so the decoder undoes it.
      EXPECT_EQ(Text(*object, tag::PhotometricInterpretation), "RGB");
    }
  }
}

// Makes a single row of palette indices. The width follows from the byte count: 4 bytes at 16 bits
// give 2 columns. bits_allocated must be at least 8, or the division is by zero.
std::unique_ptr<DICOMDataObject> PaletteImage(const Bytes& pixels, int bits_allocated) {
  Shape s{.rows = 1,
          .columns = static_cast<int>(pixels.size() / (bits_allocated / 8)),
          .bits_allocated = bits_allocated,
          .bits_stored = bits_allocated};
  s.photometric = "PALETTE COLOR";
  return MakeImage(s, pixels);
}

// Adds a lookup table descriptor: number of entries, first index mapped and bits per entry, as
// three little-endian words. Only the low byte of bits is kept, which is enough for the 8 and 16
// used here.
void Descriptor(DICOMDataObject& o, std::uint16_t element, std::uint16_t entries,
                std::uint16_t first, std::uint16_t bits) {
  Bytes d = {static_cast<std::uint8_t>(entries & 0xFF), static_cast<std::uint8_t>(entries >> 8),
             static_cast<std::uint8_t>(first & 0xFF),   static_cast<std::uint8_t>(first >> 8),
             static_cast<std::uint8_t>(bits),           0};
  o.Push(VR::Copy(0x0028, element, {reinterpret_cast<const std::byte*>(d.data()), d.size()},
                  vrtype::US));
}

// Adds table data, standard or segmented depending on the element, with the low byte of each word
// first.
void Table(DICOMDataObject& o, std::uint16_t element, const std::vector<std::uint16_t>& words) {
  Bytes b;
  for (auto w : words) {
    b.push_back(w & 0xFF);
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  o.Push(VR::Copy(0x0028, element, {reinterpret_cast<const std::byte*>(b.data()), b.size()},
                  vrtype::OW));
}

TEST(DecodePalette, StandardTables) {
  // Index 9 lies beyond the four entries and takes the last one, which is why the fifth output
  // pixel equals the fourth (FF 04 03).
  auto o = PaletteImage({0, 1, 2, 3, 9, 1}, 8);
  // Red, green and blue have their descriptors at 0x1101, 0x1102 and 0x1103, and each table here
  // has 4 entries starting at index 0.
  for (std::uint16_t c = 0; c < 3; ++c)
    Descriptor(*o, static_cast<std::uint16_t>(0x1101 + c), 4, 0, 16);
  // Both bytes used: 8-bit output takes the most significant byte.
  Table(*o, 0x1201, {0x1001, 0x2002, 0x3003, 0xFFFF});
  Table(*o, 0x1202, {0x0102, 0x0203, 0x0304, 0x0405});
  Table(*o, 0x1203, {0x0000, 0x0100, 0x0200, 0x0300});
  ASSERT_EQ(DecodePalette(*o), 1);
  // Index 1 picks 0x2002, 0x0203 and 0x0100, whose high bytes give 20 02 01.
  EXPECT_EQ(PixelsOf(*o), (Bytes{0x10, 0x01, 0x00, 0x20, 0x02, 0x01, 0x30, 0x03, 0x02, 0xFF, 0x04,
                                 0x03, 0xFF, 0x04, 0x03, 0x20, 0x02, 0x01}));
  EXPECT_EQ(Text(*o, tag::PhotometricInterpretation), "RGB");
  EXPECT_EQ(o->GetUINT16(tag::SamplesPerPixel), 3);
  // The pixels are now direct colour, so the table has to go; kept, it would describe indices that
  // no longer exist.
  EXPECT_FALSE(o->GetVR(0x0028, 0x1201));
}

TEST(DecodePalette, GreySegmentedAndRefusals) {
  auto grey = PaletteImage({0, 1, 2, 3}, 8);
  // Only the first of the three descriptors is given, and the result is a single grey channel
  // instead of RGB.
  Descriptor(*grey, 0x1101, 4, 0, 16);
  // A discrete entry of 200, then a linear segment down to 100 over three steps.
  Table(*grey, 0x1221, {0, 1, 200, 1, 3, 100});
  ASSERT_EQ(DecodePalette(*grey), 1);
  // The entries fit in a byte and come out as they are. The drop of 100 over three steps is cut to
  // whole numbers, 33, 66 and 100, so 200 is followed by 167, 134 and 100.
  EXPECT_EQ(PixelsOf(*grey), (Bytes{200, 167, 134, 100}));
  EXPECT_EQ(Text(*grey, tag::PhotometricInterpretation), "MONOCHROME2");

  // 16-bit indices address the table by BitsAllocated, whatever BitsStored says.
  auto wide = PaletteImage({2, 0, 0, 0}, 16);
  wide->SetUS(tag::BitsStored, 8);
  // With 8 bits per entry the table is packed, one byte for each entry, so it is pushed as raw
  // bytes and not through Table.
  Descriptor(*wide, 0x1101, 4, 0, 8);
  Bytes table = {10, 20, 30, 40};
  wide->Push(
      VR::Copy(0x0028, 0x1201, {reinterpret_cast<const std::byte*>(table.data()), 4}, vrtype::OB));
  ASSERT_EQ(DecodePalette(*wide), 1);
  EXPECT_EQ(PixelsOf(*wide), (Bytes{30, 10}));

  struct Refusal {
    std::vector<std::uint16_t> segments;
  };
  for (const auto& segments : std::vector<std::vector<std::uint16_t>>{
           {1, 3, 100},              // a linear segment first
           {0, 1, 5, 1, 0, 100},     // a linear segment without a count
           {0, 9, 1, 2},             // more words than are there
           {0, 1, 5, 2, 1, 100, 0},  // an indirect segment pointing at itself
           {7, 1, 5}}) {             // an unknown opcode
    auto o = PaletteImage({0, 1}, 8);
    Descriptor(*o, 0x1101, 4, 0, 16);
    Table(*o, 0x1221, segments);
    EXPECT_EQ(DecodePalette(*o), 0);
    // A refused table leaves the image labelled as a palette image, so its pixels are still
    // understood as indices.
    EXPECT_EQ(Text(*o, tag::PhotometricInterpretation), "PALETTE COLOR");
  }
  // A table holding nothing but zeros is refused, since it would turn the whole image black.
  auto zero = PaletteImage({0, 1}, 8);
  Descriptor(*zero, 0x1101, 2, 0, 16);
  Table(*zero, 0x1201, {0, 0});
  EXPECT_EQ(DecodePalette(*zero), 0);
  // Two descriptors with a single table match neither the grey form, with one of each, nor the
  // colour form, with three of each, so the decode refuses them.
  auto two = PaletteImage({0, 1}, 8);
  Descriptor(*two, 0x1101, 2, 0, 16);
  Descriptor(*two, 0x1102, 2, 0, 16);
  Table(*two, 0x1201, {1, 2});
  EXPECT_EQ(DecodePalette(*two), 0);
}

}  // namespace
}  // namespace tarvo::codec
