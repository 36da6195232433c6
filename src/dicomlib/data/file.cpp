/*
 * Reads, encodes and writes DICOM files in Part-10 and V2 form. Reading loads the whole file, lets
 * the decoded values rest in that memory and shares its ownership with the stream; long V2 files
 * go to a stream loader instead. Writing has two stages: an encode step fills an EncodedDICOMFile
 * with spans plus the owner of their bytes, then WriteEncodedFile puts the spans on disk. Encoding
 * may change the object it is given, since meta group and transfer syntax are set in place.
 */
#include "dicomlib/data/file.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/element_extent.h"
#include "dicomlib/data/error.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/transfer_syntax.h"
#include "dicomlib/data/v2_file.h"
#include "dicomlib/net/pdu_service.h"
#include "platform/env.h"
#include "platform/files.h"

namespace tarvo {

namespace {

constexpr size_t kPreambleLength = 128;
constexpr size_t kHeaderLength = 132;  // preamble and "DICM"
constexpr uint32_t kMaxUIDLength = 64;

using Image = std::shared_ptr<std::vector<std::byte>>;

bool HasPart10Header(std::span<const std::byte> bytes) {
  // The size test comes first, so the comparison stays inside the buffer.
  return bytes.size() >= kHeaderLength &&
         std::memcmp(bytes.data() + kPreambleLength, "DICM", 4) == 0;
}

bool IsCapital(std::byte b) { return b >= std::byte{'A'} && b <= std::byte{'Z'}; }

// Explicit VR when the first element carries two VR letters where an implicit element
// has the upper half of its length.
uint32_t FirstLayout(std::span<const std::byte> data) {
  return data.size() >= 6 && IsCapital(data[4]) && IsCapital(data[5]) ? kExplicitLittleEndianCode
                                                                      : kImplicitLittleEndianCode;
}

// Collects what the encoders write; the file writer sends its blocks with one gathered
// write.
class OutputImage final : public Buffer {
 public:
  std::int32_t ReceiveRaw(std::uint8_t*, std::uint32_t) override { return -1; }
  bool SendRaw(const std::uint8_t*, std::uint32_t) override { return false; }
};

// The text of a UID element: up to its first NUL, without trailing blanks.
std::string_view UIDText(const VR* vr) {
  if (!vr) return {};
  std::string_view text = vr->text();
  text = text.substr(0, std::min(text.find('\0'), text.size()));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

void AttachGlobalDictionary(PDU_Service& pdu) { pdu.AttachRTC(&GlobalDictionary, false); }

bool EndsWithV2(std::string_view name) {
  // A bare ".v2" is not taken as a V2 name; "scan.v2" and "scan.V2" are.
  if (name.size() <= 3) return false;
  const std::string_view end = name.substr(name.size() - 3);
  return end[0] == '.' && std::tolower(static_cast<unsigned char>(end[1])) == 'v' && end[2] == '2';
}

// The transfer syntax that a Part-10 write uses, or empty when it cannot be written.
std::string Part10Syntax(DICOMDataObject& object) {
  const VR* ts = object.GetVR(tag::TransferSyntaxUID);
  std::string_view uid = UIDText(ts);
  // An absent or empty element falls back to implicit little-endian; a value that is present must
  // be a known syntax, or the write is refused.
  if (ts && ts->Length > 0) {
    if (uid.size() > kMaxUIDLength) {
      DicomError(2, "Transfer syntax UID of %u characters: file not written\n",
                 static_cast<unsigned>(uid.size()));
      return {};
    }
  } else {
    uid = kImplicitLittleEndianUID;
  }
  if (!FindTransferSyntax(uid)) {
    DicomError(2, "Unknown transfer syntax (%u characters): file not written\n",
               static_cast<unsigned>(uid.size()));
    return {};
  }
  // Returned as a copy because uid may view the element's own bytes, and AddFileMetaGroup removes
  // that element before it writes the new one.
  return std::string(uid);
}

}  // namespace

bool PDU_Service::AddFileMetaGroup(DICOMObject* object, const char* uid) {
  if (!object) return false;
  ImplementationClass implementation_class;
  ImplementationVersion implementation_version;
  GetImplementationClassUID(implementation_class);
  GetImplementationVersion(implementation_version);
  // The old meta group goes first so that no element of it is left beside the new ones. `uid` is
  // read after this, so it must not point into the object's own transfer syntax element.
  object->RemoveMetaGroup();

  auto push = [&](Tag t, std::span<const std::byte> value, uint16_t type) {
    // A VR that could not be made is left out, and the function still returns true.
    if (auto vr = VR::Copy(t.group, t.element, value, type)) object->Push(std::move(vr));
  };
  // An odd text is padded by its VR: a UID with a zero byte, any other text with a space.
  auto push_text = [&](Tag t, std::string_view text, uint16_t type) {
    if (auto vr = VR::Text(t.group, t.element, text, type, type == vrtype::UI ? '\0' : ' '))
      object->Push(std::move(vr));
  };
  const std::byte version[] = {std::byte{0x00}, std::byte{0x01}};
  push(tag::FileMetaInformationVersion, version, vrtype::OB);
  // The media storage UIDs are copied from the data set, so these elements must be in the object
  // before the call; a missing one gives no meta element.
  if (const VR* sop_class = object->GetVR(tag::SOPClassUID)) {
    push(tag::MediaStorageSOPClassUID, sop_class->bytes(), vrtype::UI);
  }
  if (const VR* sop_instance = object->GetVR(tag::SOPInstanceUID)) {
    push(tag::MediaStorageSOPInstanceUID, sop_instance->bytes(), vrtype::UI);
  }
  push_text(tag::TransferSyntaxUID, uid ? uid : "", vrtype::UI);
  push_text(tag::ImplementationClassUID, implementation_class.Text(), vrtype::UI);
  push_text(tag::ImplementationVersionName, implementation_version.Text(), vrtype::SH);
  return true;
}

namespace {

// Decodes the bytes of a whole file; the values rest in them, kept alive by `keep`.
std::unique_ptr<DICOMDataObject> ParseFileImage(PDU_Service& pdu, std::span<std::byte> bytes,
                                                std::shared_ptr<const void> keep) {
  const size_t start = HasPart10Header(bytes) ? kHeaderLength : 0;
  std::span<std::byte> data = bytes.subspan(start);
  // Tested after the header is cut off, since the stream counts from the first element.
  if (data.size() > 0xFFFFFFFFu) return nullptr;  // beyond what a stream can count
  // The stream takes over `keep`, which holds the memory that the decoded values point into.
  MemoryBuffer stream(reinterpret_cast<std::uint8_t*>(data.data()),
                      static_cast<std::uint32_t>(data.size()), std::move(keep), 1);
  auto object = std::make_unique<DICOMDataObject>();
  // A failed parse drops the object, including what was decoded up to then.
  if (!pdu.Dynamic_Parse(stream, object.get(), FirstLayout(data))) return nullptr;
  return object;
}

// The whole file, read into storage that is not zeroed first (it is overwritten at once).
std::shared_ptr<platform::FileImage> ReadImage(const std::filesystem::path& file) {
  auto bytes = platform::CurrentEnv().ReadFileImage(file);
  if (!bytes) return nullptr;
  return std::make_shared<platform::FileImage>(std::move(*bytes));
}

}  // namespace

std::unique_ptr<DICOMDataObject> ReadDICOMFileImage(PDU_Service& pdu, const Image& image) {
  if (!image) return nullptr;
  // The image is passed twice: as the bytes to decode and as the owner that keeps them alive.
  return ParseFileImage(pdu, *image, image);
}

std::unique_ptr<DICOMDataObject> ReadDICOMFile(PDU_Service& pdu,
                                               const std::filesystem::path& file) {
  // A stream counts at most 4 GB: a larger file is refused before it is read.
  const auto size = platform::FileSize(file);
  // The 132 header bytes are allowed on top because they do not enter the stream. A file of that
  // size without a header is still refused by ParseFileImage.
  if (!size || *size > 0xFFFFFFFFull + kHeaderLength) return nullptr;
  auto image = ReadImage(file);
  if (!image) return nullptr;
  return ParseFileImage(pdu, *image, image);
}

std::unique_ptr<DICOMDataObject> ReadOutsideDICOMFile(PDU_Service& pdu,
                                                      const std::filesystem::path& file,
                                                      std::string& refusal) {
  // Tells two failures apart: null with a text means the file has too much behind its elements,
  // null with an empty text means it could not be opened, read or decoded.
  refusal.clear();
  const auto extent = MeasureElements(file);
  if (!extent) return nullptr;
  // elements_end does not exceed file_size, so the difference is the number of bytes behind the
  // last whole element.
  if (extent->file_size - extent->elements_end > kOutsideFileSlack) {
    refusal = "its elements end at byte " + std::to_string(extent->elements_end) + " of " +
              std::to_string(extent->file_size);
    return nullptr;
  }
  return ReadDICOMFile(pdu, file);
}

std::unique_ptr<DICOMDataObject> LoadDICOMFile(const std::filesystem::path& file, uint32_t limit) {
  const auto size = platform::FileSize(file);
  if (!size || *size < kHeaderLength) return nullptr;
  PDU_Service pdu;
  AttachGlobalDictionary(pdu);
  // The second test also holds for kKeepAll: a file above 4 GB - 1 cannot be taken as one stream
  // and goes on to the prefix check below.
  if ((limit == kKeepAll || *size <= limit) && *size <= 0xFFFFFFFFull) {
    // Everything is kept: one read of the whole file, whichever form it has.
    auto image = ReadImage(file);
    // The size is tested again because the file may have changed since it was measured.
    if (!image || image->size() < kHeaderLength) return nullptr;
    if (HasPart10Header(*image)) return ParseFileImage(pdu, *image, image);
    return LoadV2FileImage(*image, image, limit);
  }
  // Just 132 bytes are read to learn the form, so a large V2 file is not loaded whole only to be
  // cut at the limit.
  const auto head = platform::ReadFilePrefix(file, kHeaderLength);
  if (!head || head->size() < kHeaderLength) return nullptr;
  if (HasPart10Header(*head)) return ReadDICOMFile(pdu, file);  // the limit does not apply
  return LoadV2FileStream(file, *size, limit);
}

bool EncodeDICOMFile(PDU_Service& pdu, int mode, DICOMDataObject* object,
                     EncodedDICOMFile& encoded_file) {
  // Cleared before anything can fail, so a failed call leaves no parts from an earlier one.
  encoded_file.parts.clear();
  if (!object) return false;
  // The encoder's blocks and the header stay with the parts.
  struct Held {
    OutputImage out;
    std::byte header[kHeaderLength] = {};
  };
  // On the heap and shared, because the parts are spans into these bytes and must outlive this
  // function.
  auto held = std::make_shared<Held>();
  OutputImage& out = held->out;
  bool encoded = false;
  switch (mode) {
    case kFileModeV2: {
      VR* ts = object->GetVR(tag::TransferSyntaxUID);
      // V2 data is written as implicit little-endian, so a different syntax in the object is
      // overwritten. The implicit UID with its padding is 18 bytes, so that length is left as it
      // is; an explicit little-endian UID takes 20 and is replaced. The caller's object keeps the
      // change.
      if (ts && ts->Length != 0 && ts->Length != 18) {
        const std::string_view implicit = kImplicitLittleEndianUID;  // 17 characters
        if (!ts->ReAlloc(implicit.size() + 1)) return false;
        std::memcpy(ts->Data, kImplicitLittleEndianUID, implicit.size() + 1);  // with its NUL
      }
      encoded = pdu.ImplicitLittleEndian_ParseDCMIntoRawVR(object, out);
      break;
    }
    case kFileModeImplicitPart10:
      pdu.AddFileMetaGroup(object, kImplicitLittleEndianUID);
      encoded = pdu.ImplicitLittleEndian_ParseDCMIntoRawVR(object, out);
      break;
    case kFileModePart10: {
      // Checked before the meta group is rebuilt, so an unknown syntax leaves the object
      // unchanged.
      const std::string syntax = Part10Syntax(*object);
      if (syntax.empty()) return false;
      pdu.AddFileMetaGroup(object, syntax.c_str());
      // The meta group is explicit little-endian in Part 10, whatever syntax the data set behind
      // it has.
      encoded = pdu.Dynamic_Encode(object, out, kExplicitLittleEndianCode);
      break;
    }
    default:
      return false;
  }
  if (!encoded) return false;

  std::memcpy(held->header + kPreambleLength, "DICM", 4);
  // A V2 file has no preamble or "DICM"; its first part is the first encoded block. For the other
  // modes the header must be the first part.
  if (mode != kFileModeV2) encoded_file.parts.emplace_back(held->header, kHeaderLength);
  for (const auto& block : out.OutgoingSpans()) encoded_file.parts.push_back(std::as_bytes(block));
  // Moving the pointer does not move the bytes, so the spans collected above stay valid for as
  // long as `keep` lives.
  encoded_file.keep = std::move(held);
  return true;
}

bool EncodeFileStart(PDU_Service& pdu, std::span<const std::byte> sop_class,
                     std::span<const std::byte> sop_instance, std::string_view syntax,
                     EncodedDICOMFile& encoded_file) {
  encoded_file.parts.clear();
  // A throwaway object with just the three elements from which the meta group is built, so this
  // start gets the same syntax check and meta elements as a full file.
  DICOMDataObject probe;
  probe.Push(VR::Copy(tag::SOPClassUID.group, tag::SOPClassUID.element, sop_class, vrtype::UI));
  probe.Push(
      VR::Copy(tag::SOPInstanceUID.group, tag::SOPInstanceUID.element, sop_instance, vrtype::UI));
  probe.SetStringVR(tag::TransferSyntaxUID, std::string(syntax), vrtype::UI, false);
  const std::string checked = Part10Syntax(probe);
  if (checked.empty()) return false;
  pdu.AddFileMetaGroup(&probe, checked.c_str());
  // The meta group alone: what follows it in the file is the data set as encoded.
  probe.DeleteVR(tag::SOPClassUID.group, tag::SOPClassUID.element);
  // Both UIDs had to be present for AddFileMetaGroup to copy them and must be gone before
  // encoding, or they would appear in the file ahead of the data set that carries them itself.
  probe.DeleteVR(tag::SOPInstanceUID.group, tag::SOPInstanceUID.element);
  struct Held {
    OutputImage out;
    std::byte header[kHeaderLength] = {};
  };
  auto held = std::make_shared<Held>();
  if (!pdu.Dynamic_Encode(&probe, held->out, kExplicitLittleEndianCode)) return false;
  std::memcpy(held->header + kPreambleLength, "DICM", 4);
  encoded_file.parts.emplace_back(held->header, kHeaderLength);
  for (const auto& block : held->out.OutgoingSpans())
    encoded_file.parts.push_back(std::as_bytes(block));
  encoded_file.keep = std::move(held);
  return true;
}

bool WriteEncodedFile(const std::filesystem::path& file, const EncodedDICOMFile& encoded,
                      platform::FileSync sync, std::filesystem::path* staged) {
  // Without `staged` the file is written under its own name. With it, the bytes go to a temporary
  // file beside it whose path the caller receives; on failure *staged keeps its old value.
  if (!staged) return platform::WriteFileSafely(file, encoded.parts, sync);
  auto temporary = platform::WriteBeside(file, encoded.parts, sync);
  if (!temporary) return false;
  *staged = std::move(*temporary);
  return true;
}

bool WriteDICOMFile(PDU_Service& pdu, const std::filesystem::path& file, int mode,
                    DICOMDataObject* object, platform::FileSync sync,
                    std::filesystem::path* staged) {
  EncodedDICOMFile encoded;
  // Encoding finishes before the disk is touched, so an object that cannot be encoded leaves an
  // existing file as it was.
  return EncodeDICOMFile(pdu, mode, object, encoded) &&
         WriteEncodedFile(file, encoded, sync, staged);
}

bool SaveDICOMFile(std::string& file, DICOMDataObject* object) {
  if (!object) return false;
  PDU_Service pdu;
  AttachGlobalDictionary(pdu);
  // The name alone chooses the format: ".v2" gives V2, any other ending Part 10.
  const bool v2 = EndsWithV2(file);
  if (v2) {
    if (const VR* ts = object->GetVR(tag::TransferSyntaxUID); ts && ts->Length > 0) {
      // A value padded with a space counts as compressed, as it always has.
      std::string_view uid = ts->text();
      uid = uid.substr(0, std::min(uid.find('\0'), uid.size()));
      // V2 has no place for compressed pixel data, so just the three uncompressed syntaxes, or
      // none at all, may pass.
      if (uid != kImplicitLittleEndianUID && uid != kExplicitLittleEndianUID &&
          uid != kExplicitBigEndianUID) {
        DataLogPrintf(DataLogSink::kConsole,
                      "Recompress: cannot rewrite jpeg/rle image in v2 format\n");
        // This refusal also empties the caller's file name and object; the other failures here
        // leave the name as it was.
        file.clear();
        object->Reset();
        return false;
      }
    }
  }
  return WriteDICOMFile(pdu, file, v2 ? kFileModeV2 : kFileModePart10, object);
}

// Strips the object down to its pixel data and the elements that describe it. Returns 1 in every
// case, also for a null object.
int ReduceToPixelData(DICOMObject* object) {
  if (!object) return 1;
  static constexpr Tag kKept[] = {tag::SamplesPerPixel,
                                  tag::PhotometricInterpretation,
                                  tag::Rows,
                                  tag::Columns,
                                  tag::PixelAspectRatio,
                                  tag::BitsAllocated,
                                  tag::BitsStored,
                                  tag::HighBit,
                                  tag::PixelRepresentation,
                                  tag::PixelData};
  // The kept elements are taken out of the object before Reset, which would otherwise destroy them
  // with the rest. The inner loop repeats until a tag is used up, so duplicates are kept too.
  std::vector<std::unique_ptr<VR>> kept;
  for (Tag t : kKept) {
    while (auto vr = object->TakeVR(t)) kept.push_back(std::move(vr));
  }
  object->Reset();
  // They go back in the order of kKept, which is ascending tag order.
  for (auto& vr : kept) object->Push(std::move(vr));
  return 1;
}

}  // namespace tarvo
