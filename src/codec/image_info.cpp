/*
 * Gathers what the attributes say about pixel data into an ImageInfo and supplies the steps that
 * encoders and decoders share. ImageData comes first, since the later functions trust its fields.
 * To encode, EncodeAllFrames cuts the plain value into frames, brings each into interleaved
 * samples and passes it to a callback; PutFragments can then store the results. For decoding,
 * Fragments collects the compressed streams, and PutDecodedFrames stores the samples and corrects
 * the bit attributes.
 */
#include "codec/image_info.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "codec/pixel_layout.h"
#include "dicomlib/data/tags.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/text.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;
using tarvo::DebugSink;

// The largest even length below 0xFFFFFFFF, which DICOM reserves for undefined length.
constexpr std::uint64_t kMaxValue = 0xFFFFFFFEull;

// Leading decimal digits (with a sign) of at most the first 10 characters.
long long LeadingNumber(std::string_view text) {
  // Ten characters keep the value far from overflowing. " -12x" gives -12, and text without digits
  // gives 0.
  text = text.substr(0, std::min<std::size_t>(text.size(), 10));
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // Either sign is stepped over, but only a minus negates.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    value = value * 10 + (text[i++] - '0');
  }
  return negative ? -value : value;
}

// Turns the colour text into a code. Whatever is not recognised as an uncompressed colour space is
// treated as RGB, with relabel_rgb set so that a caller can tell this from a real "RGB".
void Classify(ImageInfo& info) {
  const std::string& text = info.colour_text;
  info.colour_code = kRGB;
  if (text.size() < 3) {
    info.relabel_rgb = true;
    return;
  }
  if (tarvo::text::EqualsNoCase(text, "RGB")) return;
  if (text.size() > 6 && tarvo::text::StartsWithNoCase(text, "YBR_")) {
    const std::string_view rest = std::string_view(text).substr(4);
    // The length tests come before the tails are cut and compared: "YBR_FULL" has 8 characters and
    // "YBR_FULL_422" has 12.
    if (text.size() > 7 && tarvo::text::StartsWithNoCase(rest, "FULL")) {
      info.colour_code = (text.size() > 11 && tarvo::text::StartsWithNoCase(rest.substr(4), "_422"))
                             ? kYBRFull422
                             : kYBRFull;
      return;
    }
    if (text.size() > 14 && tarvo::text::StartsWithNoCase(rest, "PARTIAL_42")) {
      // Position 14 is the last digit of "YBR_PARTIAL_420"; the length test above makes it
      // readable. Anything other than '0' there is taken as 422.
      info.colour_code = text[14] == '0' ? kYBRPartial420 : kYBRPartial422;
      return;
    }
    if (tarvo::text::EqualsNoCase(rest, "ICT") || tarvo::text::EqualsNoCase(rest, "RCT")) {
      info.relabel_rgb = true;
      DebugSink.Printf(
          "Warn[%s]: Uncompressed colorspace can not be YBR_ICT or YBR_RCT, Trying RGB\n",
          info.operation.c_str());
      return;
    }
  }
  info.relabel_rgb = true;
  DebugSink.Printf("***[%s]: Unknown or unsuported color space %s, Trying RGB\n",
                   info.operation.c_str(), text.c_str());
}

}  // namespace

