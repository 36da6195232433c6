// Entering an object into the patient, study, series and image tables.
//
// SaveToDB is the one way an object's rows enter the four level tables. It builds the rows
// first, then holds RowWorkLock for the statements and, where the back end has transactions,
// makes the four levels one transaction, so an object is entered whole or not at all and two
// first images of one study never both insert its rows. On SQLite the objects that other
// threads bring meanwhile wait and are entered together by one connection, each in a
// savepoint of its own, with one commit; each caller returns once its object is committed.
// Without transactions it takes out the rows it added when a higher level fails.
//
// Values are written as quoted literals (database/sql_text.h). An object whose level key is
// missing is refused rather than matched by its patient alone.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "database/database.h"
#include "database/layout.h"

namespace tarvo {

class DICOMDataObject;

// What became of an object's rows.
enum class RowOutcome {
  kEntered,  // every level is committed
  kRefused,  // the object contradicts a stored row (a study under another patient, say)
  kFailed,   // the database failed, or `before_commit` said no: nothing is committed
};

// Enters the object's rows at every level. Each level's row is looked for even for an object
// that is new to the caller, so a repeated store updates rather than duplicates. The object's
// patient ID is made up when it has none (patient name and (0008,0012)).
// `image_row_absent`: the caller has just read the image table under this object's turn and
// found no row of its SOP instance, so on SQLite the image row is inserted without a look-up;
// should the row be there after all (the insert finds its key taken), it is looked up and
// updated as always.
// `before_commit` (may be empty) is asked, on whichever thread commits the rows, once they are
// entered and before they are committed (without a transaction: before the first is
// written); false: nothing is committed.
[[nodiscard]] RowOutcome SaveToDB(Database& db, DICOMDataObject& object, std::string_view file,
                                  std::string_view device, bool image_row_absent = false,
                                  const std::function<bool()>& before_commit = {});

// Puts in the patient ID that SaveToDB makes up for an object without one (patient name and
// (0008,0012), cut to an even length of at most 62), unless empty IDs are allowed. Done
// before the file is written too, so that file and rows carry the same ID.
void SettlePatientID(DICOMDataObject& object);

// Deletes the rows that match the object's values of the layout's columns (only the first
// present column unless `all_columns`). Deletes nothing when no column is present. 1.
int DeleteRowsOfObject(Database& db, const DBENTRY* layout, const std::string& table,
                       const DICOMDataObject& object, bool all_columns);

// The index of the last entry before the end entry.
int LastDBEntryIndex(const DBENTRY* layout);
// Now, in seconds since 1970, with the low five bits cleared.
unsigned RoundedTime();

}  // namespace tarvo
