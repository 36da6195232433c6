// Making stored pixel data plain: whatever form an object arrived in (the private stream, JPEG,
// JPEG-LS, JPEG 2000, RLE, palette colour, planar colour, YBR_FULL), code that needs pixel
// values calls DecompressImage first.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dicomlib/data/object.h"

namespace tarvo::codec {

struct ImageInfo;

// 1 when the object is plain now (or needed nothing), 0 when a decoder failed (the object is
// then as it was). `changed` is 1 when the object was altered. The external JPEG route replaces
// the object; callers take it from their pointer again.
[[nodiscard]] int DecompressImage(std::unique_ptr<DICOMDataObject>& object, int& changed);

// What the RLE decoder needs of the object (rows, columns, frames, samples, bits and the pixel
// data element), read into `info`; false, with a message, when Rows, Columns or the pixel data
// are missing or the sizes cannot be.
[[nodiscard]] bool ReadImageGeometry(DICOMDataObject& object, ImageInfo& info);

// The RLE fragments of encapsulated pixel data decoded into interleaved little-endian samples
// of all frames (`out`, sized from the record, unfilled bytes 0xFF). 0 on success, 5 out of
// memory, 26 a fragment missing, too short or with a bad header, or frames larger than their
// fragments could ever expand to (checked before anything is allocated).
[[nodiscard]] int DecompressRLE(const ImageInfo& info, std::vector<std::uint8_t>& out);

// Turns "PALETTE COLOR" pixels into RGB (or MONOCHROME2 for a grey palette). 1 converted, 0 left
// unchanged after a message.
[[nodiscard]] int DecodePalette(DICOMDataObject& object);

}  // namespace tarvo::codec