bool ImageData(ImageInfo& info, DICOMDataObject* object, std::string_view operation, bool colour) {
  // Starts from a fresh record, so a reused `info` carries nothing over from an earlier object.
  info = ImageInfo{};
  info.operation = operation.empty() ? "Unknown" : std::string(operation);
  const char* op = info.operation.c_str();
  if (!object) {
    DebugSink.Printf("***[ImageData]: Passed a bad data dicom object from: %s.\n", op);
    return false;
  }
  info.object = object;
  if (const VR* v = object->GetVR(tag::NumberOfFrames); v && !v->empty()) {
    const long long frames = LeadingNumber(v->text());
    if (frames < 0 || frames > 0x7FFFFFFF) {
      ConsoleSink.Printf("***[%s]: Bad number of frames: %lld.\n", op, frames);
      return false;
    }
    // A count of 0, like a missing one, leaves the default of ImageInfo in place.
    if (frames > 0) info.frames = static_cast<int>(frames);
  }
  info.rows = object->GetUINT(tag::Rows);
  if (info.rows == 0) {
    DebugSink.Printf("***[%s]: Failed to get image height.\n", op);
    return false;
  }
  info.columns = object->GetUINT(tag::Columns);
  if (info.columns == 0) {
    ConsoleSink.Printf("***[%s]: Failed to get image width.\n", op);
    return false;
  }
  info.samples = object->GetByte(tag::SamplesPerPixel.group, tag::SamplesPerPixel.element);
  if (info.samples == 0) info.samples = 1;
  info.bits_allocated = object->GetByte(tag::BitsAllocated.group, tag::BitsAllocated.element);
  info.bits_stored = object->GetByte(tag::BitsStored.group, tag::BitsStored.element);
  // Stored and allocated bits stand in for each other when one is missing, and both become 8 when
  // neither is given. The order matters: the last line can only see 0 if both were 0.
  if (info.bits_stored == 0) info.bits_stored = info.bits_allocated;
  if (info.bits_allocated == 0) info.bits_allocated = info.bits_stored;
  if (info.bits_allocated == 0) info.bits_allocated = info.bits_stored = 8;
  // Either number above 8 means two bytes: 12 bits stored in 16 give 2.
  info.bytes_per_sample = (info.bits_allocated > 8 || info.bits_stored > 8) ? 2 : 1;
  info.is_signed =
      object->GetByte(tag::PixelRepresentation.group, tag::PixelRepresentation.element) != 0;
  info.colour_text =
      tarvo::text::TrimPadding(object->GetString(tag::PhotometricInterpretation, 18));
  // Callers that pass `colour` as false skip both the check for three components and the
  // classification.
  if (colour && info.samples != 1) {
    if (info.samples != 3) {
      ConsoleSink.Printf("***[%s]: Unsuported number of components: %d.\n", op, info.samples);
      return false;
    }
    Classify(info);
    info.planar =
        object->GetByte(tag::PlanarConfiguration.group, tag::PlanarConfiguration.element) == 1;
  }
  info.plane_bytes = info.pixels() * static_cast<std::uint64_t>(info.bytes_per_sample);
  info.frame_bytes = info.plane_bytes * static_cast<std::uint64_t>(info.samples);
  // For 512 x 512 pixels of 2 bytes, one sample and 10 frames: 524288 bytes per frame, 5242880 in
  // total.
  info.total_bytes = info.frame_bytes * static_cast<std::uint64_t>(info.frames);
  if (info.total_bytes > kMaxValue) {
    ConsoleSink.Printf("***[%s]: Image of %llu bytes is too large.\n", op,
                       static_cast<unsigned long long>(info.total_bytes));
    return false;
  }
  if (tarvo::GetDebugLevel() > 1) {
    DebugSink.Printf("Debug[%s]: H = %u, W = %u, Bits = %d in %d, Components = %d, Frames = %d\n",
                     op, info.rows, info.columns, info.bits_stored, info.bits_allocated,
                     info.samples, info.frames);
    if (info.samples > 1) DebugSink.Printf("Color = %s\n", info.colour_text.c_str());
  }
  // Looked up last, so when only the pixel data is missing, the other fields are already filled in
  // although the result is false.
  info.pixel = object->GetVR(tag::PixelData);
  if (!info.pixel) {
    ConsoleSink.Printf("***[%s]: No image VR\n", op);
    return false;
  }
  return true;
}

