/*
 * Turns a patient, series or device scope into SQL conditions and reads or re-points the image
 * rows they match, over a connection that is lent or opened here. ScopeWhere builds the where text
 * for reading and for the scope-wide update alike, so both select by the same rule. Collected rows
 * are copied into memory, and RepointRows later updates exactly such a list, row by row. Table and
 * column names are looked up again at each call.
 */
#include "archival/archive_db.h"

#include <mutex>
#include <set>

#include "database/layout.h"
#include "database/sql_text.h"
#include "devices/device_dir.h"
#include "runtime/log.h"
#include "runtime/settings.h"

namespace tarvo::archival {

bool OpenArchiveDatabase(Database& db, std::string_view suffix) {
  const auto s = CurrentSettings();
  if (db.Open(s->SQLServer, s->Username, s->Password, s->SQLHost)) return true;
  const std::string tail(suffix);
  ConsoleSink.Printf("***Unable to open database %s as user %s on %s%s\n", s->SQLServer.c_str(),
                     s->Username.c_str(), s->SQLHost.c_str(), tail.c_str());
  return false;
}

RunDatabase::RunDatabase(Database* lent, std::string_view suffix) {
  // A lent connection stays the caller's: own_ remains empty, so nothing is closed when this
  // object goes.
  if (lent) {
    db_ = lent;
    return;
  }
  own_ = std::make_unique<Database>();
  // db_ stays null when opening fails, which is what operator bool reports. Test it before using *
  // or ->.
  if (OpenArchiveDatabase(*own_, suffix)) db_ = own_.get();
}

std::string ImageTableName() { return CurrentSettings()->ImageTableName; }
std::string SeriesTableName() { return CurrentSettings()->SeriesTableName; }
std::string StudyTableName() { return CurrentSettings()->StudyTableName; }
std::string PatientTableName() { return CurrentSettings()->PatientTableName; }

std::string ImageKeyColumn() {
  if (ImageLayout && ImageLayout[0].Element != 0 && !ImageLayout[0].Column.empty())
    return ImageLayout[0].Column;
  return "SOPInstanc";
}

std::string DeviceCondition(std::string_view device, const Database& db) {
  std::string condition;
  MakeValueCondition(device, condition, db);
  return condition;
}

std::string ExactCondition(std::string_view value, const Database& db) {
  std::string condition;
  MakeExactCondition(value, condition, db);
  return condition;
}

std::string Literal(std::string_view value, const Database& db) {
  return QuoteSqlLiteral(value, db.Dialect(), CurrentSqlTextFlags());
}

std::string ScopeWhere(const RowScope& scope, const Database& db) {
  const std::string image = ImageTableName();
  // This part is present in every scope, so no where text built here reaches beyond the named
  // device or pattern.
  std::string where =
      image + ".DeviceName " +
      (scope.exact_device ? ExactCondition(scope.device, db) : DeviceCondition(scope.device, db));
  // The key condition goes in front and narrows the device condition. An empty key still adds its
  // condition; only whole_device leaves it out.
  if (!scope.whole_device) {
    const char* column = scope.level == KeyLevel::kPatient ? ".ImagePat " : ".SeriesInst ";
    where = image + column + ExactCondition(scope.key, db) + " and " + where;
  }
  return where;
}

std::optional<std::vector<ImageRow>> CollectRows(Database& db, const RowScope& scope,
                                                 const char* query_failure) {
  const std::string image = ImageTableName();
  const std::string columns =
      image + ".DeviceName, " + image + ".ObjectFile, " + image + "." + ImageKeyColumn();
  if (!db.Query(image, columns, ScopeWhere(scope, db))) {
    if (query_failure) ConsoleSink.Printf("%s", query_failure);
    return std::nullopt;
  }
  // NextRecord refills these bound buffers for each record, so they must live as long as the loop,
  // and their text is copied into strings before the next fetch.
  char device[256] = {}, file[256] = {}, sop[256] = {};
  if (!db.BindField(1, kBindText, device, sizeof device, nullptr) ||
      !db.BindField(2, kBindText, file, sizeof file, nullptr) ||
      !db.BindField(3, kBindText, sop, sizeof sop, nullptr)) {
    if (query_failure) ConsoleSink.Printf("%s", query_failure);
    return std::nullopt;
  }
  std::vector<ImageRow> rows;
  while (db.NextRecord()) rows.push_back({device, file, sop});
  return rows;
}

std::optional<std::vector<std::string>> DevicesOfScope(Database& db, const RowScope& scope) {
  const std::string image = ImageTableName();
  if (!db.QueryDistinct(image, image + ".DeviceName", ScopeWhere(scope, db))) return std::nullopt;
  char device[256] = {};
  if (!db.BindField(1, kBindText, device, sizeof device, nullptr)) return std::nullopt;
  // The set drops any name that still repeats and puts the result in sorted order.
  std::set<std::string> names;
  while (db.NextRecord()) names.insert(device);
  return std::vector<std::string>(names.begin(), names.end());
}

int UpdateScopeDevice(Database& db, const RowScope& scope, std::string_view new_device) {
  const std::string set = "DeviceName = " + Literal(new_device, db);
  if (db.UpdateRecords(ImageTableName(), set, ScopeWhere(scope, db))) return 1;
  ConsoleSink.Printf("***Unable to update image records to new device\n");
  return 0;
}

namespace {

// The where text of one row: its key and the device it names now.
std::string RowWhere(const ImageRow& row, std::string_view device, const Database& db) {
  const std::string image = ImageTableName();
  return image + "." + ImageKeyColumn() + " " + ExactCondition(row.sop, db) + " and " + image +
         ".DeviceName " + ExactCondition(device, db);
}

}  // namespace

int RepointRows(Database& db, const std::vector<ImageRow>& rows, std::string_view new_device) {
  if (rows.empty()) return 1;
  const std::string image = ImageTableName();
  const std::string set = "DeviceName = " + Literal(new_device, db);
  AllOrNothing transaction(db);
  std::size_t done = 0;
  // The where text holds the device the row named when it was collected, so a row that names
  // another device by now is not changed.
  while (done < rows.size() &&
         db.UpdateRecords(image, set, RowWhere(rows[done], rows[done].device, db)))
    ++done;
  // Commit is tried only when every update succeeded; a failed commit goes on to the failure path.
  if (done == rows.size() && transaction.Commit()) return 1;
  // With three rows and a failing third update, done is 2. A live transaction is rolled back;
  // without one, rows 0 and 1 are set back, matched by the new device they name at that point.
  if (transaction.Active()) {
    transaction.Rollback();
  } else if (done < rows.size()) {
    // No transaction to undo them: the rows already re-pointed name their old device again.
    for (std::size_t i = 0; i < done; ++i)
      if (!db.UpdateRecords(image, "DeviceName = " + Literal(rows[i].device, db),
                            RowWhere(rows[i], new_device, db)))
        ConsoleSink.Printf("***Unable to set image record back to device %s\n",
                           rows[i].device.c_str());
  }
  ConsoleSink.Printf("***Unable to update image records to new device\n");
  return 0;
}

}  // namespace tarvo::archival
