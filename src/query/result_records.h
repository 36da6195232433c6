// Result records: database columns back into DICOM elements, elements from
// plain text, and the elements every query result carries. Also the small
// table-layout lookups that the query engines share.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "database/layout.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

// A new element from a returned column. `row` gives the DICOM type (none:
// DT_STR); the text is read up to `length` bytes or its first zero byte.
// Texts are padded with a blank (UIDs with a zero byte) to even length;
// numbers are written in their binary form. With UTF8FromDB set, UTF-8
// becomes ISO 8859-1 and what it cannot hold becomes "_". Null for a
// sequence-marker row or an unknown type.
std::unique_ptr<VR> ColumnToVR(const DBENTRY* row, uint16_t group, uint16_t element,
                               std::string_view text);

// A new element holding `text`; an odd length is padded with a zero byte for
// the SOP, study and series instance UIDs, else with a blank.
std::unique_ptr<VR> MakeVRFromText(uint16_t group, uint16_t element, std::string_view text);
inline std::unique_ptr<VR> MakeVRFromText(Tag t, std::string_view text) {
  return MakeVRFromText(t.group, t.element, text);
}

// The first row of `layout` with the element's tag that is not a sequence
// marker; null when none.
const DBENTRY* LookupFieldEntry(uint16_t group, uint16_t element, const DBENTRY* layout);
// The first row with the tag in the image, series, study and patient layouts.
const DBENTRY* FindDBEntry(uint16_t group, uint16_t element);
// Index of the first row with the tag, 0 when none (so also for row 0).
int IndexInLayout(const DBENTRY* layout, uint16_t group, uint16_t element);

// (0008,0054): the own AE title in 16 blank-padded bytes.
std::unique_ptr<VR> MakeRetrieveAETitleVR();
// (0008,0005) "ISO_IR n" for a result without one, when `number` is not 0.
void AddCharacterSet(DICOMDataObject& record, int number);

}  // namespace tarvo
