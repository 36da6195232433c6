// Stored object files.
//
// Two forms: Part-10 files (128 zero bytes, "DICM", the file meta group 0002 in
// explicit VR little endian, then the data set in the transfer syntax (0002,0010)
// names) and headerless ".v2" files, which hold implicit VR little endian elements
// from the first byte on.
//
// Writers build the whole file's bytes from the object's values without staging them
// in one buffer, write a temporary beside the target, check it and rename it over the
// target: a failed write leaves an existing file exactly as it was and reports
// failure.
//
// Ownership: readers return a new object owned by the caller, or null. Writers consume
// the object they are given (encoding empties it; see the codec).
// Threads: no locks; the process-wide dictionary is only read. The headerless loader
// suspends the DICOM error hook for its own thread while it parses, so that an
// allocation failure is reported and the load fails rather than the server ending.
#ifndef TARVO_DICOMLIB_DATA_FILE_H_
#define TARVO_DICOMLIB_DATA_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace tarvo {

class DICOMDataObject;
class DICOMObject;
class PDU_Service;

// Layouts of WriteDICOMFile.
inline constexpr int kFileModeV2 = 1;              // headerless, implicit VR little endian
inline constexpr int kFileModeImplicitPart10 = 2;  // Part-10 header, everything implicit
inline constexpr int kFileModePart10 = 3;          // Part 10, data set in (0002,0010)'s syntax

// Keeps every element when given as the size limit of LoadDICOMFile.
inline constexpr uint32_t kKeepAll = 0xFFFFFFFF;

// Reads either form through the codec of `pdu`: from offset 132 when "DICM" stands at
// offset 128, else from 0; explicit VR when the first element carries two capital VR
// letters, else implicit. Null when the file cannot be read or decoded.
std::unique_ptr<DICOMDataObject> ReadDICOMFile(PDU_Service& pdu, const std::filesystem::path& file);
// Reads a file that came from outside (dropped into a watched folder, say) as ReadDICOMFile
// does, once its elements have been measured (element_extent.h): a file holding more than
// kOutsideFileSlack bytes past its last whole element (an image extended by a hole, say) is
// refused before it is read, with the reason in `refusal`. A smaller rest is left to the
// decoder, which may take or refuse it as it takes any file.
inline constexpr uint64_t kOutsideFileSlack = uint64_t{1} << 20;
std::unique_ptr<DICOMDataObject> ReadOutsideDICOMFile(PDU_Service& pdu,
                                                      const std::filesystem::path& file,
                                                      std::string& refusal);
// The same for the bytes of a whole file already in memory.
std::unique_ptr<DICOMDataObject> ReadDICOMFileImage(
    PDU_Service& pdu, const std::shared_ptr<std::vector<std::byte>>& image);

// Loads a stored file: Part-10 files through ReadDICOMFile with the process-wide
// dictionary, others as headerless files in which every element longer than `limit`
// is left out (pixel data is then not even read). Null for a file shorter than 132
// bytes and for a headerless file that does not parse (the reason goes to the console
// log).
std::unique_ptr<DICOMDataObject> LoadDICOMFile(const std::filesystem::path& file,
                                               uint32_t limit = kKeepAll);
// The headerless parse of a whole file already in memory.
std::unique_ptr<DICOMDataObject> LoadV2FileImage(std::shared_ptr<std::vector<std::byte>> image,
                                                 uint32_t limit = kKeepAll);
// The same for bytes that `keep` keeps alive (the values rest in them).
std::unique_ptr<DICOMDataObject> LoadV2FileImage(std::span<std::byte> bytes,
                                                 std::shared_ptr<const void> keep,
                                                 uint32_t limit = kKeepAll);

// Writes `object` in one of the three layouts. Modes 2 and 3 replace its group 0002
// (AddFileMetaGroup); mode 1 rewrites a (0002,0010) that is not 18 bytes long to
// implicit VR little endian. True when the file was written whole; false, with an
// existing file left as it was, when the mode is unknown, the transfer syntax cannot
// be written, encoding fails or the file cannot be written. A named pipe, a device or a
// symbolic link at `file` is written into as it stands (platform::WriteFileSafely). `sync`
// says whether the file must survive a power cut (platform/files.h). With `staged`, the file
// is not put in
// place: it is left whole under a temporary name beside `file`, which *staged receives,
// for the caller to rename into place or remove.
bool WriteDICOMFile(PDU_Service& pdu, const std::filesystem::path& file, int mode,
                    DICOMDataObject* object, platform::FileSync sync = platform::FileSync::kSynced,
                    std::filesystem::path* staged = nullptr);

// The bytes WriteDICOMFile writes, as parts in order (valid while this lives).
struct EncodedDICOMFile {
  std::vector<platform::ByteSpan> parts;
  std::shared_ptr<void> keep;
};
// WriteDICOMFile's two halves: encoding (the object is changed as described there) and
// writing.
bool EncodeDICOMFile(PDU_Service& pdu, int mode, DICOMDataObject* object,
                     EncodedDICOMFile& encoded);
bool WriteEncodedFile(const std::filesystem::path& file, const EncodedDICOMFile& encoded,
                      platform::FileSync sync, std::filesystem::path* staged);
// The start of the Part-10 file WriteDICOMFile writes for an object of these SOP class and
// instance UID values (as they stand, with their padding) in transfer syntax `syntax`: the
// header and the meta group, which the data set's bytes follow. False for a syntax that
// cannot be written.
bool EncodeFileStart(PDU_Service& pdu, std::span<const std::byte> sop_class,
                     std::span<const std::byte> sop_instance, std::string_view syntax,
                     EncodedDICOMFile& encoded);

// Writes `object` as a headerless file when the name ends in ".v2" (any case), else as
// a Part-10 file, with the process-wide dictionary. An object in a compressed transfer
// syntax is not written headerless: "Recompress: cannot rewrite jpeg/rle image in v2
// format" goes to the console log, `file` is emptied, the object is emptied and the
// result is false. True when the file was written.
bool SaveDICOMFile(std::string& file, DICOMDataObject* object);

// Keeps only the pixel description (0028,0002/0004/0010/0011/0034/0100-0103) and the
// pixel data. Returns 1.
int ReduceToPixelData(DICOMObject* object);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_FILE_H_
