/*
 * Turns compressed, palette, planar or YBR pixel data into plain samples inside the object, and
 * converts to and from the private stream. DecompressImage is the dispatcher: it picks a decoder
 * for encapsulated data from the transfer syntax and the first fragment. JPEG, JPEG-LS and JPEG
 * 2000 end the work there, while RLE, private-stream and unencapsulated data continue through the
 * palette, plane and colour steps. The steps share the `changed` flag, which they only ever set,
 * so it tells whether at least one of them altered the object.
 */
#include "codec/decompress.h"

#include <algorithm>
#include <cstring>

#include "codec/image_info.h"
#include "codec/object_codecs.h"
#include "codec/object_files.h"
#include "codec/pixel_layout.h"
#include "codec/private_compression.h"
#include "codec/rle.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/transfer_syntax.h"
#include "runtime/log.h"
#include "runtime/statistics.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;

// Relaxed order is enough for a plain count, as no other data is published through it.
void Add(tarvo::Counter& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

// Item 0 is the offset table, so item 1 is the first fragment. An RLE fragment starts with a
// 64-byte header whose second little-endian word is the offset of the first segment. Bytes 4 to 7
// therefore read 40 00 00 00, and the length must exceed 64 for a segment to follow.
bool HasRleSignature(const VR& pixel) {
  if (ItemCount(pixel) < 2) return false;
  const DICOMDataObject* item = pixel.SQObjectArray->Get(1);
  const VR* first = item ? item->GetVR(tag::Item) : nullptr;
  if (!first || first->Length <= 64 || !first->Data) return false;
  const auto* b = static_cast<const std::uint8_t*>(first->Data);
  return (b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24) == 64;
}

// The transfer syntax as stored: its bytes, up to the element's length.
std::string_view RawSyntax(const DICOMDataObject& object) {
  const VR* ts = object.GetVR(tag::TransferSyntaxUID);
  return ts && ts->Data ? ts->text() : std::string_view();
}

bool TryRle(DICOMDataObject& object, int& changed) {
  ImageInfo info;
  if (!ReadImageGeometry(object, info)) return false;
  // Decoding goes to a separate buffer, so a failed decode leaves the fragments in place for the
  // JPEG step that DecompressImage tries next.
  std::vector<std::uint8_t> out;
  if (DecompressRLE(info, out) != kRleOk) return false;
  if (!PutPlain(*info.pixel, std::move(out), info.bits_allocated > 8)) return false;
  // The decoder wrote interleaved samples whatever the planes were.
  if (object.GetVR(tag::PlanarConfiguration)) object.SetUS(tag::PlanarConfiguration, 0);
  SetTransferSyntax(object, kExplicitLittleEndianUID);
  Add(tarvo::Statistics().DecompressedRLE);
  changed = 1;
  return true;
}

int DecompressJpegStep(std::unique_ptr<DICOMDataObject>& object, int& changed) {
  // Setting 0 selects the external dcmdjpeg, every other value the built-in library. The external
  // route may replace the object, so pointers into the old one must not be used afterwards.
  if (GetDecompressorSettings() != 0) {
    if (!DecompressJPEGL(*object)) {
      ConsoleSink.Printf("***[DecompressImage]: JPEG library decompression error\n");
      return 0;
    }
  } else {
    switch (RunExternalOnObject(object, {"dcmdjpeg", "-F", "+ti"})) {
      case ExternalResult::kDone:
        break;
      case ExternalResult::kNoOutput:
        ConsoleSink.Printf(
            "***[DecompressImage]: Error on load after external decompression, "
            "image not decompressed\n");
        return 0;
      case ExternalResult::kNoFiles:
        ConsoleSink.Printf("***[DecompressImage]: external JPEG decompression cannot run\n");
        return 0;
      case ExternalResult::kNotStarted:
        return 0;
    }
  }
  Add(tarvo::Statistics().DecompressJpeg);
  changed = 1;
  return 1;
}

void Deplane(DICOMDataObject& object, int& changed) {
  if (object.GetByte(tag::PlanarConfiguration.group, tag::PlanarConfiguration.element) == 0 ||
      object.GetByte(tag::SamplesPerPixel.group, tag::SamplesPerPixel.element) != 3) {
    return;
  }
  ImageInfo info;
  if (!ImageData(info, &object, "DecompressImage", false) || info.pixel->IsSequence() ||
      info.pixel->empty()) {
    return;
  }
  // Plane by plane within each frame, in the samples' own width.
  auto* data = static_cast<std::uint8_t*>(info.pixel->Data);
  const std::size_t frame = static_cast<std::size_t>(info.frame_bytes);
  // Only whole frames are converted. With 2 x 2 pixels of three one-byte samples a frame is 12
  // bytes, and RRRRGGGGBBBB becomes RGBRGBRGBRGB. In a 25-byte value the frames start at 0 and 12,
  // and the last byte stays as it is.
  for (std::size_t at = 0; at + frame <= info.pixel->Length; at += frame) {
    InterleaveFramePlanes({data + at, frame}, static_cast<std::size_t>(info.pixels()),
                          info.bytes_per_sample);
  }
  object.SetUS(tag::PlanarConfiguration, 0);
  Add(tarvo::Statistics().DePlaned);
  changed = 1;
}

void YbrToRgb(DICOMDataObject& object, int& changed) {
  const VR* pi = object.GetVR(tag::PhotometricInterpretation);
  // The exact length keeps longer names such as YBR_FULL_422 out, since their samples are not full
  // triples.
  if (!pi || pi->Length != 8 || pi->text() != "YBR_FULL") return;
  // Only bytes hold YBR triples; wider samples are left as they are.
  const int allocated = object.GetByte(tag::BitsAllocated.group, tag::BitsAllocated.element);
  if (allocated > 8) return;
  if (VR* pixel = object.GetVR(tag::PixelData); pixel && !pixel->IsSequence() && !pixel->empty()) {
    YBRFullToRGB({static_cast<std::uint8_t*>(pixel->Data), pixel->Length});
  }
  object.SetStringVR(tag::PhotometricInterpretation, "RGB", vrtype::CS, false);
  Add(tarvo::Statistics().DePaletted);
  changed = 1;
}

// Whether `bytes` of decoded pixels fill every frame that the geometry claims; false, after a
// message, when they do not (an object whose geometry cannot be read is not judged).
bool HoldsAllFrames(DICOMDataObject& object, std::uint64_t bytes) {
  // For example, 4 x 4 pixels of 16 bits in 3 frames need 96 bytes, so a stream that decodes to 64
  // is refused.
  ImageInfo info;
  if (!ImageData(info, &object, "DecompressVEKImage", false) || bytes >= info.total_bytes)
    return true;
  ConsoleSink.Printf(
      "***[DecompressVEKImage]: the private stream holds %llu bytes, fewer than "
      "the %llu of %d frames\n",
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(info.total_bytes),
      info.frames);
  return false;
}

}  // namespace

