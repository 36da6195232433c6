/*
 * Turns palette colour images into plain grey or RGB pixels. DecodePalette checks the object,
 * reads the descriptor into a Palette, fills its tables from plain or segmented data, picks the
 * output width, then maps the pixels and rewrites the attributes. The Palette carries the results
 * between these steps, so its step, out_bytes and offset must be settled before LookUpPixels runs.
 * MakeSegTable expands one segmented table through SegmentReader and can be used without an
 * object.
 */
#include "codec/palette.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/decompress.h"
#include "codec/image_info.h"
#include "dicomlib/data/tags.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;
using tarvo::DebugSink;

// Little endian: the bytes 34 12 give 0x1234. There is no bounds check, so callers make sure that
// at + 1 lies inside v.
std::uint16_t Word(std::span<const std::uint8_t> v, std::size_t at) {
  return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8));
}

std::string Format(const char* format, long a, long b = 0, long c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Expands segmented lookup table data into 16-bit words. Positions in the input count bytes, while
// written_ counts words. After a failed Run the words may be partly filled, and MakeSegTable drops
// them.
class SegmentReader {
 public:
  SegmentReader(std::span<const std::uint8_t> value, std::uint32_t entries,
                std::vector<std::string>* log)
      : value_(value), words_(entries, 0), log_(log) {}

  // Reads up to the given number of segments, starting at byte from, and stops without error at
  // the end of the value. Nested calls append to the same words_.
  bool Run(std::size_t from, std::size_t segments, bool allow_indirect) {
    std::size_t at = from;
    for (std::size_t done = 0; at < value_.size() && done < segments; ++done) {
      if (value_.size() - at < 4)
        return Fail(Format("***[MakeSegTable]: %ld words would overrun %ld left of vr input.\n", 2,
                           static_cast<long>(value_.size() - at)));
      // A segment starts with an opcode word, of which only the low byte is used, and a count
      // word.
      const int opcode = value_[at] & 0xFF;
      const std::size_t count = Word(value_, at + 2);
      at += 4;
      const std::size_t left = value_.size() - at;
      // Checked before the segment writes anything. Opcode 2 is left out because its count is a
      // number of segments, not of entries; the nested Run checks those one by one.
      if (opcode != 2 && written_ + count > words_.size()) {
        return Fail(Format(
            "***[MakeSegTable]: A count of %ld + %ld words would overrun %ld of output memory.\n",
            static_cast<long>(2 * written_), static_cast<long>(2 * count),
            static_cast<long>(2 * words_.size())));
      }
      switch (opcode) {
        case 0:
          if (left < 2 * count) {
            return Fail(Format("***[MakeSegTable]: %ld words would overrun %ld left of vr input.\n",
                               static_cast<long>(2 * count), static_cast<long>(left)));
          }
          for (std::size_t k = 0; k < count; ++k) Put(Word(value_, at + 2 * k));
          at += 2 * count;
          break;
        case 1: {
          if (left < 2) {
            return Fail(Format("***[MakeSegTable]: 1 word would overrun %ld left of vr input.\n",
                               static_cast<long>(left)));
          }
          // The line starts from the last word written, so there must be one; a count of 0,
          // refused next, would divide by zero below.
          if (written_ == 0) return Fail("***[MakeSegTable]: A Linear Segment can not be first.\n");
          if (count == 0) return Fail("***[MakeSegTable]: A Linear Segment needs a count.\n");
          const int start = words_[written_ - 1];
          const int end = Word(value_, at);
          // Integer division drops the remainder, so the end value is stored as given instead of
          // being computed: from 10 to 20 in 4 entries the step is 2 and the words are 12, 14, 16,
          // 20.
          const int step = (end - start) / static_cast<int>(count);
          for (std::size_t k = 1; k < count; ++k)
            Put(static_cast<std::uint16_t>(start + step * static_cast<int>(k)));
          Put(static_cast<std::uint16_t>(end));
          at += 2;
          break;
        }
        case 2: {
          if (left < 4) {
            return Fail(Format("***[MakeSegTable]: %ld words would overrun %ld left of vr input.\n",
                               4, static_cast<long>(left)));
          }
          // The offset counts bytes from the start of the value, low word first. In the test
          // below, at - 4 is where this segment itself begins: for one at byte 20, offsets 0 to 19
          // are accepted.
          const std::size_t offset =
              Word(value_, at) | (static_cast<std::size_t>(Word(value_, at + 2)) << 16);
          // The segments it repeats lie before it and hold no further indirection.
          if (!allow_indirect || offset >= at - 4) {
            return Fail("***[MakeSegTable]: An indirect segment points outside the table.\n");
          }
          // Passing false stops the recursion after one level: if the repeated run reaches an
          // indirect segment, this one included, it fails. A repeated linear segment starts from
          // the word written last, not from its earlier starting value.
          if (!Run(offset, count, false)) return false;
          at += 4;
          break;
        }
        default:
          return Fail(Format("***[MakeSegTable]: Opt code wrong or reserved type, %ld.\n", opcode));
      }
    }
    return true;
  }

  SegmentedTable Result() const {
    SegmentedTable table;
    // One byte per entry is enough when both bytes of each word are equal, as in 0x8080; a single
    // 0x1234 makes the whole table two bytes wide, low byte first. Entries that no segment reached
    // stay 0.
    table.bytes_per_entry = wide_ ? 2 : 1;
    table.bytes.resize(words_.size() * table.bytes_per_entry);
    for (std::size_t k = 0; k < words_.size(); ++k) {
      table.bytes[k * table.bytes_per_entry] = words_[k] & 0xFF;
      if (wide_) table.bytes[2 * k + 1] = static_cast<std::uint8_t>(words_[k] >> 8);
    }
    return table;
  }

 private:
  void Put(std::uint16_t w) {
    if (written_ >= words_.size()) return;
    words_[written_++] = w;
    if ((w & 0xFF) != (w >> 8)) wide_ = true;
  }
  bool Fail(std::string line) {
    if (log_) log_->push_back(std::move(line));
    return false;
  }

  // A view, not a copy: the bytes must outlive the reader.
  std::span<const std::uint8_t> value_;
  std::vector<std::uint16_t> words_;
  std::vector<std::string>* log_;
  std::size_t written_ = 0;
  bool wide_ = false;
};

// An empty attribute counts as missing, which lets callers fall back to the next element.
const VR* Present(const DICOMDataObject& object, std::uint16_t element) {
  const VR* v = object.GetVR(0x0028, element);
  return v && !v->empty() ? v : nullptr;
}

std::span<const std::uint8_t> Bytes(const VR* v) {
  return v ? std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(v->Data), v->Length)
           : std::span<const std::uint8_t>();
}

}  // namespace