// The size of a frame as it lies in the plain value, which can be smaller than frame_bytes, the
// size with one value per sample.
std::uint64_t StoredFrameBytes(const ImageInfo& info) {
  const std::uint64_t pixels = info.pixels();
  if (info.samples == 3 && info.bytes_per_sample == 1) {
    // In 4:2:2 two pixels share one pair of colour values, so 4 bytes serve 2 pixels; in 4:2:0 it
    // is 6 bytes for 4 pixels. At 100 x 100 pixels that is 20000 and 15000 bytes, against 30000 in
    // full.
    if (info.colour_code == kYBRFull422 || info.colour_code == kYBRPartial422) return pixels * 2;
    if (info.colour_code == kYBRPartial420) return pixels * 3 / 2;
  }
  if (info.samples == 1 && info.bits_allocated < 8) {
    // Samples narrower than a byte are packed across the frame, rounded up: 100 pixels of 1 bit
    // take 107 / 8 = 13 bytes.
    return (pixels * static_cast<std::uint64_t>(info.bits_allocated) + 7) / 8;
  }
  return info.frame_bytes;
}

// The spans point into the PixelData value and hold no copy, so they must not be used once that
// value is replaced.
bool PlainFrames(const ImageInfo& info, std::vector<std::span<const std::uint8_t>>& frames) {
  frames.clear();
  const char* op = info.operation.c_str();
  if (!info.pixel || info.pixel->IsSequence() || info.pixel->empty() ||
      info.pixel->Length == 0xFFFFFFFF) {
    ConsoleSink.Printf("***[%s]: No plain image data found\n", op);
    return false;
  }
  const std::uint64_t each = StoredFrameBytes(info);
  const auto* data = static_cast<const std::uint8_t*>(info.pixel->Data);
  // Extra bytes at the end, such as padding, are accepted; only a shortage is refused.
  if (each == 0 || info.pixel->Length < each * static_cast<std::uint64_t>(info.frames)) {
    ConsoleSink.Printf("***[%s]: Pixel data of %u bytes is shorter than %d frames of %llu bytes.\n",
                       op, info.pixel->Length, info.frames, static_cast<unsigned long long>(each));
    return false;
  }
  for (int k = 0; k < info.frames; ++k) {
    frames.emplace_back(data + each * static_cast<std::uint64_t>(k), each);
  }
  return true;
}

// The count includes the offset table and any delimiter, so it is not the number of fragments.
std::size_t ItemCount(const VR& pixel) {
  return pixel.SQObjectArray ? pixel.SQObjectArray->Count : 0;
}

// Returns views into the items of `pixel`, valid as long as those items live. A non-empty `header`
// keeps just the fragments that begin with these bytes.
std::vector<std::span<const std::uint8_t>> Fragments(const VR& pixel,
                                                     std::span<const std::uint8_t> header) {
  std::vector<std::span<const std::uint8_t>> out;
  const std::size_t count = ItemCount(pixel);
  // Starts at 1 to pass over the offset table.
  for (std::size_t i = 1; i < count; ++i) {
    const DICOMDataObject* item = pixel.SQObjectArray->Get(static_cast<std::uint32_t>(i));
    const VR* value = item ? item->GetVR(tag::Item) : nullptr;
    // Delimiters have no Item element and drop out here, together with empty fragments.
    if (!value || value->empty() || value->Length == 0xFFFFFFFF) continue;
    std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(value->Data),
                                        value->Length);
    if (!header.empty() && (bytes.size() < header.size() ||
                            std::memcmp(bytes.data(), header.data(), header.size()) != 0)) {
      continue;
    }
    out.push_back(bytes);
  }
  return out;
}

namespace {

std::unique_ptr<DICOMDataObject> MakeItem(std::uint16_t element,
                                          std::span<const std::uint8_t> bytes) {
  auto item = std::make_unique<DICOMDataObject>();
  auto vr =
      VR::Copy(0xFFFE, element, {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()});
  item->Push(std::move(vr));
  return item;
}

}  // namespace

