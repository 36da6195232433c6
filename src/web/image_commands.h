// Server commands that turn a stored object into something a client shows or keeps: GIF, BMP
// and JPEG renderings, recoded or cut DICOM files, a frame count, an element dump, and the
// answers of the web program's WADO requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "web/command_call.h"

namespace tarvo {
class DICOMDataObject;
}  // namespace tarvo

namespace tarvo::web {

void ConvertToGifCommand(CommandCall& call);    // "convert_to_gif:"
void ConvertToBmpCommand(CommandCall& call);    // "convert_to_bmp:"
void ConvertToJpgCommand(CommandCall& call);    // "convert_to_jpg:"
void ConvertToDicomCommand(CommandCall& call);  // "convert_to_dicom:"
void UncompressCommand(CommandCall& call);      // "uncompress:"
void CompressCommand(CommandCall& call);        // "compress:"
void ExtractFramesCommand(CommandCall& call);   // "extract_frames:"
void CountFramesCommand(CommandCall& call);     // "count_frames:"
void DumpHeaderCommand(CommandCall& call);      // "dump_header:"
void TestCompressCommand(CommandCall& call);    // "testcompress:"
void WadoRequestCommand(CommandCall& call);     // "wadorequest:"

// The compression code of a WADO request's transfer syntax for "application/dicom".
std::string WadoCompression(std::string_view transfer_syntax);

// Whether a WADO object field is "STUDY\SERIES\SOP" of three UIDs (digits and dots, at most 64
// characters each): only that form is looked up, so no file name reaches the loader.
bool IsUidTriple(std::string_view reference);

// Removes every sequence element of the object, keeping the others in their order.
void RemoveSequences(DICOMDataObject& object);

}  // namespace tarvo::web
