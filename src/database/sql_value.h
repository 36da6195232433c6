// SQL value text from DICOM elements, typed by their entries in the table
// layouts, and the small helpers the object store uses when it enters
// objects: the insert of one object's row, column-name lookups, the fill-in
// of missing study and series UIDs and the ring of recently run updates.
//
// Every element value written into a statement goes through QuoteSQLValue
// (inserts, updates, keys) or QuoteSQLQueryValue (conditions). Both need the
// connection: whether a backslash escapes depends on its back end.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"
#include "database/layout.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

// The layout entry of a tag: the first found in the image, series, study and
// patient layouts; null when none.
const DBENTRY* FindLayoutEntry(uint16_t group, uint16_t element);

// The element's value as column text, by its layout entry's DICOM type:
// strings lose one trailing blank, numbers are written in decimal ("%u",
// "%.16g"); a value too short for its number type gives an empty text.
std::string TypedText(const VR* vr);

// TypedText cut to the length of the element's column.
std::string ColumnText(const VR* vr);

// A quoted literal of the element (cut to its column's length) for `db`. An absent or empty element
// gives
// "''" and 0; otherwise 1.
int QuoteSQLValue(const VR* vr, std::string& out, const Database& db);
// The text of a date-type column's value: points, slashes and zero bytes dropped, so that a
// date written 2024.01.31 or 2024/01/31 keeps only its digits; one trailing blank goes.
std::string DateText(const VR* vr);
// A quoted literal of a date-type column's value: DateText, cut to its column's length.
// Returns 1.
int QuoteSQLKeyValue(const VR* vr, std::string& out, const Database& db);
// A condition value for `db`: a quoted literal, or kWildcardMark and a
// quoted LIKE pattern when the value holds * or ?. Returns 1.
int QuoteSQLQueryValue(const VR* vr, std::string& out, const Database& db);
// Replaces a non-empty plain text by its quoted literal. Returns 1.
int MakeSQLStringInPlace(std::string& text, const Database& db);

// The entry's column name, or "null".
std::string DBColumnNameOrNull(const DBENTRY* entry);
// The column of a layout's last entry (the link to the level above), or "null".
std::string LastDBColumnName(const DBENTRY* layout);

// Add a Study (Series) Instance UID to an object that has none: a copy of
// (0021,1070) ((0021,1071)) when present, else "undefined". Return 1.
int AddUndefinedStudyUID(DICOMDataObject& object);
int AddUndefinedSeriesUID(DICOMDataObject& object);

// The ring of the last 255 update texts, shared by all threads.
int AddToUpdateCache(std::string_view text);
int FindInUpdateCache(std::string_view text);
// Forgets every entry (after rows were deleted or tables re-made).
void ClearUpdateCache();

// Adds the row of `object` to `table`: the layout's columns that the object
// holds, AccessTime (now, a multiple of 32 seconds) and, when given,
// ObjectFile and DeviceName. 1 when added; 0, logged, when not.
int MakeInsertValues(Database& db, const DBENTRY* layout, std::string_view table,
                     const DICOMDataObject& object, const std::string* object_file = nullptr,
                     const std::string* device = nullptr);

// Seconds since 1970 with the five lowest bits cleared.
unsigned AccessTimeNow();

}  // namespace tarvo