// Builds the encapsulated form in its fixed order: an empty offset table, one item per fragment,
// then the sequence delimiter.
void PutFragments(VR& pixel, std::vector<std::vector<std::uint8_t>> fragments, bool words) {
  pixel.Reset();
  pixel.ReleaseMemory = 1;
  pixel.AddItem(MakeItem(0xE000, {}));
  for (auto& f : fragments) {
    pixel.AddItem(MakeItem(0xE000, f));
    // Frees each buffer as soon as its item is made, so the fragments are not all in memory twice.
    // A mere clear() would keep the capacity.
    std::vector<std::uint8_t>().swap(f);
  }
  pixel.AddItem(MakeItem(0xE0DD, {}));
  pixel.Length = 0;
  pixel.TypeCode = words ? vrtype::OW : vrtype::OB;
}

bool PutPlain(VR& pixel, std::vector<std::uint8_t> bytes, bool words) {
  // Pads to the even length that DICOM requires.
  if (bytes.size() & 1) bytes.push_back(0);
  // Allocated before the old value goes, so running out of memory loses nothing.
  VR::ValueBuffer value = VR::NewValue(std::max<std::size_t>(bytes.size(), 2));
  // At least 2 bytes are requested even for empty input, so a null buffer here means failure and
  // not an empty value. `pixel` is still untouched at this point.
  if (!value) return false;
  pixel.Reset();
  std::memcpy(value.get(), bytes.data(), bytes.size());
  pixel.Adopt(std::move(value), static_cast<std::uint32_t>(bytes.size()));
  pixel.TypeCode = words ? vrtype::OW : vrtype::OB;
  return true;
}