// Returns 1 both after decoding and when there is nothing for it to decode, and 0 when the stream
// is damaged or memory runs out. Existing PixelData is never replaced.
int DecompressVEKImage(DICOMDataObject& object) {
  const VR* stream = object.GetVR(tag::PixelDataPrivate);
  if (!stream || object.GetVR(tag::PixelData)) return 1;
  const std::string_view text = stream->text();
  // More than 8 bytes are required before the mode is read from bytes 4 to 7. Streams with one of
  // the two text prefixes are left untouched and count as success.
  if (stream->Length <= 8 || text.rfind("ACUSON", 0) == 0 || text.rfind("ELSCIN", 0) == 0) return 1;
  const auto* bytes = static_cast<const std::uint8_t*>(stream->Data);
  if (!bytes) return 0;
  const std::uint32_t mode =
      bytes[4] | bytes[5] << 8 | bytes[6] << 16 | static_cast<std::uint32_t>(bytes[7]) << 24;
  // A mode above 5 is not handled here: the stream stays and the call still succeeds.
  if (mode > 5) return 1;
  const std::span<const std::uint8_t> data(bytes, stream->Length);
  const auto header = ReadVEKHeader(data);
  if (!header) {
    ConsoleSink.Printf("***[DecompressVEKImage]: the private stream is damaged\n");
    return 0;
  }
  // Each pixel becomes a 16-bit word, so 262144 pixels take 524288 bytes. The product is formed in
  // 64 bits.
  const std::uint64_t length = 2ull * header->pixels;
  VR::ValueBuffer value = VR::NewValue(length);
  if (!value) {
    DicomError(1, "VR: out of memory allocating %u bytes\n", static_cast<unsigned>(length));
    return 0;
  }
  std::span<std::uint16_t> pixels(reinterpret_cast<std::uint16_t*>(value.get()), header->pixels);
  if (VEKPrivateDecompress(pixels, data) == 0) {
    ConsoleSink.Printf("***[DecompressVEKImage]: the private stream is damaged\n");
    return 0;
  }
  auto element = std::make_unique<VR>(tag::PixelData.group, tag::PixelData.element, 0, false);
  element->Adopt(std::move(value), static_cast<std::uint32_t>(length));
  object.Push(std::move(element));
  // The geometry can only be read with the pixel element in place, so it is pushed first and
  // removed again on failure. The private stream is deleted last, which leaves the object as it
  // was until success is certain.
  if (!HoldsAllFrames(object, length)) {
    object.DeleteVR(tag::PixelData);
    return 0;
  }
  object.DeleteVR(tag::PixelDataPrivate);
  return 1;
}