std::optional<SegmentedTable> MakeSegTable(std::span<const std::uint8_t> value,
                                           std::uint32_t entries, std::vector<std::string>* log) {
  SegmentReader reader(value, entries, log);
  // The largest size_t serves as no limit on the segments, so reading goes on to the end of the
  // value.
  if (!reader.Run(0, static_cast<std::size_t>(-1), true)) return std::nullopt;
  return reader.Result();
}

namespace {

// What the palette descriptors and tables of an object say.
struct Palette {
  std::uint32_t entries = 0;  // table entries (0 in the descriptor means 65536)
  std::uint32_t first = 0;    // the pixel value of entry 0
  int bits = 0;               // bits per entry, as the descriptor says
  int components = 1;         // 1 (grey) or 3 (red, green, blue)
  std::vector<std::uint8_t> tables[3];
  int step = 1;       // bytes per table entry
  int out_bytes = 1;  // bytes per output sample
  int offset = 0;     // which byte of a two-byte entry an 8-bit output takes
};

// An uncompressed palette colour image with one sample per pixel.
bool IsDecodablePalette(const DICOMDataObject& object) {
  const VR* pi = object.GetVR(tag::PhotometricInterpretation);
  // The length of 14 is the 13 characters plus one byte of padding.
  if (!pi || pi->Length != 14 || pi->text().substr(0, 13) != "PALETTE COLOR") {
    ConsoleSink.Printf("***[DecodePalette]: Not Palette Color.\n");
    return false;
  }
  const VR* ts = object.GetVR(tag::TransferSyntaxUID);
  if (!ts || !ts->Data || ts->Length > 20 ||
      (ts->Length == 20 && (static_cast<unsigned char>(ts->text()[18]) < 0x21 ||
                            static_cast<unsigned char>(ts->text()[18]) > 0x7F))) {
    return false;
  }
  const int samples = object.GetByte(tag::SamplesPerPixel.group, tag::SamplesPerPixel.element);
  if (samples != 1) {
    ConsoleSink.Printf("***[DecodePalette]: Palette color cannot %d samples per pixel.\n", samples);
    return false;
  }
  return true;
}

bool ReadDescriptors(const DICOMDataObject& object, Palette& palette) {
  const VR* red_descriptor = object.GetVR(tag::GrayLookupTableDescriptor);
  if (!red_descriptor) red_descriptor = object.GetVR(tag::RedPaletteColorLookupTableDescriptor);
  if (!red_descriptor || red_descriptor->Length != 6 || !red_descriptor->Data) {
    ConsoleSink.Printf("***[DecodePalette]: No Palette information.\n");
    return false;
  }
  const auto descriptor = Bytes(red_descriptor);
  palette.entries = Word(descriptor, 0);
  if (palette.entries == 0) palette.entries = 65536;
  palette.first = Word(descriptor, 2);
  palette.bits = descriptor[4];
  // Green and blue are only counted; the entries, first value and bits of the descriptor read
  // above serve all three tables. With one of the two missing the count is 2, which is refused.
  for (std::uint16_t e : {0x1102, 0x1103}) {
    const VR* d = object.GetVR(0x0028, e);
    if (d && d->Length == 6) ++palette.components;
  }
  if (palette.components != 1 && palette.components != 3) {
    ConsoleSink.Printf("***[DecodePalette]: %d components is not supported.\n", palette.components);
    return false;
  }
  return true;
}

// The tables of a standard palette, whose red table is `red`.
bool ReadPlainTables(const DICOMDataObject& object, const VR& red, Palette& palette) {
  const std::uint32_t entries = palette.entries;
  const int bits = palette.bits;
  palette.step = (red.TypeCode != vrtype::OB && bits > 8) ? 2 : 1;
  palette.out_bytes = (palette.step == 2 && red.Length == entries) ? 2 : 1;
  const std::uint64_t want = static_cast<std::uint64_t>(entries) * palette.step / palette.out_bytes;
  if (red.Length != want) {
    ConsoleSink.Printf("***[DecodePalette]: Palette length should be %u, is %u, %d bits out.\n",
                       entries * bits / 8, red.Length, bits);
    return false;
  }
  // Lookups address entries x step bytes: a table that holds less cannot serve them.
  if (red.Length < static_cast<std::uint64_t>(entries) * palette.step) {
    ConsoleSink.Printf("***[DecodePalette]: Palette of %u bytes is shorter than its %u entries.\n",
                       red.Length, entries);
    return false;
  }
  palette.tables[0].assign(Bytes(&red).begin(), Bytes(&red).end());
  if (palette.components == 3) {
    const char* names[] = {"Green", "Blue"};
    for (int c = 1; c < 3; ++c) {
      const VR* t = object.GetVR(0x0028, static_cast<std::uint16_t>(0x1201 + c));
      const std::uint32_t length = t && t->Data ? t->Length : 0;
      // LookUpPixels uses one byte position for all the tables, so they must be equally long.
      if (length != red.Length) {
        ConsoleSink.Printf("***[DecodePalette]: %s palette length is %u, should be %u.\n",
                           names[c - 1], length, entries * bits / 8);
        return false;
      }
      palette.tables[c].assign(Bytes(t).begin(), Bytes(t).end());
    }
  }
  return true;
}

// One segmented table, with the reader's lines logged; nullopt when it cannot be read.
std::optional<SegmentedTable> ReadSegmented(const VR* value, std::uint32_t entries) {
  if (!value) return std::nullopt;
  std::vector<std::string> log;
  auto table = MakeSegTable(Bytes(value), entries, &log);
  // The lines are written before the result is looked at, since they say why a table is nullopt.
  for (const auto& line : log) ConsoleSink.Write(line);
  return table;
}

bool ReadSegmentedTables(const DICOMDataObject& object, Palette& palette) {
  const VR* seg = Present(object, 0x1220);
  if (!seg) seg = Present(object, 0x1221);
  if (!seg) {
    ConsoleSink.Printf("***[DecodePalette]: No palettes were found\n");
    return false;
  }
  auto table = ReadSegmented(seg, palette.entries);
  if (!table) return false;
  palette.step = table->bytes_per_entry;
  palette.tables[0] = std::move(table->bytes);
  if (palette.components == 3) {
    const char* missing[] = {"***[DecodePalette]: Green palette was not found\n",
                             "***[DecodePalette]: Blue palette was not found\n"};
    const char* width[] = {"***[DecodePalette]: Green palette bit width does't match the red.\n",
                           "***[DecodePalette]: Blue palettes bit width does't match the red.\n"};
    for (int c = 1; c < 3; ++c) {
      auto other =
          ReadSegmented(Present(object, static_cast<std::uint16_t>(0x1221 + c)), palette.entries);
      if (!other) {
        ConsoleSink.Printf("%s", missing[c - 1]);
        return false;
      }
      // Each table gets its width from its own values, but a single step addresses all three, so a
      // mix cannot be served.
      if (other->bytes_per_entry != palette.step) {
        ConsoleSink.Printf("%s", width[c - 1]);
        return false;
      }
      palette.tables[c] = std::move(other->bytes);
    }
  }
  palette.out_bytes = palette.step;
  return true;
}

// Two-byte entries of which one byte is always zero are shown in 8 bits, from the byte
// that is used. False when the whole table is zero.
bool NarrowUnusedBytes(Palette& palette) {
  if (palette.step != 2) return true;
  bool low_used = false, high_used = false;
  // Both table readers guarantee entries * 2 bytes when step is 2, which keeps 2 * k + 1 inside
  // the table.
  for (std::uint32_t k = 0; k < palette.entries; ++k) {
    low_used |= palette.tables[0][std::size_t{2} * k] != 0;
    high_used |= palette.tables[0][std::size_t{2} * k + 1] != 0;
  }
  if (!low_used && !high_used) {
    ConsoleSink.Printf("***[DecodePalette]: The whole table is zero.\n");
    return false;
  }
  if (!high_used) {
    palette.out_bytes = 1;
  } else if (!low_used) {
    // Entries such as 00 80 hold their value in the high byte, so the lookup starts one byte in
    // and yields 80.
    palette.out_bytes = 1;
    palette.offset = 1;
  } else if (palette.out_bytes == 1) {
    // Plain two-byte tables come here; segmented ones keep out_bytes at 2 and give 16-bit output.
    palette.offset = 1;  // 16-bit entries shown in 8 bits: their most significant byte
  }
  return true;
}

// Replaces each pixel of `pixel` by its table entries.
bool LookUpPixels(VR& pixel, const Palette& palette, int in_bytes) {
  const std::size_t count = pixel.Length / static_cast<std::size_t>(in_bytes);
  const std::uint64_t size =
      static_cast<std::uint64_t>(count) * palette.components * palette.out_bytes;
  // DICOM lengths have 32 bits and 0xFFFFFFFF means undefined, so the even number 0xFFFFFFFE is
  // the largest that can be stored.
  if (size > 0xFFFFFFFEull) {
    ConsoleSink.Printf("***[DecodePalette]: Could not allocate %llu bytes.\n",
                       static_cast<unsigned long long>(size));
    return false;
  }
  // An odd size gets one zero byte more, because DICOM values have even length: 9 bytes become 10.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) + (size & 1), 0);
  const auto* in = static_cast<const std::uint8_t*>(pixel.Data);
  std::size_t o = 0;
  for (std::size_t p = 0; p < count; ++p) {
    const std::uint32_t v = in_bytes == 2 ? (in[2 * p] | (in[2 * p + 1] << 8)) : in[p];
    // Values below first take entry 0; without the test the unsigned subtraction would wrap.
    // Values past the end take the last entry. With first at 100 and 256 entries, pixel 50 gives
    // index 0, 300 gives 200 and 400 gives 255.
    std::uint32_t index = v < palette.first ? 0 : v - palette.first;
    if (index > palette.entries - 1) index = palette.entries - 1;
    // For index 3 with step 2 and offset 1 this is byte 7. The offset is 1 only when out_bytes is
    // 1, so at + 1 below stays in the table.
    const std::size_t at =
        static_cast<std::size_t>(palette.offset) + index * static_cast<std::size_t>(palette.step);
    for (int c = 0; c < palette.components; ++c) {
      out[o++] = palette.tables[c][at];
      if (palette.out_bytes == 2) out[o++] = palette.tables[c][at + 1];
    }
  }
  // The old pixels are read through in up to this point, which is why the result is built in a
  // separate buffer.
  if (!PutPlain(pixel, std::move(out), palette.out_bytes == 2)) {
    ConsoleSink.Printf("***[DecodePalette]: Could not allocate %llu bytes.\n",
                       static_cast<unsigned long long>(size));
    return false;
  }
  return true;
}

// The object now holds grey or RGB pixels: its description says so, and the palette goes.
void DescribeDecoded(DICOMDataObject& object, const Palette& palette) {
  if (palette.components == 1) {
    object.SetStringVR(tag::PhotometricInterpretation, "MONOCHROME2", vrtype::CS, false);
  } else {
    object.SetStringVR(tag::PhotometricInterpretation, "RGB", vrtype::CS, false);
    object.SetUS(tag::SamplesPerPixel, 3);
  }
  const std::uint16_t b = palette.out_bytes == 2 ? 16 : 8;
  object.SetUS(tag::BitsAllocated, b);
  object.SetUS(tag::BitsStored, b);
  object.SetUS(tag::HighBit, static_cast<std::uint16_t>(b - 1));
  for (std::uint16_t e : {0x1100, 0x1101, 0x1102, 0x1103, 0x1199, 0x1200, 0x1201, 0x1202, 0x1203,
                          0x1220, 0x1221, 0x1222, 0x1223}) {
    const VR* v = object.GetVR(0x0028, e);
    if (v && v->Length) object.DeleteVR(0x0028, e);
  }
}

}  // namespace