// For 12 bits `sign` is 0x0800 and `high` is 0xF000: 0x0FFF becomes 0xFFFF, which is -1, while
// 0x07FF stays 2047.
void SignExtend16(std::span<std::uint8_t> words, int bits) {
  // With 16 bits the sign is already in place, and other widths outside 1 to 15 would make the
  // shifts meaningless.
  if (bits <= 0 || bits >= 16) return;
  const std::uint16_t sign = static_cast<std::uint16_t>(1u << (bits - 1));
  const std::uint16_t high = static_cast<std::uint16_t>(~((1u << bits) - 1));
  for (std::size_t i = 0; i + 1 < words.size(); i += 2) {
    std::uint16_t v = static_cast<std::uint16_t>(words[i] | (words[i + 1] << 8));
    // Positive values get their upper bits cleared, so stray bits above the stored ones vanish as
    // well.
    v = (v & sign) ? static_cast<std::uint16_t>(v | high) : static_cast<std::uint16_t>(v & ~high);
    words[i] = v & 0xFF;
    words[i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

// Turns one stored frame into what an encoder takes: whole bytes or words, with colour interleaved
// and at full resolution. `layout` describes the result, not the stored form, and is adjusted
// along with each conversion.
bool PrepareFrame(const ImageInfo& info, std::span<const std::uint8_t> frame,
                  std::vector<std::uint8_t>& out, FrameLayout& layout, bool mask_signed,
                  CodecMessages& messages) {
  const std::size_t pixels = static_cast<std::size_t>(info.pixels());
  layout = {info.samples, info.bytes_per_sample, info.bits_stored, kMonochrome};
  if (info.samples == 1 && info.bits_allocated < 8) {
    out = UnpackBits(frame, info.bits_allocated);
    if (out.size() < pixels) {
      messages.Add("***[" + info.operation + "]: Can not change data to 8 bits wide.\n");
      return false;
    }
    // Cuts off samples that came from the padding bits of the last byte.
    out.resize(pixels);
    layout.bits_stored = std::min(info.bits_stored, 8);
    return true;
  }
  if (info.samples != 1 && info.samples != 3) return false;
  // Words that carry 8 bits or fewer are narrowed first, so the colour steps below see bytes.
  if (info.bytes_per_sample == 2 && info.bits_stored <= 8) {
    out = NarrowWordsToBytes(frame);
    layout.bytes_per_sample = 1;
  } else {
    out.assign(frame.begin(), frame.end());
  }
  if (info.samples == 3) {
    // The subsampled kinds are expanded below, so they count as full YBR from here on.
    layout.colour_code = info.colour_code == kRGB ? kRGB : kYBRFull;
    const bool subsampled = info.colour_code == kYBRFull422 || info.colour_code == kYBRPartial422 ||
                            info.colour_code == kYBRPartial420;
    // Tested after the narrowing, so subsampled words with up to 8 stored bits still pass.
    if (subsampled && layout.bytes_per_sample != 1) {
      messages.Add("***[" + info.operation +
                   "]: Subsampled colour of more than 8 bits is not supported.\n");
      return false;
    }
    switch (info.colour_code) {
      case kYBRFull422:
      case kYBRPartial422:
        out = ExpandYBR422(out);
        break;
      case kYBRPartial420:
        out = ExpandYBRPartial420(out, info.columns);
        break;
      default:
        // Only fully sampled colour can be stored plane by plane here; the expanded kinds come out
        // interleaved.
        if (info.planar) InterleaveFramePlanes(out, pixels, layout.bytes_per_sample);
        break;
    }
    const std::size_t want = pixels * 3 * static_cast<std::size_t>(layout.bytes_per_sample);
    // A short result is refused here, because the resize below would otherwise fill the gap with
    // zeros.
    if (out.size() < want) {
      messages.Add("***[" + info.operation + "]: Could not convert the colour samples.\n");
      return false;
    }
    out.resize(want);
  }
  if (mask_signed && info.is_signed && layout.bits_stored < 8 * layout.bytes_per_sample) {
    // Removes the sign extension above the stored bits: with 12 bits the mask is 0x0FFF, and -1
    // stored as 0xFFFF becomes 0x0FFF. SignExtend16 does the reverse after decoding.
    const unsigned mask = (1u << layout.bits_stored) - 1;
    if (layout.bytes_per_sample == 1) {
      for (auto& b : out) b = static_cast<std::uint8_t>(b & mask);
    } else {
      for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        const unsigned v = (out[i] | (out[i + 1] << 8)) & mask;
        out[i] = v & 0xFF;
        out[i + 1] = static_cast<std::uint8_t>(v >> 8);
      }
    }
  }
  return true;
}

// Nothing is written to the object here. On failure `fragments` may already hold the earlier
// frames, so it counts only when the result is true.
bool EncodeAllFrames(const ImageInfo& info, bool mask_signed, CodecMessages& messages,
                     const FrameEncoder& encode, std::vector<std::vector<std::uint8_t>>& fragments,
                     FrameLayout& layout) {
  std::vector<std::span<const std::uint8_t>> frames;
  if (!PlainFrames(info, frames)) return false;
  fragments.clear();
  fragments.reserve(frames.size());
  // Declared outside the loop so its memory is reused from frame to frame.
  std::vector<std::uint8_t> samples;
  for (const auto& frame : frames) {
    // `layout` is set again for each frame, but it depends on `info` alone, so the value left at
    // the end holds for all of them.
    if (!PrepareFrame(info, frame, samples, layout, mask_signed, messages)) return false;
    std::vector<std::uint8_t> out;
    if (!encode(samples, layout, out)) return false;
    fragments.push_back(std::move(out));
  }
  return true;
}

// Adjusts the attributes only where the new precision contradicts them: 8 bits in place of 16
// allocated lowers BitsAllocated to 8, and 12 bits in place of 8 sets BitsStored to 12 and HighBit
// to 11.
void UpdateBits(DICOMDataObject& object, int bits_allocated, int new_bits) {
  if (new_bits <= 8 && bits_allocated > 8) object.SetUSByte(tag::BitsAllocated, 8);
  if (new_bits > bits_allocated) {
    object.SetUSByte(tag::BitsStored, static_cast<std::uint32_t>(new_bits));
    object.SetUSByte(tag::HighBit, static_cast<std::uint32_t>(new_bits - 1));
  }
}

bool SetPhotometric(DICOMDataObject& object, std::string_view operation, std::string_view text) {
  // The frames prepared here are interleaved, so a planar mark left from the stored form would be
  // misread.
  if (object.GetByte(tag::PlanarConfiguration.group, tag::PlanarConfiguration.element) == 1) {
    object.SetUS(tag::PlanarConfiguration, 0);
  }
  if (object.SetStringVR(tag::PhotometricInterpretation, text, vrtype::CS) == 0) {
    ConsoleSink.Printf("***[%.*s]: Can not change VR 0x0028, 0x0004 to %.*s\n",
                       static_cast<int>(operation.size()), operation.data(),
                       static_cast<int>(text.size()), text.data());
    return false;
  }
  return true;
}

void SetTransferSyntax(DICOMDataObject& object, std::string_view uid) {
  object.SetStringVR(tag::TransferSyntaxUID, uid, vrtype::UI, false);
}

bool SizeDecodedFrames(const ImageInfo& info, std::uint64_t frame_bytes,
                       std::vector<std::uint8_t>& out) {
  // Sizes come from attributes and can be large, so running out of memory becomes a logged refusal
  // instead of an exception for the caller.
  try {
    out.assign(static_cast<std::size_t>(frame_bytes * static_cast<std::uint64_t>(info.frames)), 0);
    return true;
  } catch (const std::bad_alloc&) {
    ConsoleSink.Printf("***[%s]: Could not allocate memory for the decoded image.\n",
                       info.operation.c_str());
    return false;
  }
}

bool AllFramesPresent(const ImageInfo& info, std::size_t streams) {
  // More streams than frames are accepted. The max keeps a negative count from turning into a huge
  // unsigned number.
  if (streams >= static_cast<std::size_t>(std::max(info.frames, 0))) return true;
  ConsoleSink.Printf("***[%s]: Only found %zu of %d frames.\n", info.operation.c_str(), streams,
                     info.frames);
  return false;
}

// `precision` is the bit depth the decoder delivered; above 8 the samples are 16-bit words.
bool PutDecodedFrames(ImageInfo& info, std::vector<std::uint8_t> samples, int precision) {
  const bool words = precision > 8;
  // Must run before the samples are moved away below. The smaller width holds the sign: 12 stored
  // bits in a 16-bit stream are extended from bit 11.
  if (words && info.is_signed) SignExtend16(samples, std::min(info.bits_stored, precision));
  if (!PutPlain(*info.pixel, std::move(samples), words)) {
    ConsoleSink.Printf("***[%s]: Could not allocate memory for the decoded image.\n",
                       info.operation.c_str());
    return false;
  }
  DICOMDataObject& object = *info.object;
  // Comes in addition to UpdateBits, which raises BitsStored and HighBit but not BitsAllocated.
  // For 12 bits in an object that had 8 allocated, the three end as 16, 12 and 11.
  if (words && info.bits_allocated <= 8) object.SetUSByte(tag::BitsAllocated, 16);
  UpdateBits(object, info.bits_allocated, precision);
  return true;
}

// The steady clock is not affected by changes to the system time. The 32-bit result wraps after
// about 49 days.
std::uint32_t ElapsedMilliseconds(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

void LogMessages(const CodecMessages& messages) {
  for (const std::string& line : messages.lines) {
    // rfind with position 0 is a test for the prefix. Lines that begin with "Info" or "Debug"
    // appear only at debug level 2 and up; the others go to the console at any level.
    if (line.rfind("Info", 0) == 0 || line.rfind("Debug", 0) == 0) {
      if (tarvo::GetDebugLevel() > 1) DebugSink.Write(line);
    } else {
      ConsoleSink.Write(line);
    }
  }
}

int DefaultLossyQuality() { return tarvo::CurrentSettings()->gJpegQuality; }

bool StopOnJPEGWarnings() { return tarvo::GetMainIniInt("StopOnJPEGWarnings", "0") != 0; }

}  // namespace tarvo::codec
