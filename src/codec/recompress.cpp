/*
 * Turns pixel data from one stored form into another, as a short text code asks. recompress reads
 * the first letter of the code, hands the object to one handler per family, and turns the Outcome
 * it gets back into stripping, logging, timing and the return value. The handlers for "u", "j" and
 * "n" first test whether the object already has the form, and decode before they encode. The two
 * Fit functions prepare an object for a network context, and the file functions wrap the same work
 * in load and save. The shared state is the installed converter object, guarded by
 * converters_lock, and the statistics counter.
 */
#include "codec/recompress.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "codec/decompress.h"
#include "codec/frames.h"
#include "codec/jpegls.h"
#include "codec/object_codecs.h"
#include "codec/object_files.h"
#include "codec/private_compression.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"

namespace tarvo::codec {
namespace {

using tarvo::ConsoleSink;

std::mutex converters_lock;
// The holder is built on first use, so it is ready whatever the order of static initialization.
// Take converters_lock before touching the reference it returns.
std::shared_ptr<CompressionConverters>& Converters() {
  static std::shared_ptr<CompressionConverters> converters;
  return converters;
}

using tarvo::text::LowerAscii;
using tarvo::text::StartsWithNoCase;

// JPEG-LS and JPEG 2000 count as JPEG here, so "uj" and "nj" leave those objects alone too.
constexpr std::array<std::string_view, 10> kJpegFamily = {
    kJpegBaselineUID,          kJpegExtendedUID,
    kJpegSpectralSelectionUID, kJpegFullProgressionUID,
    kJpegLosslessUID,          kJpegLosslessFirstOrderUID,
    kJpegLsLosslessUID,        kJpegLsNearLosslessUID,
    kJpeg2000LosslessUID,      kJpeg2000UID};

// The transfer syntax text: at most the element's length, up to a NUL.
std::string TransferSyntax(const DICOMDataObject& object) {
  const VR* ts = object.GetVR(tag::TransferSyntaxUID);
  if (!ts || !ts->Data || ts->Length == 0) return {};
  std::string text(ts->text());
  // A UID of odd length is padded with a NUL; left in place it would make the comparisons with the
  // UID constants fail.
  if (const auto nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

bool InJpegFamily(const std::string& ts) {
  return std::find(kJpegFamily.begin(), kJpegFamily.end(), ts) != kJpegFamily.end();
}

// The J keep table: the letter each stored JPEG syntax 1.2.840.10008.1.2.4.N counts as.
struct JpegKeep {
  int number;
  // Lower case, because JpegKeeps lowers the requested letter and not this one.
  char letter;
};
// Read in both directions: JpegKeeps goes from syntax to letter, ModeForSyntax builds a mode from
// the row. A new row therefore also makes FitToTransferSyntax try to encode to that syntax.
constexpr JpegKeep kJpegKeeps[] = {{50, '3'}, {51, '4'}, {53, '5'}, {55, '6'}, {57, '2'},
                                   {70, '1'}, {80, 's'}, {81, '7'}, {90, 'k'}, {91, 'l'}};

// The keep-table row of a JPEG-family syntax, or null.
const JpegKeep* JpegRow(std::string_view ts) {
  if (ts.size() <= kJpegFamilyPrefix.size() ||
      ts.substr(0, kJpegFamilyPrefix.size()) != kJpegFamilyPrefix)
    return nullptr;
  // The rest must equal a number exactly: a syntax ending in 4.70 leaves "70" and finds letter
  // '1', while "700" finds no row.
  const std::string_view number = ts.substr(kJpegFamilyPrefix.size());
  for (const JpegKeep& k : kJpegKeeps)
    if (number == std::to_string(k.number)) return &k;
  return nullptr;
}

// The letter 'a' accepts whichever JPEG syntax of the table is stored; other letters must match
// their own row. A syntax without a row is not kept, even for 'a'.
bool JpegKeeps(const std::string& ts, char letter) {
  const JpegKeep* row = JpegRow(ts);
  const char l = LowerAscii(letter);
  return row && (l == row->letter || l == 'a');
}

// For handlers that report a change from their own encoding step, so the flag of the decoding step
// is dropped.
int Decompress(std::unique_ptr<DICOMDataObject>& object) {
  int changed = 0;
  return DecompressImage(object, changed);
}

// Whether the syntax an encoder produced drops detail. A lossy letter may still have coded
// losslessly (more than 12 bits stored, JPEG 2000 at quality 100), and JPEG-LS near-lossless
// with an allowed error of 0 changes no pixel.
bool LossyResult(std::string_view syntax, std::string_view mode, int quality) {
  const JpegKeep* row = JpegRow(syntax);
  if (!row) return false;
  switch (row->number) {
    case 50:
    case 51:
    case 53:
    case 55:
    case 91:
      return true;
    case 81: {
      // Without digits after the kind letter ("j7"), or with a quality of 0, the configured
      // quality applies; "j795" gives 95. This has to arrive at the quality the encoder used, or
      // the lossy mark would not match the pixels.
      int q = mode.size() > 2 ? quality : 0;
      if (q <= 0) q = tarvo::CurrentSettings()->gJpegQuality;
      if (q > 100) q = 100;
      return jpegls::NearForQuality(q) > 0;
    }
    // The remaining rows, 57, 70, 80 and 90, are the lossless syntaxes.
    default:
      return false;
  }
}

// Value of the digits at the start: "95x" gives 95, and no digit gives 0. Stopping once the value
// passes 100000 keeps it at 1000009 or less, so an int cannot overflow on long input.
int Leading(std::string_view text) {
  int value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    value = value * 10 + (c - '0');
    if (value > 100000) break;
  }
  return value;
}

// The private mode that holds every pixel: mode 5 keeps 13 bits of each word, so a word
// above them is coded in lossless mode 4 instead.
int ModeHoldingPixels(const DICOMDataObject& object, int mode) {
  if (mode != 5) return mode;
  const VR* pixel = object.GetVR(tag::PixelData);
  if (!pixel || !pixel->Data) return 5;
  const auto* b = static_cast<const std::uint8_t*>(pixel->Data);
  // The bound i + 1 leaves out a last odd byte, which has no partner to form a word.
  for (std::size_t i = 0; i + 1 < pixel->Length; i += 2) {
    // The largest 13-bit value is 8191. The bytes 00 20 form 8192 and select mode 4, as does a
    // negative sample such as 0xFFFF.
    if ((b[i] | (b[i + 1] << 8)) > 0x1FFF) return 4;
  }
  return 5;
}

bool HasPrivateMode(const DICOMDataObject& object, int digit) {
  const VR* stream = object.GetVR(tag::PixelDataPrivate);
  if (!stream || !stream->Data || stream->Length < 8) return false;
  const auto* b = static_cast<const std::uint8_t*>(stream->Data);
  // The mode is the little-endian word at bytes 4 to 7, hence the minimum length of 8. The top
  // byte is widened to unsigned first, since shifting it by 24 as an int could reach the sign bit.
  const std::uint32_t mode = b[4] | b[5] << 8 | b[6] << 16 | static_cast<std::uint32_t>(b[7]) << 24;
  return mode == static_cast<std::uint32_t>(digit);
}

}  // namespace

// A mode that is already running keeps its own reference, so the previous converters live until
// that call ends. A null pointer puts back the state in which nothing is configured.
void SetCompressionConverters(std::shared_ptr<CompressionConverters> converters) {
  std::lock_guard<std::mutex> hold(converters_lock);
  Converters() = std::move(converters);
}

void StripGroup2(DICOMObject& object) { object.RemoveMetaGroup(); }

namespace {

// How one family of modes dealt with an object: `keep` when it already was as asked,
// `result` the codec's answer, `change` set when the pixels were rewritten, and `failed`
// when decompressing before the rewrite failed (the object is then left as it is).
struct Outcome {
  int result = 0;
  int change = 0;
  bool keep = false;
  bool failed = false;
};

// "uj": uncompressed unless it is JPEG already; "ui", "ul", "ub": uncompressed in implicit,
// explicit little or explicit big endian; any other "u": uncompressed.
Outcome Uncompress(std::unique_ptr<DICOMDataObject>& object, const std::string& ts,
                   std::string_view mode) {
  Outcome out;
  if (StartsWithNoCase(mode, "uj")) {
    out.keep = InJpegFamily(ts);
    if (!out.keep) out.result = DecompressImage(object, out.change);
    return out;
  }
  const char variant = mode.size() > 1 ? LowerAscii(mode[1]) : '\0';
  if (variant == 'i') {
    const VR* planar = object->GetVR(tag::PlanarConfiguration);
    const VR* pi = object->GetVR(tag::PhotometricInterpretation);
    // A missing or empty planar configuration counts as 0, colour by pixel.
    const bool interleaved =
        !planar || planar->empty() || static_cast<const char*>(planar->Data)[0] == 0;
    // "PALETTE COLOR" has 13 characters and is stored with one byte of padding, hence the length
    // of 14.
    const bool palette = pi && pi->Length == 14 && pi->text().rfind("PALETTE COLOR", 0) == 0;
    // Implicit little endian alone is not enough for "ui": planar colour and palette images still
    // go through DecompressImage. The other variants have no such shortcut.
    out.keep = ts == kImplicitLittleEndianUID && interleaved && !palette;
  }
  if (out.keep) return out;
  out.result = DecompressImage(object, out.change);
  const char* target = variant == 'i'   ? kImplicitLittleEndianUID
                       : variant == 'l' ? kExplicitLittleEndianUID
                       : variant == 'b' ? kExplicitBigEndianUID
                                        : nullptr;
  // The target is recorded only after decoding succeeded; for a variant without a target the
  // syntax stays as DecompressImage left it.
  if (out.result && target) object->SetStringVR(tag::TransferSyntaxUID, target, vrtype::UI, false);
  return out;
}

// "jX" and "jXnn": JPEG of kind X (quality nn) unless stored so already.
Outcome CompressJpeg(std::unique_ptr<DICOMDataObject>& object, const std::string& ts,
                     std::string_view mode) {
  Outcome out;
  const char kind = mode.size() > 1 ? mode[1] : '\0';
  // Tested before decoding, so matching pixels are not coded a second time. The quality is not
  // compared: "j395" keeps a stored baseline JPEG whatever quality it was made with.
  out.keep = JpegKeeps(ts, kind);
  if (out.keep) return out;
  // "j395" is kind '3' with quality 95; plain "j3" passes 0.
  const int quality = mode.size() > 2 ? Leading(mode.substr(2)) : 0;
  if (!Decompress(object)) {
    out.failed = true;
    return out;
  }
  out.result = CompressJPEGImage(object, kind, out.change, quality);
  // The syntax is read back from the object, because the encoder may have chosen another one than
  // the letter suggests.
  if (out.result && object && LossyResult(TransferSyntax(*object), mode, quality)) {
    object->SetStringVR(tag::LossyImageCompression, "01", vrtype::CS);
  }
  return out;
}

// "nj": the private compression unless JPEG already; "n0": uncompressed; "n1" to "n5": that
// private mode unless stored so already. Other "n" modes leave the pixels alone.
Outcome CompressPrivate(std::unique_ptr<DICOMDataObject>& object, const std::string& ts,
                        std::string_view mode) {
  Outcome out;
  const bool nj = StartsWithNoCase(mode, "nj");
  const char second = mode.size() > 1 ? mode[1] : '\0';
  const bool digit = second >= '0' && second <= '5';
  if (nj) {
    out.keep = InJpegFamily(ts);
  } else if (digit && second != '0') {
    out.keep = HasPrivateMode(*object, second - '0');
  }
  // The result is still 0 here, so recompress reports failure for a code such as "n7", though the
  // pixels are unchanged. A kept object is answered with 1 instead.
  if (out.keep || (!nj && !digit)) return out;  // no private mode has that number
  if (!Decompress(object)) {
    out.failed = true;
    return out;
  }
  if (!nj && second == '0') {
    out.result = 1;
    return out;
  }
  // Comes after decoding because the choice depends on the real sample values; "nj" starts from
  // mode 5.
  const int private_mode = ModeHoldingPixels(*object, nj ? 5 : second - '0');
  out.result = CompressVEKImage(*object, private_mode);
  out.change = out.result;
  return out;
}

// "kX": at most a given number of rows and columns.
Outcome Downsize(std::unique_ptr<DICOMDataObject>& object, std::string_view mode) {
  struct Size {
    char letter;
    int limit;
  };
  static constexpr Size kSizes[] = {{'1', 1024}, {'2', 512}, {'4', 256}, {'8', 128},
                                    {'a', 64},   {'b', 32},  {'c', 16}};
  const char letter = mode.size() > 1 ? LowerAscii(mode[1]) : '\0';
  // An unknown letter leaves a limit above what 16-bit Rows and Columns can hold. If downsizing is
  // still called for, the result is 0 and DownsizeImage is not run.
  int limit = 65536;
  bool known = false;
  for (const Size& size : kSizes) {
    if (size.letter == letter) {
      limit = size.limit;
      known = true;
    }
  }
  Outcome out;
  // Checked before decoding, so an object that is small enough stays in its stored, possibly
  // compressed, form.
  if (NeedsDownsize(*object, nullptr, limit) == 0) {
    out.result = 1;
    out.change = 1;
    return out;
  }
  if (!Decompress(object)) {
    out.failed = true;
    return out;
  }
  out.result = known ? DownsizeImage(*object, nullptr, limit) : 0;
  if (out.result == 2) out.change = 1;
  return out;
}

// "s0" to "s9": the configured compression converter 1400 to 1409.
Outcome RunScriptMode(std::unique_ptr<DICOMDataObject>& object, std::string_view mode,
                      ExtendedPDU_Service* association) {
  // The pointer is copied under the lock and used after its release. A converter may thus call
  // recompress with another "s" mode, or take a long time, without blocking on converters_lock.
  std::shared_ptr<CompressionConverters> converters;
  {
    std::lock_guard<std::mutex> hold(converters_lock);
    converters = Converters();
  }
  // RunsConverter has already checked that the second character exists and is a digit: "s3" runs
  // converter 1403. Its status is dropped, so the mode counts as done whatever the converter
  // answers.
  if (converters) {
    (void)converters->Execute(1400 + (mode[1] - '0'), object, association);
  } else {
    ConsoleSink.Printf("***[recompress]: no compression converter is configured for mode %.*s\n",
                       static_cast<int>(mode.size()), mode.data());
  }
  Outcome out;
  out.result = 1;
  out.change = 1;
  return out;
}

}  // namespace

// Looks at the first two characters only, so "s3" and "S3 extra" both qualify.
bool RunsConverter(std::string_view mode) {
  return mode.size() >= 2 && LowerAscii(mode[0]) == 's' && mode[1] >= '0' && mode[1] <= '9';
}

int recompress(std::unique_ptr<DICOMDataObject>& object, std::string_view mode,
               std::string_view /*unused*/, bool strip, ExtendedPDU_Service* association) {
  // These modes return before the null check and before stripping, so group 0002 stays even when
  // `strip` is set. "is" must be the whole code; "as" and "v" match as prefixes.
  if (mode.empty() || StartsWithNoCase(mode, "as") ||
      (mode.size() == 2 && StartsWithNoCase(mode, "is")) || StartsWithNoCase(mode, "v")) {
    return 1;
  }
  if (!object) return 0;
  const auto start = std::chrono::steady_clock::now();
  // Taken before a handler runs, since decoding changes the syntax that the keep tests need.
  const std::string ts = TransferSyntax(*object);
  const char first = LowerAscii(mode[0]);
  // A code that no branch takes leaves the result at 0 and is reported as a failure.
  Outcome out;
  if (first == 'u') {
    out = Uncompress(object, ts, mode);
  } else if (first == 'j') {
    out = CompressJpeg(object, ts, mode);
  } else if (first == 'n') {
    out = CompressPrivate(object, ts, mode);
  } else if (first == 'k') {
    out = Downsize(object, mode);
  } else if (RunsConverter(mode)) {
    out = RunScriptMode(object, mode, association);
  }
  // A failed decode leaves before stripping, so the object keeps its group 0002.
  if (out.failed) return 0;
  // Comes before the keep test, so an object that already had the right form is stripped as well.
  // Afterwards the transfer syntax element is gone and TransferSyntax gives empty text.
  if (strip && object) StripGroup2(*object);
  if (out.keep) return 1;
  if (out.result != 0 && out.change > 0) {
    ConsoleSink.Printf("[recompress]: recompressed with mode = %.*s (strip=%d)\n",
                       static_cast<int>(mode.size()), mode.data(), strip ? 1 : 0);
  }
  // Whole seconds, cut off: a conversion of 900 ms adds 0.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  tarvo::Statistics().RecompressTime.fetch_add(static_cast<int>(seconds.count()),
                                               std::memory_order_relaxed);
  return out.result;
}

namespace {

bool Encapsulated(const DICOMDataObject& object) {
  const VR* pixel = object.GetVR(tag::PixelData);
  return pixel && pixel->IsSequence();
}

bool PlainSyntax(std::string_view syntax) {
  return syntax == kImplicitLittleEndianUID || syntax == kExplicitLittleEndianUID ||
         syntax == kExplicitBigEndianUID;
}

// The mode that makes a compressed syntax of the JPEG family, or empty.
std::string ModeForSyntax(std::string_view syntax) {
  const JpegKeep* row = JpegRow(syntax);
  return row ? std::string{'j', row->letter} : std::string();
}

}  // namespace

int FitToTransferSyntax(std::unique_ptr<DICOMDataObject>& object, std::string_view syntax) {
  if (!object) return 0;
  if (syntax.empty()) return 1;
  if (PlainSyntax(syntax)) {
    if (!Encapsulated(*object)) return 1;
    int changed = 0;
    // Success of the decoder is not taken as enough: the pixels must also no longer be
    // encapsulated.
    return DecompressImage(object, changed) && object && !Encapsulated(*object) ? 1 : 0;
  }
  if (!object->GetVR(tag::PixelData) || TransferSyntax(*object) == syntax) return 1;
  const std::string mode = ModeForSyntax(syntax);
  // Stripping is off because the syntax is read again below. A syntax without a mode skips the
  // encoding and leaves the decision to that last test.
  if (!mode.empty() && !recompress(object, mode, "", false, nullptr)) return 0;
  if (!object) return 0;
  // What stays plain (a form the encoder refuses, such as data under 8 bits) goes as before;
  // compressed pixels of another syntax would be misread.
  return !Encapsulated(*object) || TransferSyntax(*object) == syntax ? 1 : 0;
}

std::uint8_t FitToAcceptedContext(std::unique_ptr<DICOMDataObject>& object, PDU_Service& pdu,
                                  const UID& sop_class, bool may_decode) {
  if (!object) return 0;
  const std::string syntax = TransferSyntax(*object);
  if (Encapsulated(*object)) {
    // Encapsulated pixels under a missing or plain syntax have no context that describes them, so
    // they go straight to decoding.
    if (!syntax.empty() && !PlainSyntax(syntax)) {
      if (const std::uint8_t id = ContextForSyntax(pdu, sop_class, syntax)) return id;
    }
    int changed = 0;
    // `may_decode` is tested first, so without permission the object stays as it was.
    if (!may_decode || !DecompressImage(object, changed) || !object || Encapsulated(*object))
      return 0;
  }
  // Read again because decoding changes it. Plain pixels whose syntax is missing or names a
  // compressed form are looked up as implicit little endian.
  const std::string now = TransferSyntax(*object);
  return ContextForSyntax(pdu, sop_class, PlainSyntax(now) ? now : kImplicitLittleEndianUID);
}

int recompressFile(const std::string& file, std::string_view mode,
                   ExtendedPDU_Service* association) {
  if (mode.empty() || StartsWithNoCase(mode, "as") ||
      (mode.size() == 2 && StartsWithNoCase(mode, "is")))
    return 1;
  const ObjectFileAccess& files = GetObjectFileAccess();
  std::unique_ptr<DICOMDataObject> object = files.read ? files.read(file) : nullptr;
  if (!object) {
    ConsoleSink.Printf("***[recompressFile] %s -FAILED: Error on Load\n", file.c_str());
    return 0;
  }
  const bool strip = LowerAscii(mode[0]) == 'n';
  const int result = recompress(object, mode, "", strip, association);
  if (result == 0 || !object) return 0;
  // Written beside the file under a name with the same extension, then put in its place.
  const std::filesystem::path path(file);
  // "dir/a.dcm" is written as "dir/.a.new.dcm". Being in the same directory, it can replace the
  // file by a rename.
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.stem().string() + ".new" + path.extension().string());
  // The order protects the stored file: it is replaced only after the new one was saved, and a
  // failure in either step removes the temporary one.
  if (!files.save || !files.save(temporary.string(), *object) ||
      !platform::RenameFile(temporary, path)) {
    platform::RemoveFile(temporary);
    ConsoleSink.Printf("***[recompressFile] %s -FAILED: Error on Save\n", file.c_str());
    return 0;
  }
  return result;
}

