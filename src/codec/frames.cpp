/*
 * Reduces the pixel data of a DICOM object to fewer frames, pixels or samples and brings the
 * attributes that describe it into line. Frame selection goes through Select, which then works
 * either on a list of fragments or on one plain buffer. Plain data is compacted inside its own
 * buffer from front to back; this works because a result element lands at or before the place it
 * is read from. CopyOfFrame differs in that it builds a second object and only reads its source.
 */
#include "codec/frames.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "codec/image_info.h"
#include "codec/object_codecs.h"
#include "dicomlib/data/tags.h"
#include "runtime/statistics.h"

namespace tarvo::codec {
namespace {

// NumberOfFrames: decimal text of at most its first 10 characters; `absent` when it has none.
long long Frames(const DICOMDataObject& object, long long absent) {
  const VR* v = object.GetVR(tag::NumberOfFrames);
  if (!v || v->empty()) return absent;
  // The copy supplies the terminating zero that strtoll needs. Ten characters cannot overflow 64
  // bits. "16 " gives 16, and text that does not begin with a number gives 0, not `absent`.
  const std::string text(v->text().substr(0, 10));
  return std::strtoll(text.c_str(), nullptr, 10);
}

void SetFrames(DICOMDataObject& object, long long k) {
  object.SetStringVR(tag::NumberOfFrames, std::to_string(k), vrtype::IS, true);
}

std::unique_ptr<DICOMDataObject> CopyItem(const DICOMDataObject& item) {
  return CloneDICOMObject(&item);
}

// Rows x columns x samples x BitsAllocated / 8; 0 when the product does not fit 64 bits (each
// attribute may be read from four bytes), which no pixel data can hold anyway.
std::uint64_t PlainFrameBytes(const DICOMDataObject& object) {
  // Worked in bits and divided at the end: 512 x 512 x 1 sample x 16 bits is 4194304 bits, so
  // 524288 bytes.
  std::uint64_t bits = object.GetUINT(tag::Rows);
  // A SamplesPerPixel that reads as 0 counts as one sample, so it does not turn the whole product
  // into 0.
  for (std::uint64_t factor : {static_cast<std::uint64_t>(object.GetUINT(tag::Columns)),
                               std::max<std::uint64_t>(1, object.GetUINT(tag::SamplesPerPixel)),
                               static_cast<std::uint64_t>(object.GetUINT(tag::BitsAllocated))}) {
    if (__builtin_mul_overflow(bits, factor, &bits)) return 0;
  }
  return bits / 8;
}

// Whether `frames` frames of `frame_bytes` fit in `length` bytes, without overflowing.
bool Holds(std::uint64_t length, std::uint64_t frame_bytes, std::uint64_t frames) {
  // Dividing avoids a product that could wrap. With length 1000 and 3 frames the quotient is 333,
  // so frames of 333 bytes fit and frames of 334 (1002 in all) do not. Testing for 0 first keeps
  // the division defined.
  return frames == 0 || frame_bytes <= length / frames;
}

// Frames first, first + step, ... up to last (0 <= first <= last < frames). The range is walked
// only after the pixel data was found to hold every frame, so the count of frames claimed by
// NumberOfFrames never sizes anything by itself.
struct FrameRange {
  long long first = 0;
  long long last = 0;
  long long step = 1;
  template <typename F>
  void ForEach(F&& f) const {
    // The step must be at least 1 or the loop would not end; ExtractFrames and ExtractFrame see to
    // that. The 64-bit counter lets k + step pass an int-sized `last` without overflow.
    for (long long k = first; k <= last; k += step) f(k);
  }
  // The division drops a partial last step: first 2, last 9, step 3 gives 7 / 3 + 1 = 3, for
  // frames 2, 5 and 8.
  std::uint64_t count() const { return static_cast<std::uint64_t>((last - first) / step + 1); }
};

// The fragments of the chosen frames (one fragment per frame), or false when the data does not
// hold exactly one fragment for each frame.
bool SelectFragments(VR& pixel, long long frames, const FrameRange& chosen,
                     bool keep_offset_entry) {
  const std::size_t items = ItemCount(pixel);
  // Item 0 is the offset table, so a usable list has at least one more item behind it.
  if (items < 2) return false;
  // Trailing delimiter items are not fragments.
  std::size_t fragments = 0;
  for (std::size_t i = 1; i < items; ++i) {
    const DICOMDataObject* item = pixel.SQObjectArray->Get(static_cast<std::uint32_t>(i));
    if (item && item->GetVR(tag::Item)) ++fragments;
  }
  // An exact match is required because frame f is fetched as item f + 1 below; a frame split over
  // several fragments would break that mapping.
  if (static_cast<long long>(fragments) != frames) return false;
  // The new list is completed before the old one is given up, since its items are cloned from the
  // old one.
  auto list = std::make_unique<SequenceItems>();
  auto table = CopyItem(*pixel.SQObjectArray->Get(0));
  if (VR* offsets = table->GetVR(tag::Item)) {
    // A single kept frame starts at offset 0, so a table that has an entry shrinks to one 4-byte
    // entry set to zero. For a range the table is emptied, because the old offsets no longer match
    // the fragments that remain.
    offsets->Length = (keep_offset_entry && offsets->Length >= 4) ? 4 : 0;
    if (keep_offset_entry && offsets->Length == 4 && offsets->Data)
      std::memset(offsets->Data, 0, 4);
  }
  list->Add(table.release());
  chosen.ForEach([&](long long f) {
    list->Add(CopyItem(*pixel.SQObjectArray->Get(static_cast<std::uint32_t>(f + 1))).release());
  });
  auto delimiter = std::make_unique<DICOMDataObject>();
  delimiter->Push(std::make_unique<VR>(tag::SequenceDelimitationItem.group,
                                       tag::SequenceDelimitationItem.element, 0, false));
  list->Add(delimiter.release());
  // Nothing before this point alters `pixel`, so the refusals above leave it as it was.
  pixel.Reset();
  pixel.SQObjectArray = std::move(list);
  return true;
}

// Packs the chosen frames at the front of the buffer and shortens the value. All checks come
// before the first move, and they cover every frame claimed, not just the chosen ones.
bool SelectPlain(VR& pixel, std::uint64_t frame_bytes, const FrameRange& chosen, long long frames) {
  if (frame_bytes == 0 || pixel.IsSequence() || !pixel.Data) return false;
  if (frames < 0 || !Holds(pixel.Length, frame_bytes, static_cast<std::uint64_t>(frames))) {
    return false;
  }
  auto* data = static_cast<std::uint8_t*>(pixel.Data);
  std::size_t j = 0;
  chosen.ForEach([&](long long f) {
    // Slot j is never beyond frame f, because the range starts at 0 or later and advances by at
    // least 1, so no frame still to be read is overwritten. Frames 1, 3, 5 go to slots 0, 1, 2.
    // When j equals f the two areas coincide, which memmove allows.
    std::memmove(data + j * frame_bytes, data + static_cast<std::uint64_t>(f) * frame_bytes,
                 frame_bytes);
    ++j;
  });
  std::uint64_t length = frame_bytes * chosen.count();
  // DICOM values have even length. The pad byte is written only if the old value was longer, which
  // keeps the write inside the buffer.
  if ((length & 1) && length < pixel.Length) data[length++] = 0;
  pixel.Length = static_cast<std::uint32_t>(length);
  return true;
}

// Common end of ExtractFrames and ExtractFrame, which have already checked the range against
// NumberOfFrames. The attributes are changed only after the pixel data was cut successfully.
int Select(DICOMDataObject& object, const FrameRange& chosen, bool single) {
  const long long frames = Frames(object, 0);
  (void)DecompressVEKImage(object);
  // Fetched after the decompression step, so the choice between fragments and plain bytes rests on
  // the form the data has now.
  VR* pixel = object.GetVR(tag::PixelData);
  if (!pixel) return 0;
  if (pixel->IsSequence()) {
    if (!SelectFragments(*pixel, frames, chosen, single)) return 0;
  } else if (!SelectPlain(*pixel, PlainFrameBytes(object), chosen, frames)) {
    return 0;
  }
  if (single) {
    // The trailing space gives the value the even length that DICOM asks for.
    object.SetStringVR(tag::NumberOfFrames, "1 ", vrtype::IS, true);
  } else {
    SetFrames(object, static_cast<long long>(chosen.count()));
    object.DeleteVR(0x200D, 0x3016);
  }
  return 1;
}

// A request decides alone: once it is given, `size` is not consulted. A negative `size` becomes 0,
// which both callers treat as no limit.
std::uint32_t Limit(const DICOMDataObject* request, int size) {
  return request ? request->GetUINT(tag::DownsizeLimit)
                 : static_cast<std::uint32_t>(std::max(size, 0));
}

}  // namespace

// One frame as an object of its own: the attributes and that frame only.
std::unique_ptr<DICOMDataObject> CopyOfFrame(const DICOMDataObject& source, int frame) {
  auto copy = std::make_unique<DICOMDataObject>();
  for (const VR& vr : source) {
    // PixelData is left for the end, where it is added with one frame instead of all of them.
    if (vr.Group == tag::PixelData.group && vr.Element == tag::PixelData.element) continue;
    if (vr.IsSequence()) continue;  // sequences do not shape a rendering
    copy->Push(VR::Copy(vr.Group, vr.Element, vr.bytes(), vr.TypeCode));
  }
  const VR* pixel = source.GetVR(tag::PixelData);
  if (!pixel) return copy;
  if (!pixel->IsSequence()) {
    std::uint64_t bytes = PlainFrameBytes(source);
    // Frame 2 ends where a third frame ends, so room for frame + 1 frames is asked for. The
    // negative test comes first because the cast would turn -1 into a huge number. A frame that is
    // not there sets `bytes` to 0, and the copy gets an empty PixelData.
    if (frame < 0 || !Holds(pixel->Length, bytes, static_cast<std::uint64_t>(frame) + 1)) bytes = 0;
    const std::uint64_t at = bytes * static_cast<std::uint64_t>(frame);
    copy->Push(VR::Copy(pixel->Group, pixel->Element, pixel->bytes().subspan(bytes ? at : 0, bytes),
                        pixel->TypeCode));
    copy->SetStringVR(tag::NumberOfFrames, "1 ", vrtype::IS);
    return copy;
  } else {
    auto element = std::make_unique<VR>(pixel->Group, pixel->Element, 0, false);
    element->TypeCode = pixel->TypeCode;
    const std::uint32_t items = pixel->SQObjectArray->Count;
    // The offset table and the one fragment of the frame.
    for (std::uint32_t i : {0u, static_cast<std::uint32_t>(frame + 1)}) {
      // A frame without a fragment is skipped here, which leaves just the offset table in the
      // copy.
      if (i < items) element->AddItem(CloneDICOMObject(pixel->SQObjectArray->Get(i)));
    }
    copy->Push(std::move(element));
    copy->SetStringVR(tag::NumberOfFrames, "1 ", vrtype::IS);
    return copy;
  }
}

int GetNumberOfFrames(const DICOMDataObject& object) { return static_cast<int>(Frames(object, 0)); }

int ExtractFrames(DICOMDataObject& object, int first, int last, int step) {
  const long long n = Frames(object, 0);
  // A single-frame object is refused as well, since there is nothing to select from.
  if (n < 2 || first < 0 || first >= n) return 0;
  // A `last` beyond the end means up to the final frame: with 10 frames, first 2, last 99 and step
  // 3, it becomes 9 and frames 2, 5 and 8 stay.
  last = static_cast<int>(std::min<long long>(last, n - 1));
  // Zero and negative steps count as 1; FrameRange relies on a positive step.
  if (step < 2) step = 1;
  if (last < first) return 0;
  return Select(object, {first, last, step}, false);
}

int ExtractFrame(DICOMDataObject& object, int frame) {
  const long long n = Frames(object, 0);
  if (n < 2 || frame < 0 || frame >= n) return 0;
  // A range of one frame; the `true` makes Select keep a single offset entry and write the count
  // as "1 ".
  return Select(object, {frame, frame, 1}, true);
}

int NeedsDownsize(const DICOMDataObject& object, const DICOMDataObject* request, int size) {
  const std::uint32_t limit = Limit(request, size);
  if (limit == 0) return 0;
  const std::uint32_t rows = object.GetUINT16(tag::Rows);
  const std::uint32_t columns = object.GetUINT16(tag::Columns);
  // Both factors are at most 65535, so the product fits 32 bits and is 0 only when a side is 0.
  if (rows * columns == 0) return 0;
  return (rows > limit || columns > limit) ? 1 : 0;
}

int DownsizeImage(DICOMDataObject& object, const DICOMDataObject* request, int size) {
  const std::uint32_t limit = Limit(request, size);
  if (request) {
    // The frame is picked before the frame count is tested, so a multi-frame object can still be
    // downsized when the request names a frame. The result is dropped because an object that has
    // just one frame is refused there, yet can go on here.
    if (const VR* frame = request->GetVR(tag::DownsizeFrame)) {
      (void)ExtractFrame(object, static_cast<int>(frame->GetUINT()));
    }
  }
  // Without a limit the frame selection above is the whole job.
  if (limit == 0) return 1;
  if (Frames(object, 0) > 1) return 0;
  const std::uint32_t rows = object.GetUINT16(tag::Rows);
  const std::uint32_t columns = object.GetUINT16(tag::Columns);
  if (rows * columns == 0 || (rows <= limit && columns <= limit)) return 1;
  // Relaxed order is enough for a plain counter that orders no other data.
  tarvo::Statistics().DownSizeImage.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t larger = std::max(rows, columns);
  // Division rounded up: 2000 pixels with limit 512 gives 2511 / 512 = 4, so 500 pixels remain.
  // Rounding down would give 3 and leave 666, over the limit.
  const std::uint32_t f = (larger + limit - 1) / limit;
  const VR* spacing = object.GetVR(tag::PixelSpacing);
  if (!spacing || spacing->empty()) return 1;
  const std::string text(spacing->text());
  const float s1 = std::strtof(text.c_str(), nullptr);
  const auto slash = text.find('\\');
  // PixelSpacing is row spacing, backslash, column spacing; a lone value serves for both.
  const float s2 = slash == std::string::npos ? s1 : std::strtof(text.c_str() + slash + 1, nullptr);
  if (!DecompressVEKImage(object)) return 0;
  VR* pixel = object.GetVR(tag::PixelData);
  if (!pixel || pixel->IsSequence() || !pixel->Data) return 1;
  const std::uint64_t p = static_cast<std::uint64_t>(rows) * columns;
  const std::uint64_t length = pixel->Length;
  // The bytes per pixel are derived from the length, with one spare byte tolerated as padding: 5 x
  // 5 pixels in 26 bytes leave remainder 1 and give 1 byte per pixel. More than 4 bytes per pixel
  // is left alone.
  if (length < p || length % p > 1 || length / p > 4) return 1;
  const std::size_t b = static_cast<std::size_t>(length / p);
  // At least one row stays: 3 rows by 3000 columns with factor 6 would otherwise give 3 / 6 = 0
  // rows.
  const std::uint32_t new_rows = std::max<std::uint32_t>(rows / f, 1) & 0xFFFF;
  const std::uint32_t new_columns = std::max<std::uint32_t>(columns / f, 1) & 0xFFFF;
  auto* data = static_cast<std::uint8_t*>(pixel->Data);
  for (std::uint32_t r = 0; r < new_rows; ++r) {
    for (std::uint32_t c = 0; c < new_columns; ++c) {
      // Row by row in ascending order, the target index r * new_columns + c never exceeds the
      // source index, so pixels are read before they can be overwritten.
      std::memmove(
          data + (static_cast<std::size_t>(r) * new_columns + c) * b,
          data + (static_cast<std::size_t>(r) * f * columns + static_cast<std::size_t>(c) * f) * b,
          b);
    }
  }
  object.SetUS(tag::Rows, static_cast<std::uint16_t>(new_rows));
  object.SetUS(tag::Columns, static_cast<std::uint16_t>(new_columns));
  char value[64];
  // Uses the true ratio instead of f, because the division above may have dropped a remainder:
  // 1001 rows cut to 500 scale the spacing by 2.002, not 2.
  const float n1 = s1 * static_cast<float>(rows) / static_cast<float>(new_rows);
  const float n2 = s2 * static_cast<float>(columns) / static_cast<float>(new_columns);
  if (slash == std::string::npos) {
    std::snprintf(value, sizeof value, "%g", n1);
  } else {
    std::snprintf(value, sizeof value, "%g\\%g", n1, n2);
  }
  object.SetStringVR(tag::PixelSpacing, value, vrtype::DS, true);
  std::uint64_t new_length = static_cast<std::uint64_t>(b) * new_rows * new_columns;
  if ((new_length & 1) && new_length < pixel->Length) data[new_length++] = 0;
  pixel->Length = static_cast<std::uint32_t>(new_length);
  return 2;
}

int CropAndToMono(DICOMDataObject& object, bool to_grey, bool crop, int left, int right, int top,
                  int bottom) {
  if (!to_grey && !crop) return 0;
  const VR* rows_vr = object.GetVR(tag::Rows);
  const VR* columns_vr = object.GetVR(tag::Columns);
  const VR* bits_vr = object.GetVR(tag::BitsAllocated);
  if (!rows_vr || !columns_vr || !bits_vr) return 0;
  // Read as signed 16-bit, so a side above 32767 turns negative and is refused by the check below.
  const auto rows = static_cast<std::int16_t>(object.GetUINT16(tag::Rows));
  const auto columns = static_cast<std::int16_t>(object.GetUINT16(tag::Columns));
  const auto bits = static_cast<std::int16_t>(object.GetUINT16(tag::BitsAllocated));
  std::int64_t samples = object.GetVR(tag::SamplesPerPixel)
                             ? static_cast<std::int16_t>(object.GetUINT16(tag::SamplesPerPixel))
                             : 1;
  if (rows <= 0 || columns <= 0 || bits <= 0 || samples <= 0 || bits % 8) return 0;
  // Cannot overflow: with each factor limited to a positive 16-bit value, the product stays below
  // 1.2e18, inside the 64-bit range.
  const std::int64_t frame_bytes = static_cast<std::int64_t>(rows) * columns * bits * samples / 8;
  if (to_grey) {
    if (samples != 3 || bits != 8 ||
        object.GetString(tag::PhotometricInterpretation).compare(0, 3, "RGB") != 0) {
      return 0;
    }
  }
  if (crop && !(left >= 0 && left < right && right < columns - 1 && top >= 0 && top < bottom &&
                bottom < rows - 1)) {
    return 0;
  }
  VR* pixel = object.GetVR(tag::PixelData);
  // A count of 0 (or no number) still describes the one image the pixel data holds.
  long long frames = Frames(object, 1);
  if (frames == 0) frames = 1;
  if (!pixel || pixel->IsSequence() || !pixel->Data || frames < 0) return 0;
  // Every frame must be there before any is changed.
  // (Compared by division: a frame count of ten digits times a large frame overflows.)
  if (frames > 0 && frame_bytes > static_cast<std::int64_t>(pixel->Length) / frames) return 0;
  const std::int64_t out_samples = to_grey ? 1 : samples;
  // The bounds are inclusive: left 10 and right 19 give 10 columns.
  const std::int64_t width = crop ? right - left + 1 : columns;
  const std::int64_t height = crop ? bottom - top + 1 : rows;
  const std::int64_t sample_bytes = bits / 8;
  const std::int64_t out_frame = width * height * out_samples * sample_bytes;
  auto* data = static_cast<std::uint8_t*>(pixel->Data);
  std::vector<std::uint8_t> grey;
  for (long long i = 0; i < frames; ++i) {
    // An output frame is no larger than an input frame, so writing frame i ends before the source
    // of frame i + 1 begins.
    const std::uint8_t* source = data + i * frame_bytes;
    std::int64_t row_bytes = static_cast<std::int64_t>(columns) * samples * sample_bytes;
    if (to_grey) {
      grey.resize(static_cast<std::size_t>(rows) * columns);
      for (std::size_t p = 0; p < grey.size(); ++p) {
        // Adding 1 rounds the mean to the nearest value: 10, 10, 12 gives 33 / 3 = 11, and 10, 10,
        // 11 gives 32 / 3 = 10. White gives 766 / 3 = 255, so the byte cannot overflow.
        grey[p] = static_cast<std::uint8_t>(
            (source[3 * p] + source[3 * p + 1] + source[3 * p + 2] + 1) / 3);
      }
      // From here the crop reads the grey copy, which has one byte per pixel, so the row length
      // must change with it.
      source = grey.data();
      row_bytes = columns;
    }
    std::uint8_t* dest = data + i * out_frame;
    const std::int64_t pixel_bytes = out_samples * sample_bytes;
    for (std::int64_t r = 0; r < height; ++r) {
      const std::int64_t from_row = crop ? top + r : r;
      const std::int64_t from_col = crop ? left : 0;
      // Without grey conversion, source and target share a buffer and may overlap, hence memmove.
      std::memmove(dest + r * width * pixel_bytes,
                   source + from_row * row_bytes + from_col * pixel_bytes,
                   static_cast<std::size_t>(width * pixel_bytes));
    }
  }
  std::int64_t length = out_frame * frames;
  if ((length & 1) && length < static_cast<std::int64_t>(pixel->Length)) data[length++] = 0;
  pixel->Length = static_cast<std::uint32_t>(length);
  if (crop) {
    object.SetUS(tag::Rows, static_cast<std::uint16_t>(height));
    object.SetUS(tag::Columns, static_cast<std::uint16_t>(width));
  }
  if (to_grey) {
    object.SetUS(tag::SamplesPerPixel, 1);
    object.SetStringVR(tag::PhotometricInterpretation, "MONOCHROME2 ", vrtype::CS, false);
  }
  return 1;
}

}  // namespace tarvo::codec