int DecodePalette(DICOMDataObject& object) {
  if (!IsDecodablePalette(object)) return 0;
  const int level = tarvo::GetDebugLevel();
  if (level > 2) DebugSink.Printf("Found Palette Color, depalatizing.\n");
  Palette palette;
  if (!ReadDescriptors(object, palette)) return 0;
  if (level > 3) {
    DebugSink.Printf("Palette table size = %u, Minimum value = %u in %d bytes.\n", palette.entries,
                     palette.first, palette.bits);
  }
  // Plain tables win over segmented ones when both are there, and 0x1200 is tried before 0x1201.
  const VR* red = Present(object, 0x1200);
  if (!red) red = Present(object, 0x1201);
  if (red) {
    if (!ReadPlainTables(object, *red, palette)) return 0;
    if (level > 3) DebugSink.Printf("%d components in standard palette(s).\n", palette.components);
  } else {
    if (!ReadSegmentedTables(object, palette)) return 0;
    if (level > 3) DebugSink.Printf("%d components in segmented palette(s).\n", palette.components);
  }
  // Has to follow the table reading, which sets step and out_bytes, and come before the lookup,
  // which uses offset.
  if (!NarrowUnusedBytes(palette)) return 0;
  const int allocated = object.GetByte(tag::BitsAllocated.group, tag::BitsAllocated.element);
  const int in_bytes = allocated > 8 ? 2 : 1;
  if (level > 3) {
    DebugSink.Printf(palette.out_bytes == 2 ? "Output data is words from \n"
                                            : "Output data is bytes in the \n");
    if (palette.out_bytes == 1) DebugSink.Printf(palette.offset ? "MSB from \n" : "LSB from \n");
    DebugSink.Printf(in_bytes == 2 ? "16 bits in.\n" : "8 bits in.\n");
  }
  VR* pixel = object.GetVR(tag::PixelData);
  if (!pixel || pixel->IsSequence() || !pixel->Data) {
    ConsoleSink.Printf("***[DecodePalette]: Could not find the image data.\n");
    return 0;
  }
  // The pixels are the first thing changed in the object, and the attributes follow only when that
  // worked; the returns of 0 above leave it as it was.
  if (!LookUpPixels(*pixel, palette, in_bytes)) return 0;
  DescribeDecoded(object, palette);
  return 1;
}

}  // namespace tarvo::codec