namespace {

int DecompressAvs(const std::vector<std::uint8_t>& bytes, const std::string& output) {
  // The first form feed ends the text header; without one there is no payload to find.
  const auto feed = std::find(bytes.begin(), bytes.end(), std::uint8_t{0x0C});
  if (feed == bytes.end()) return 0;
  std::string header(bytes.begin(), feed);
  static constexpr std::string_view kKey = "vek_compression=";
  if (const auto at = header.find(kKey); at != std::string::npos) {
    const std::size_t number = at + kKey.size();
    // A missing number or 0 means that the payload is not compressed, and the call fails without
    // writing.
    if (number >= header.size() || Leading(std::string_view(header).substr(number)) == 0) return 0;
    // The output is plain, so its header must say 0. Overwriting in place keeps the header's
    // length.
    header[number] = '0';
  }
  // Skips the two form feeds: with the first at offset 100 the stream starts at 102.
  const std::size_t start = static_cast<std::size_t>(feed - bytes.begin()) + 2;
  if (start >= bytes.size()) return 0;
  const std::span<const std::uint8_t> stream(bytes.data() + start, bytes.size() - start);
  const auto vek = ReadVEKHeader(stream);
  if (!vek) return 0;
  // Sized from the pixel count only after ReadVEKHeader has checked it against the bytes present.
  std::vector<std::uint16_t> pixels(vek->pixels);
  if (VEKPrivateDecompress(pixels, stream) == 0) return 0;
  // Modes with a length field say where the stream ends; what follows is kept.
  const std::size_t used = std::min(stream.size(), vek->codes_end);
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.push_back(0x0C);
  out.push_back(0x0C);
  // Samples are written high byte first: 0x1234 becomes 12 34.
  for (const std::uint16_t p : pixels) {
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(p & 0xFF));
  }
  out.insert(out.end(), stream.begin() + static_cast<std::ptrdiff_t>(used), stream.end());
  std::printf("remaining: %d; InLen: %d; FileLen=%d; iDecompressedLength=%d\n",
              static_cast<int>(stream.size() - used), static_cast<int>(used),
              static_cast<int>(bytes.size()), static_cast<int>(2 * pixels.size()));
  const platform::ByteSpan parts[] = {std::as_bytes(std::span(out))};
  return platform::WriteFileSafely(output, parts) ? 1 : 0;
}

}  // namespace

