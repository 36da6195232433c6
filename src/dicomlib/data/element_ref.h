// Element references: texts that name an element and are replaced by its value.
//
// A reference is read at the start of a text:
//   0010,0020 or PatientID   an element of the object (tag in hexadecimal, or a
//                            dictionary keyword, exact case)
//   *0008,1155               the first element with the tag anywhere, items included
//   /0008,1115.1/0008,1155   a path: sequence (0008,1115), its item 1 (default 0), then
//                            a reference read inside that item
//   (ref)ref                 the inner reference names a stored image (with the
//                            object's patient ID) in which the outer one is read
//
// Values are written as text: numbers in decimal separated by backslashes (a path or
// deep reference gives only the first), other values as their bytes up to a NUL,
// trailing blanks removed; "(sequence)" for a sequence and "(too long)" for a value of
// more than 255 bytes.
//
// Threads: the object must not be changed by another thread while it is read.
#ifndef TARVO_DICOMLIB_DATA_ELEMENT_REF_H_
#define TARVO_DICOMLIB_DATA_ELEMENT_REF_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "dicomlib/data/vr.h"

namespace tarvo {

class DICOMObject;

struct ElementText {
  std::string text;
  // An element was named and found; tells a present but empty element from an absent
  // one, whose text is empty too.
  bool found = false;
};

// Reads the reference at the start of `reference` in `object` (may be null) into `out`
// and returns the number of characters that belong to the reference (0 when none
// starts there). `items` receives the items of a sequence that the reference names
// and `item` the item a path went through last; both are set to null first. Nothing
// is reported: whatever cannot be resolved gives an empty text.
size_t GetTagValueText(DICOMObject* object, std::string_view reference, ElementText& out,
                       SequenceItems** items = nullptr, DICOMDataObject** item = nullptr);

}  // namespace tarvo

#endif  // TARVO_DICOMLIB_DATA_ELEMENT_REF_H_
