/*
 * Compresses and decompresses the JPEG pixel data of a DICOM object, and routes a compression
 * request by its letter. CompressJPEGImage is the gate: it rejects unsuitable objects, then hands
 * over to JPEG 2000, JPEG-LS, the built-in JPEG code or the external dcmcjpeg program. The
 * built-in route plans process and predictor from the letter and the sample depth, encodes the
 * frames, and then rewrites the tags to match. DecompressJPEGL reverses this into one buffer of
 * plain samples. The configuration that selects built-in or external work is read once and shared
 * by later calls.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include "codec/image_info.h"
#include "codec/jpeg/jpeg_codec.h"
#include "codec/object_codecs.h"
#include "codec/object_files.h"
#include "dicomlib/data/transfer_syntax.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;
using tarvo::DebugSink;

// What a letter comes down to for the encoder, plus the ending that completes the transfer syntax
// UID. The predictor matters for lossless coding only; the lossy plans carry 1 as a filler.
struct LetterPlan {
  jpeg::Process process;
  int predictor;
  const char* suffix;
};

// The process a letter gives at a precision (8, 12 or 16).
LetterPlan PlanFor(char letter, int precision) {
  // Fallback for letters without a case of their own, and for lossy letters at 16 bits, where DCT
  // coding has no process to offer.
  const LetterPlan lossless1{jpeg::Process::kLossless, 1, "70"};
  switch (letter) {
    case '2':
      return {jpeg::Process::kLossless, 6, "57"};
    case '3':
    case '4':
      if (precision == 8) return {jpeg::Process::kBaseline, 1, "50"};
      if (precision == 12) return {jpeg::Process::kExtended, 1, "51"};
      return lossless1;
    case '5':
    case '6':
      // The library's simple progression refines by successive approximation as well as by
      // spectral selection: full progression at either precision.
      if (precision == 8 || precision == 12) return {jpeg::Process::kProgressive, 1, "55"};
      return lossless1;
    default:
      return lossless1;
  }
}

// Compares just the first two characters, so "RT" also matches RTSTRUCT and RTPLAN; entries in
// kinds must be two characters long. A missing or shorter value matches nothing.
bool HasModality(const DICOMDataObject& object, std::initializer_list<std::string_view> kinds) {
  const VR* v = object.GetVR(tag::Modality);
  if (!v || v->Length < 2 || !v->Data) return false;
  const std::string_view m = v->text().substr(0, 2);
  return std::find(kinds.begin(), kinds.end(), m) != kinds.end();
}

}  // namespace

// Encodes with the built-in libraries, whatever the configuration says. Returns 0 before the pixel
// data or tags are rewritten here when a check or a frame fails.
int CompressJPEGL(DICOMDataObject& object, char letter, int quality) {
  ImageInfo info;
  if (!ImageData(info, &object, "CompressJPEG", true)) return 0;
  if (quality < 1) quality = DefaultLossyQuality();
  if (quality > 100) quality = 100;
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  if (level > 1) DebugSink.Printf("JPEG compress started.\n");
  // jpeg::Encode refuses the same sizes but without a message, so the limits are tested here first
  // to tell the user why.
  if (info.rows > 65500) {
    ConsoleSink.Printf("***[CompressJPEGL]: %u too high for the jpeg standard.\n", info.rows);
    return 0;
  }
  if (info.columns > 65500) {
    ConsoleSink.Printf("***[CompressJPEGL]: %u too wide for the jpeg standard.\n", info.columns);
    return 0;
  }
  CodecMessages messages;
  const bool fail_on_warnings = StopOnJPEGWarnings();
  // The encode lambda fills precision and plan, and the tag updates after the loop read them.
  int precision = 8;
  LetterPlan plan{};
  std::vector<std::vector<std::uint8_t>> fragments;
  FrameLayout layout;
  const auto encode = [&](std::span<const std::uint8_t> samples, const FrameLayout& l,
                          std::vector<std::uint8_t>& out) {
    // Stored bits are rounded up to a width that a library build exists for: 10 becomes 12, 13
    // becomes 16. Letter 4 on a 10-bit image thus gives extended JPEG at 12 bits, while on a
    // 13-bit image it gives lossless.
    precision = l.bits_stored > 12 ? 16 : l.bits_stored > 8 ? 12 : 8;
    plan = PlanFor(letter, precision);
    jpeg::EncodeOptions options;
    options.process = plan.process;
    options.quality = quality;
    options.predictor = plan.predictor;
    options.input = l.samples == 1              ? jpeg::Colour::kGrey
                    : l.colour_code == kYBRFull ? jpeg::Colour::kYCbCr
                                                : jpeg::Colour::kRGB;
    options.fail_on_warnings = fail_on_warnings;
    // A first guess at the output size, which the encoder may outgrow. A 512x512 frame of 8-bit
    // grey starts with 131072 + 65536 = 196608 bytes.
    out.resize(samples.size() / 2 + 65536);
    if (!jpeg::Encode(
            {static_cast<int>(info.columns), static_cast<int>(info.rows), l.samples, precision},
            samples, options, out, messages)) {
      return false;
    }
    if (level > 1) {
      DebugSink.Printf("JPEG Library compress %zu bytes to %zu bytes\n", samples.size(),
                       out.size());
    }
    return true;
  };
  const bool ok = EncodeAllFrames(info, true, messages, encode, fragments, layout);
  // Logged before the result is tested, so that a failed run still shows what the library said.
  LogMessages(messages);
  if (!ok) return 0;
  if (level > 2) {
    DebugSink.Printf(
        plan.process == jpeg::Process::kLossless ? "JPEG Lossless" : "JPEG Lossy Quality = %d",
        quality);
    DebugSink.Printf("\n, H = %u, W = %u, Bits = %d in %d, Frames = %d\n", info.rows, info.columns,
                     precision, info.bits_allocated, info.frames);
  }
  PutFragments(*info.pixel, std::move(fragments), layout.bytes_per_sample > 1);
  if (info.bits_allocated < 8) object.SetUSByte(tag::BitsAllocated, 8);
  // Takes the rounded precision, not the original depth, so that the tags agree with the frame
  // header: a 10-bit image is described as 12 bits from here on.
  UpdateBits(object, info.bits_allocated, precision);
  SetTransferSyntax(object, std::string(kJpegFamilyPrefix) + plan.suffix);
  if (info.samples > 1) {
    // Lossless colour is coded as it stands, so it keeps its colour space.
    const bool rgb = plan.process == jpeg::Process::kLossless && layout.colour_code == kRGB;
    SetPhotometric(object, "CompressJPEG", rgb ? "RGB" : "YBR_FULL");
  }
  if (level > 0)
    DebugSink.Printf("JPEG compress time %u milliseconds.\n", ElapsedMilliseconds(start));
  return 1;
}

// Decodes the frames into one buffer and stores it as Explicit VR Little Endian. The object's
// pixel data and tags are not rewritten here until the last frame has passed its checks.
int DecompressJPEGL(DICOMDataObject& object) {
  ImageInfo info;
  if (!ImageData(info, &object, "DecompressJPEGL", false)) return 0;
  const auto start = std::chrono::steady_clock::now();
  const int level = tarvo::GetDebugLevel();
  if (level > 1) DebugSink.Printf("JPEG decompress started.\n");
  // The start of image marker, with which a JPEG stream opens and without which ReadStreamInfo
  // gives up.
  static constexpr std::uint8_t kSoi[] = {0xFF, 0xD8};
  const auto fragments = Fragments(*info.pixel, kSoi);
  if (fragments.empty()) {
    ConsoleSink.Printf("***[%s]: No image data found.\n", info.operation.c_str());
    return 0;
  }
  if (!AllFramesPresent(info, fragments.size())) return 0;
  jpeg::DecodeOptions options;
  // Lossless streams do not reliably state their colour space, so the tag decides: YBR_FULL lets
  // the library convert, anything else takes the samples as coded. The RGB label set at the end
  // depends on this choice.
  options.lossless_as_stored = object.GetString(tag::PhotometricInterpretation) != "YBR_FULL";
  options.fail_on_warnings = StopOnJPEGWarnings();
  // Precision stays 0 because jpeg::Decode compares just the size and the component count; the
  // depth is taken from the stream.
  options.expect = {static_cast<int>(info.columns), static_cast<int>(info.rows), info.samples, 0};
  CodecMessages messages;
  std::vector<std::uint8_t> out;
  int precision = 0;
  std::size_t frame_bytes = 0;
  int found = 0;
  jpeg::DecodedFrame frame;
  for (const auto& fragment : fragments) {
    // Further fragments are ignored once the declared frames are filled, since the buffer ends
    // there.
    if (found == info.frames) break;
    if (!jpeg::Decode(fragment, options, frame, messages)) {
      LogMessages(messages);
      return 0;
    }
    const int sample_bytes = frame.spec.precision > 8 ? 2 : 1;
    // Precision must match that of the first frame, because a change from 8 to 12 bits would
    // double the frame's bytes and break the fixed spacing used by the copy.
    if (static_cast<std::uint32_t>(frame.spec.width) != info.columns ||
        static_cast<std::uint32_t>(frame.spec.height) != info.rows ||
        frame.spec.components != info.samples || (found > 0 && frame.spec.precision != precision)) {
      LogMessages(messages);
      ConsoleSink.Printf(
          "***[DecompressJPEGL]: frame %d is %dx%d with %d components at %d bits, "
          "the image %ux%u with %d\n",
          found, frame.spec.width, frame.spec.height, frame.spec.components, frame.spec.precision,
          info.columns, info.rows, info.samples);
      return 0;
    }
    if (found == 0) {
      precision = frame.spec.precision;
      // Samples above 8 bits take two bytes, so 512x512 grey at 12 bits gives 524288 bytes per
      // frame. This is also the distance between frames in the output.
      frame_bytes = static_cast<std::size_t>(info.pixels()) * info.samples * sample_bytes;
      if (!SizeDecodedFrames(info, frame_bytes, out)) {
        LogMessages(messages);
        return 0;
      }
    }
    std::copy(frame.samples.begin(), frame.samples.end(), out.begin() + frame_bytes * found);
    ++found;
  }
  LogMessages(messages);
  if (!PutDecodedFrames(info, std::move(out), precision)) return 0;
  if (info.samples == 3) SetPhotometric(object, info.operation, "RGB");
  SetTransferSyntax(object, kExplicitLittleEndianUID);
  if (level > 0)
    DebugSink.Printf("JPEG decompress time %u milliseconds.\n", ElapsedMilliseconds(start));
  return 1;
}

// Returns the built-in switch, where 0 sends JPEG compression to the external program, and fills
// decompress_non16 unless it is null. The values are read under call_once, which makes the first
// use from several threads safe; later edits of the configuration have no effect until a restart.
int GetDecompressorSettings(int* decompress_non16) {
  static std::once_flag once;
  static int use_built_in = -1;
  static int non16 = 1;
  std::call_once(once, [] {
    use_built_in = tarvo::GetMainIniInt("UseBuiltInDecompressor", "1");
    use_built_in = tarvo::GetMainIniInt("UseBuiltInJPEG", "1");
    non16 = tarvo::GetMainIniInt("DecompressNon16BitsJpeg", "1");
  });
  if (decompress_non16) *decompress_non16 = non16;
  return use_built_in;
}

namespace {

// The dcmcjpeg switch for a letter. Unlike PlanFor, it separates 5 (spectral selection) from 6
// (full progression) and takes no account of the sample depth.
const char* ExternalOptions(char letter) {
  switch (letter) {
    case '2':
      return "+el";
    case '3':
      return "+eb";
    case '4':
      return "+ee";
    case '5':
      return "+es";
    case '6':
      return "+ep";
    default:
      return "+e1";
  }
}

// Runs dcmcjpeg on the object. The letter is reported in change on success only; otherwise the
// caller's -1 stands.
int CompressExternal(std::unique_ptr<DICOMDataObject>& object, char letter, int& change) {
  int non16 = 1;
  GetDecompressorSettings(&non16);
  // Depths other than 16 bits are turned away only when the configuration has set the non-16-bit
  // switch to 0; its default of 1 lets them through.
  if (object->GetByte(tag::BitsAllocated.group, tag::BitsAllocated.element) != 16 && non16 == 0) {
    DebugSink.Printf("[CompressJPEGImage]: JPEG compression only supported for 16 bits data\n");
    return 0;
  }
  if (object->GetString(tag::PhotometricInterpretation).rfind("YBR_FULL_422", 0) == 0) {
    DebugSink.Printf("[CompressJPEGImage]: JPEG compression not allowed for YBR_FULL_422\n");
    return 0;
  }
  if (VR* pixel = object->GetVR(tag::PixelData)) pixel->TypeCode = vrtype::OW;
  const char* options = ExternalOptions(letter);
  switch (RunExternalOnObject(object, {"dcmcjpeg", options, "+un", "+sr"})) {
    case ExternalResult::kDone:
      tarvo::Statistics().CompressJpeg.fetch_add(1, std::memory_order_relaxed);
      change = static_cast<unsigned char>(letter);
      return 1;
    case ExternalResult::kNoOutput:
      ConsoleSink.Printf("***[CompressJPEGImage]: Error on load after: dcmcjpeg %s +un +sr\n",
                         options);
      return 0;
    case ExternalResult::kNoFiles:
      ConsoleSink.Printf("***[CompressJPEGImage]: external JPEG compression cannot run\n");
      return 0;
    // The one failure that prints nothing here.
    case ExternalResult::kNotStarted:
      return 0;
  }
  return 0;
}

}  // namespace

// Letter 0 asks for no compression and succeeds even with a null object. On success change holds
// the letter that was applied, which can differ from the one requested.
int CompressJPEGImage(std::unique_ptr<DICOMDataObject>& object, char letter, int& change,
                      int quality) {
  if (letter == '0') {
    change = '0';
    return 1;
  }
  // Set ahead of the checks so that the failure exits below leave -1 behind.
  change = -1;
  if (!object) return 0;
  if (HasModality(*object, {"PR", "SR", "RT"})) {
    DebugSink.Printf("[CompressJPEGImage]: JPEG compression not allowed for PR/SR/RT\n");
    return 0;
  }
  // An object whose BitsAllocated is missing or shorter than two bytes is not stopped here and
  // goes on to the codec's own checks.
  if (const VR* bits = object->GetVR(tag::BitsAllocated);
      bits && bits->Length >= 2 && object->GetUINT16(tag::BitsAllocated) < 8) {
    DebugSink.Printf("[CompressJPEGImage]: JPEG compression skipped for <8 bits data\n");
    return 0;
  }
  // Privately compressed pixels have to be unpacked first, as the codecs below work on the regular
  // pixel data element.
  if (object->GetVR(tag::PixelDataPrivate) && !DecompressVEKImage(*object)) {
    ConsoleSink.Printf("***[CompressJPEGImage]: failed to VEK decompress DICOM object\n");
    return 0;
  }
  // Folding the case serves the JPEG 2000 and JPEG-LS tests alone; change still receives the
  // letter as it was given.
  const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  if (lower == 'k' || lower == 'l') {
    // k forces quality 100 and so lossless coding, whatever the caller passed; l passes the
    // quality on, and a value below 1 becomes the default there.
    if (!OpenJP2Compress(*object, lower == 'k' ? 100 : quality)) return 0;
    tarvo::Statistics().CompressJpeg2000.fetch_add(1, std::memory_order_relaxed);
    change = static_cast<unsigned char>(letter);
    return 1;
  }
  // The same pairing for JPEG-LS: s fixes 100, 7 uses the caller's quality. Like the branch above
  // it runs before the configuration is consulted, so the external program is not used for these
  // letters.
  if (lower == '7' || lower == 's') {
    if (!CompressJPEGLS(*object, lower == 's' ? 100 : quality)) return 0;
    change = static_cast<unsigned char>(letter);
    return 1;
  }
  if (GetDecompressorSettings() == 0) return CompressExternal(object, letter, change);
  const int stored = object->GetByte(tag::BitsStored.group, tag::BitsStored.element);
  // PlanFor would fall back to lossless at this depth anyway. Changing the letter first keeps the
  // report honest: a request for 4 on 16-bit data comes back as 1. Letter 2 is lossless already
  // and stays.
  if (letter > '2' && stored > 12) {
    ConsoleSink.Printf("Warn[CompressJPEGImage]: JPEG changed to lossless (J1) for %d bits data\n",
                       stored);
    letter = '1';
  }
  if (!CompressJPEGL(*object, letter, quality)) return 0;
  tarvo::Statistics().CompressJpeg.fetch_add(1, std::memory_order_relaxed);
  change = static_cast<unsigned char>(letter);
  return 1;
}

}  // namespace tarvo::codec