int DecompressFile(const std::string& input, const std::string& output) {
  const auto bytes = platform::ReadFile(input);
  // The minimum size also lets the five-byte comparison below stay within the data.
  if (!bytes || bytes->size() <= 20) return 0;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes->data());
  if (std::memcmp(data, "# AVS", 5) == 0) {
    return DecompressAvs(std::vector<std::uint8_t>(data, data + bytes->size()), output);
  }
  const ObjectFileAccess& files = GetObjectFileAccess();
  std::unique_ptr<DICOMDataObject> object = files.read ? files.read(input) : nullptr;
  if (!object) return 0;
  int changed = 0;
  if (!DecompressImage(object, changed) || !object) return 0;
  return files.save && files.save(output, *object) ? 1 : 0;
}

CompressionTarget TargetForCalledAE(std::string_view called_ae, std::string_view incoming_setting) {
  const auto tilde = called_ae.find('~');
  CompressionTarget target;
  // "SERVER~j3" gives "j3". With nothing after the tilde the mode is empty, which leaves the
  // object unchanged; the setting is not used then.
  target.mode =
      std::string(tilde == std::string_view::npos ? incoming_setting : called_ae.substr(tilde + 1));
  target.strip = !target.mode.empty() && LowerAscii(target.mode[0]) == 'n';
  return target;
}

CompressionTarget TargetForDestination(std::string_view code, bool strip) {
  // "un" names no particular plain syntax, so the object is decoded and keeps the syntax that
  // decoding gives it.
  return {code.empty() ? std::string("un") : std::string(code), strip};
}

// 'N' and '3' give "n3" with stripping, 'j' and '3' give "j3" without. The digit is not checked
// here; recompress deals with codes it does not know.
CompressionTarget TargetForUtility(char family, char digit) {
  const char f = LowerAscii(family);
  return {std::string{f, digit}, f == 'n'};
}

}  // namespace tarvo::codec