// The counterpart of DecompressVEKImage. It returns 1 without a change when a private stream
// already exists or there are no plain pixels; a length of 0xFFFFFFFF means undefined.
int CompressVEKImage(DICOMDataObject& object, int mode) {
  const VR* pixel = object.GetVR(tag::PixelData);
  if (object.GetVR(tag::PixelDataPrivate) || !pixel || pixel->IsSequence() || pixel->Length == 0 ||
      pixel->Length == 0xFFFFFFFF || !pixel->Data) {
    return 1;
  }
  const std::size_t count = pixel->Length / 2;
  std::vector<std::uint16_t> words(count);
  // Copied into words because the element's bytes need not be aligned for 16-bit access.
  std::memcpy(words.data(), pixel->Data, count * 2);
  std::vector<std::uint8_t> stream = VEKPrivateCompress(words, mode);
  if (stream.empty()) return 0;
  // Built before the delete, because `pixel` and its type code go away with the old element.
  auto element =
      VR::Copy(tag::PixelDataPrivate.group, tag::PixelDataPrivate.element,
               {reinterpret_cast<const std::byte*>(stream.data()), stream.size()}, pixel->TypeCode);
  object.DeleteVR(tag::PixelData);
  object.Push(std::move(element));
  return 1;
}

bool ReadImageGeometry(DICOMDataObject& object, ImageInfo& info) {
  return ImageData(info, &object, "DecompressRLE", false);
}

