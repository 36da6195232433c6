// What the object store's database code shares: opening the configured database, table
// names, literals, and the lock that serialises the row work of objects.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "database/database.h"
#include "database/layout.h"
#include "dicomlib/data/tags.h"

namespace tarvo {

class VR;

// Opens `db` with SQLServer, Username, Password and SQLHost. 1 or 0 (the database layer logs).
int OpenImageDatabase(Database& db);

// The configured table names.
std::string ImageTable();
std::string SeriesTable();
std::string StudyTable();
std::string PatientTable();
std::string WorkListTable();

// True when the entry is the column of the tag.
bool IsEntry(const DBENTRY& entry, Tag t);
// True when the layout has a column for the tag.
bool LayoutHas(const DBENTRY* layout, Tag t);
// True when the layout has a column for (0010,0020).
bool HasPatientColumn(const DBENTRY* layout);

// `text` as a quoted literal for `db` (quotes doubled, backslashes escaped where the back end
// lets them escape).
std::string Literal(std::string_view text, const Database& db);

// A element's value as text: bytes up to a NUL, at most `max` characters.
std::string ValueText(const VR* vr, std::size_t max = 64);

// Held by SaveToDB and the row deletions for the whole of one object's row work, so that
// the children test and the insert of a parent never interleave between threads.
std::mutex& RowWorkLock();

}  // namespace tarvo
