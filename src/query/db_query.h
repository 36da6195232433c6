// The database query engine: a query identifier answered from the patient,
// study, series and image tables.
//
// Each engine turns the identifier's keys into one SELECT DISTINCT over the
// level's table and the parent tables its keys need, and appends one record
// per row holding one element per selected column. Keys that no searched
// layout lists are logged and ignored; an empty key selects its column
// without a condition. Private keys: tagx::VirtualServerMask and
// tagx::ConverterMask are removed (their value masks the virtual servers of
// the count fields), tagx::CountOnly counts the matches, and at image level
// tagx::ObjectFile / tagx::DeviceName return each image's file and device and
// tagx::SortColumn names a column (a bare name, else the query fails) to
// select and sort on.
//
// The identifier is consumed (empty afterwards). Records are appended to the
// list, which owns them. Result: 1 when the statement ran (also with no
// rows), 0 when the database could not be opened, the statement or a binding
// failed, or a key was refused; failures are logged.
//
// Connections: with `db` null the engine takes a connection of its own for the
// call (QueryDatabase: one the server keeps, else one opened from the settings
// SQLServer, Username, Password and SQLHost); a given connection is used and left
// open. The count fields use a second connection of their own.
// Threads: any number of threads may run the engines at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "database/database.h"
#include "dicomlib/data/object.h"
#include "query/query_results.h"

namespace tarvo {

enum class QueryLevel : int { kPatient = 0, kStudy = 1, kSeries = 2, kImage = 3 };

int QueryOnPatient(DICOMDataObject& identifier, QueryResults& results, Database* db = nullptr);
int QueryOnStudy(DICOMDataObject& identifier, QueryResults& results, Database* db = nullptr);
int QueryOnSeries(DICOMDataObject& identifier, QueryResults& results, Database* db = nullptr);
int QueryOnImage(DICOMDataObject& identifier, QueryResults& results, Database* db = nullptr);

// How the engine treats the identifier's keys.
struct QueryOptions {
  // Compare every key value as it stands: no wildcards, ranges or lists.
  bool exact = false;
};
int QueryOnLevel(QueryLevel level, DICOMDataObject& identifier, QueryResults& results, Database* db,
                 const QueryOptions& options);

// A count field of group 0020 (element 0x1200 to 0x1209) for one result row:
// `work` holds the row's elements and is consumed. The row's own unique key,
// when it holds one, is matched exactly; the virtual servers of `mask` are
// asked too. `count_allowed` lets the database count instead of listing.
std::unique_ptr<VR> ComputeQueryField(DICOMDataObject& work, uint16_t element, unsigned mask,
                                      bool count_allowed, Database* db = nullptr);

// Opens `db` with the connection settings. 1 when open, else 0 (the back end
// has logged why).
int OpenQueryDatabase(Database& db);

// A connection for the length of one call, used by nobody else meanwhile: one the
// server keeps between uses when it lends one (upcalls), else one opened here with
// OpenQueryDatabase. When this goes, the connection is given back to the server.
class QueryDatabase {
 public:
  QueryDatabase();
  ~QueryDatabase();
  QueryDatabase(const QueryDatabase&) = delete;
  QueryDatabase& operator=(const QueryDatabase&) = delete;

  // False when it could not be opened; the connection then tells why (PrintLastError).
  bool ok() const { return ok_; }
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_.get(); }
  Database* get() const { return db_.get(); }

 private:
  std::unique_ptr<Database> db_;
  bool ok_ = false;
};

// `given` when there is one, else a connection opened into `own`; null, with the reason
// printed, when that cannot be opened.
Database* GivenOrOwnDatabase(Database* given, std::optional<QueryDatabase>& own);

// The value as a 16-bit little-endian number (a one-byte value as that byte);
// 0 without a value.
unsigned VRValueAsUINT16(const VR* vr);

}  // namespace tarvo