int DecompressRLE(const ImageInfo& info, std::vector<std::uint8_t>& out) {
  out.clear();
  if (!info.pixel || ItemCount(*info.pixel) < 2) return kRleBadFragment;
  // Bits are rounded up to whole bytes: 12 gives 2, 8 gives 1, and 0 is raised to 1.
  const RleFrameShape shape{static_cast<std::size_t>(info.pixels()), info.samples,
                            std::max(1, (info.bits_allocated + 7) / 8)};
  const std::size_t frame = shape.pixels * shape.samples * shape.sample_bytes;
  const std::uint64_t total =
      static_cast<std::uint64_t>(frame) * static_cast<std::uint64_t>(info.frames);
  // 0xFFFFFFFF marks an undefined length, so 0xFFFFFFFE is the largest even size an element can
  // state.
  if (total > 0xFFFFFFFEull) return kRleNoMemory;
  // A two-byte run gives at most 128 bytes, so no segment expands beyond 64 times its length
  // (plus one run for an odd last byte): the fragments of the frames can give at most 64 times
  // their bytes. Frames claimed beyond that have nothing behind them.
  std::uint64_t can_give = 0;
  // Counts the same fragments that the decode loop below will use: from item 1, skipping items
  // without a value, up to the number of frames. One frame of 262144 bytes thus needs a fragment
  // of at least 4096 bytes.
  for (std::size_t i = 1, k = 0;
       i < ItemCount(*info.pixel) && k < static_cast<std::size_t>(info.frames); ++i) {
    const DICOMDataObject* item = info.pixel->SQObjectArray->Get(static_cast<std::uint32_t>(i));
    if (const VR* value = item ? item->GetVR(tag::Item) : nullptr) {
      can_give += 64ull * value->Length;
      ++k;
    }
  }
  if (total > can_give) return kRleBadFragment;
  try {
    // Frames for which no fragment follows keep this fill, and the result is still kRleOk.
    out.assign(frame * static_cast<std::size_t>(info.frames), 0xFF);
  } catch (const std::bad_alloc&) {
    return kRleNoMemory;
  }
  std::size_t k = 0;
  for (std::size_t i = 1; i < ItemCount(*info.pixel) && k < static_cast<std::size_t>(info.frames);
       ++i) {
    const DICOMDataObject* item = info.pixel->SQObjectArray->Get(static_cast<std::uint32_t>(i));
    const VR* value = item ? item->GetVR(tag::Item) : nullptr;
    if (!value) continue;  // a sequence delimiter
    // A fragment shorter than the 64-byte header cannot be decoded. On each failure `out` is
    // emptied, so no partly decoded frames reach the caller.
    if (!value->Data || value->Length < 64) {
      out.clear();
      return kRleBadFragment;
    }
    // One fragment holds one frame, and `k` counts only items with a value, so skipped items leave
    // no gap in the output.
    const int result =
        DecodeRLEFrame({static_cast<const std::uint8_t*>(value->Data), value->Length}, shape,
                       {out.data() + k * frame, frame});
    if (result != kRleOk) {
      out.clear();
      return result;
    }
    ++k;
  }
  return kRleOk;
}

int DecompressImage(std::unique_ptr<DICOMDataObject>& object, int& changed) {
  changed = 0;
  if (!object) return 0;
  const bool private_stream =
      object->GetVR(tag::PixelDataPrivate) && !object->GetVR(tag::PixelData);
  const VR* pixel = object->GetVR(tag::PixelData);
  if (pixel && pixel->IsSequence()) {
    const std::string_view ts = RawSyntax(*object);
    bool encapsulated = true;
    // The UIDs are told apart by length and one character, pad byte included. RLE,
    // 1.2.840.10008.1.2.5, has 19 characters and is stored as 20, with the 5 at index 18. JPEG-LS
    // (.4.80 and .4.81) and JPEG 2000 (.4.90 and .4.91) have 22, with the 8 or 9 at index 20. An
    // empty syntax is judged by the fragment alone.
    if (ts.empty() || (ts.size() == 20 && ts[18] == '5')) {
      if (HasRleSignature(*pixel) && TryRle(*object, changed)) encapsulated = false;
    } else if (ts.size() == 22 && ts[20] == '8') {
      if (!DecompressJPEGLS(*object)) {
        ConsoleSink.Printf("***[DecompressImage]: failed to decompress JpegLS\n");
        return 0;
      }
      changed = 1;
      return 1;
    } else if (ts.size() == 22 && ts[20] == '9') {
      if (!OpenJP2Decompress(*object)) {
        ConsoleSink.Printf("***[DecompressImage]: failed to decompress JP2000\n");
        return 0;
      }
      Add(tarvo::Statistics().DecompressJpeg2000);
      changed = 1;
      return 1;
    }
    // A JPEG-family decode ends the operation: no colour step follows it.
    if (encapsulated) return DecompressJpegStep(object, changed);
  }
  if (private_stream) {
    if (!DecompressVEKImage(*object)) return 0;
    changed = 1;
  }
  const VR* pi = object->GetVR(tag::PhotometricInterpretation);
  // "PALETTE COLOR" has 13 characters and is padded to 14.
  if (pi && pi->Length == 14 && pi->text().substr(0, 13) == "PALETTE COLOR") {
    (void)DecodePalette(*object);
    Add(tarvo::Statistics().DePaletted);
    object->SetUS(tag::PlanarConfiguration, 0);
    changed = 1;
  }
  // Planes are interleaved before the colour step, because YbrToRgb works on neighbouring triples.
  Deplane(*object, changed);
  YbrToRgb(*object, changed);
  return 1;
}

}  // namespace tarvo::codec
