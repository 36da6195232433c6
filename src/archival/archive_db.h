// What the archival operations share: their database connection, the image rows they walk,
// and the SQL text of the device and key conditions.
//
// One connection serves a whole run: the top operation opens it and lends it down, and every
// walk collects its rows first and then ends its statement, so no read stays open (no SQLite
// snapshot) while files are copied. The operations that callers reach on their own (server
// commands, scripts) open their own connection when none is lent.
//
// Device names are patterns where they hold * or ? ("MAG?" is any MAG device with one digit);
// patient IDs and series UIDs, which come from rows, are always matched exactly, so that a
// stored "12*" never selects another patient.
//
// Threads: the caller's; nothing here is shared.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace tarvo::archival {

// Opens `db` with the configured data source and login; logs "***Unable to open database %s as
// user %s on %s" followed by `suffix` when it cannot.
bool OpenArchiveDatabase(Database& db, std::string_view suffix = {});

// A connection lent by the caller, or one of its own (opened here).
class RunDatabase {
 public:
  explicit RunDatabase(Database* lent, std::string_view suffix = {});
  Database* get() const { return db_; }
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  std::unique_ptr<Database> own_;
  Database* db_ = nullptr;
};

// One image row as the walks see it.
struct ImageRow {
  std::string device;       // DeviceName
  std::string object_file;  // ObjectFile, relative to the device folder, with '\'
  std::string sop;          // SOP instance UID (the row's key)
};

enum class KeyLevel { kPatient, kSeries };

// Which rows a walk covers: one patient or series (exactly, an empty key too) on a device
// (pattern), or every row of the device.
struct RowScope {
  KeyLevel level = KeyLevel::kPatient;
  std::string key;
  std::string device;
  bool whole_device = false;
  bool exact_device = false;  // the device name as it stands, even with * or ?
};

// The condition text after a column name: the device as a pattern, a key exactly.
std::string DeviceCondition(std::string_view device, const Database& db);
std::string ExactCondition(std::string_view value, const Database& db);
// A value as a quoted literal.
std::string Literal(std::string_view value, const Database& db);

// "IMAGE.ImagePat = 'P' and IMAGE.DeviceName LIKE 'MAG_'" and the like.
std::string ScopeWhere(const RowScope& scope, const Database& db);

// The rows of the scope; logs `query_failure` and gives nullopt when the query fails.
std::optional<std::vector<ImageRow>> CollectRows(Database& db, const RowScope& scope,
                                                 const char* query_failure);

// The distinct DeviceName values of the scope (a pattern becomes the names it matches).
std::optional<std::vector<std::string>> DevicesOfScope(Database& db, const RowScope& scope);

// Sets DeviceName to `new_device` on the rows of the scope. 1 when the update ran, 0 (logged) when
// not.
int UpdateScopeDevice(Database& db, const RowScope& scope, std::string_view new_device);

// Sets DeviceName to `new_device` on exactly these rows (each matched by its key and its
// current DeviceName), all or none: in one transaction that a failure rolls back, or, where the
// back end has none, by setting the rows already done back to their device. 1, or 0 (logged)
// when an update or the commit failed; the rows then name the devices they named before.
int RepointRows(Database& db, const std::vector<ImageRow>& rows, std::string_view new_device);

// Table and column names as configured.
std::string ImageTableName();
std::string SeriesTableName();
std::string StudyTableName();
std::string PatientTableName();
// The image table's key column (the first column of its layout; "SOPInstanc").
std::string ImageKeyColumn();

}  // namespace tarvo::archival
