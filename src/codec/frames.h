// Geometry changes of pixel data in memory: frame selection, downsizing, cropping and RGB to
// grey. All of them work in place on the object the caller owns; a refusal leaves it unchanged.
#pragma once

#include <memory>

#include "dicomlib/data/object.h"

namespace tarvo::codec {

// NumberOfFrames, 0 when absent.
[[nodiscard]] int GetNumberOfFrames(const DICOMDataObject& object);
// Keeps the frames first, first + step, ... up to last (counted from 0). 1 done, 0 refused.
[[nodiscard]] int ExtractFrames(DICOMDataObject& object, int first, int last, int step);
// Keeps frame n. 1 done, 0 refused (single-frame objects included).
[[nodiscard]] int ExtractFrame(DICOMDataObject& object, int n);
// 1 when Rows or Columns exceeds the limit: (9999,0200) of `request` when given, else `size`.
[[nodiscard]] int NeedsDownsize(const DICOMDataObject& object, const DICOMDataObject* request,
                                int size);
// Shrinks by the smallest integer factor that fits the limit, keeping every f-th pixel.
// 2 downsized, 1 nothing to do, 0 refused.
[[nodiscard]] int DownsizeImage(DICOMDataObject& object, const DICOMDataObject* request, int size);
// A new object with the attributes of `source` (sequences left out) and its frame `frame`
// only; the source is unchanged.
[[nodiscard]] std::unique_ptr<DICOMDataObject> CopyOfFrame(const DICOMDataObject& source,
                                                           int frame);
// Crops (inclusive bounds) and/or turns 8-bit RGB into grey. 1 done, 0 refused.
[[nodiscard]] int CropAndToMono(DICOMDataObject& object, bool to_grey, bool crop, int left,
                                int right, int top, int bottom);

}  // namespace tarvo::codec
