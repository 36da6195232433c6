/*
 * Hands database operations over to one back end object and keeps the engine-independent work
 * here: choosing the engine, logging arguments, counting operations and copying result cells into
 * caller buffers. A constructor settles the kind and loads the client library it needs; Open then
 * picks a factory from the kind, the flags and the data source, and later calls reach its product
 * through Backend(). Reading rows has a fixed order: a query first, then BindField starting with
 * column 1, then NextRecord until it returns 0. AllOrNothing wraps the rollback calls, so leaving
 * its scope undoes work that was not committed.
 */
#include "database/database.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "database/backend.h"
#include "database/environment.h"
#include "database/sql_value.h"
#include "runtime/log.h"
#include "runtime/statistics.h"

namespace tarvo {

std::atomic<int> NumIndexing{-1};

namespace {

// Either separator counts on every platform: "data/dbase" is a path, while a bare name such as
// "images" is left for a server or ODBC.
bool IsPath(std::string_view data_source) {
  return data_source.find('\\') != std::string_view::npos ||
         data_source.find('/') != std::string_view::npos;
}

bool DebugDetail() { return DbDebugLevel() >= 4; }

// Writes one argument line; `format` holds one %.1000s. The text holds a peer's values.
__attribute__((format(printf, 1, 0))) void LogArgument(const char* format, std::string_view text) {
  // The string LogText returns lives until the end of this statement, so the pointer stays valid
  // for the call. The precision in the format cuts the text at 1000 bytes.
  DbDebug(format, LogText(text).c_str());
}

}  // namespace

// Both bounds are inclusive and low must not exceed high. Each thread seeds its own generator, so
// callers need no lock.
long long RandomMilliseconds(long long low, long long high) {
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<long long>(low, high)(generator);
}

// Accepts 1 to 63 ASCII letters, digits and underscores with no leading digit: "db_1" passes,
// "1db" and "my-db" do not. The ranges are compared directly, so the locale cannot widen them.
bool IsPlainIdentifier(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (name[0] >= '0' && name[0] <= '9') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

Database::Database() {
  UsePostgres = DbSettingInt("Postgres", "0");
  UseMySql = DbSettingInt("Mysql", "0");
  UseSqlite = DbSettingInt("SqLite", "0");
  if (UsePostgres) {
    Kind = kDatabasePostgres;
    LoadPostgresLibrary();
  }
  if (UseMySql) {
    Kind = kDatabaseMySql;
    LoadMySQLLibrary();
  }
  // Assigned last, so SQLite takes the kind even when another setting is on, in step with Open,
  // which tests UseSqlite first. With no setting on, Kind stays kDatabaseOdbc until Open sees the
  // data source.
  if (UseSqlite) Kind = kDatabaseSqlite;
}

// The flags are derived from the kind, so at most one is set. For the ODBC and dBase kinds none
// is, and the form of the data source decides in Open.
Database::Database(int kind) : Kind(kind) {
  UsePostgres = kind == kDatabasePostgres;
  UseMySql = kind == kDatabaseMySql;
  UseSqlite = kind == kDatabaseSqlite;
  if (UsePostgres) LoadPostgresLibrary();
  if (UseMySql) LoadMySQLLibrary();
}

// Runs the back end's Close even after an explicit Close() or a failed Open, so every back end
// must accept being closed again.
Database::~Database() {
  if (backend_) backend_->Close();
  ++tarvo::Statistics().DatabaseClose;
}

// Gives operations called before Open something to call. The factory pointer stays null here, so
// the next Open replaces this stand-by object.
DatabaseBackend& Database::Backend() {
  if (!backend_) backend_ = MakeNullBackend(*this);
  return *backend_;
}

int Database::Open(std::string_view data_source, std::string_view user, std::string_view password,
                   std::string_view) {
  if (Connected) Close();
  ++tarvo::Statistics().DatabaseOpen;
  data_source_ = std::string(data_source);
  std::unique_ptr<DatabaseBackend> (*make)(Database&) = nullptr;
  // Kind stays null after an empty data source, so a later Open of the same object takes this
  // branch again whatever it is given.
  if (data_source.empty() || Kind == kDatabaseNull) {
    Kind = kDatabaseNull;
    make = MakeNullBackend;
  } else {
    int expected = -1;
    // Changes only the initial -1 to 0. If two builds are already running, the exchange fails and
    // the count stays 2.
    NumIndexing.compare_exchange_strong(expected, 0);
    // Must come before the path test, because an SQLite file name may itself contain a slash and
    // would otherwise open the dBase engine.
    if (UseSqlite) {
      make = MakeSqliteBackend;
    } else if (IsPath(data_source)) {
      // Keeps the no-index kind that a caller chose through the constructor; any other kind
      // becomes the indexing one.
      if (Kind != kDatabaseDBase && Kind != kDatabaseDBaseNoIndex) Kind = kDatabaseDBase;
      make = MakeDBaseBackend;
    } else if (UsePostgres) {
      make = MakePostgresBackend;
    } else if (UseMySql) {
      make = MakeMySqlBackend;
    } else {
      make = MakeOdbcBackend;
    }
  }
  // Keep a back end of the same class: PostgreSQL reuses its connection.
  if (!backend_ || backend_factory_ != make) {
    // The new object is built before the assignment destroys the old one, so the old connection is
    // ended explicitly first.
    if (backend_) backend_->Close();
    backend_ = make(*this);
    backend_factory_ = make;
  }
  // On failure Connected is still 0, but the back end object remains, so PrintLastError can ask it
  // for the error.
  if (!backend_->Open(data_source, user, password)) return 0;
  Connected = 1;
  return 1;
}

// The back end object and its factory are kept for reuse by the next Open, and Dialect() still
// answers for them.
int Database::Close() {
  if (backend_) backend_->Close();
  Connected = 0;
  ++tarvo::Statistics().DatabaseClose;
  return 1;
}

// Without a back end this is kNull, so a caller that needs the engine's literal rules must ask
// after Open.
SqlDialect Database::Dialect() const { return backend_ ? backend_->Dialect() : SqlDialect::kNull; }

std::vector<DBaseTableInfo> Database::DBaseTables() const {
  return backend_ ? backend_->Tables() : std::vector<DBaseTableInfo>{};
}

int Database::Exec(std::string_view statement) { return Backend().Exec(statement); }

int Database::PrintLastError() {
  Backend().PrintLastError();
  return 1;
}

int Database::Query(std::string_view tables, std::string_view columns, std::string_view where,
                    std::string_view order) {
  if (DbDebugLevel() > 3) {
    LogArgument("Query Tables: %.1000s\n", tables);
    LogArgument("Columns     : %.1000s\n", columns);
    LogArgument("Where       : %.1000s\n", where);
    LogArgument("Order       : %.1000s\n", order);
  }
  // The SQL engines do no parent look-up, so they need not read the setting for each query.
  const bool sql_engine =
      Kind == kDatabaseSqlite || Kind == kDatabasePostgres || Kind == kDatabaseMySql;
  // The whole table text must equal the setting, case included. A work list query on dBase or ODBC
  // then runs without the parent look-up.
  const bool worklist =
      !sql_engine && tables == std::string_view(DbSetting("WorkListTableName", "DICOMWorkList"));
  return DoQuery(tables, columns, where, order, worklist ? 0 : 1);
}

int Database::QueryDistinct(std::string_view tables, std::string_view columns,
                            std::string_view where, std::string_view order) {
  if (DbDebugLevel() > 3) {
    LogArgument("Query Distinct Tables: %.1000s\n", tables);
    LogArgument("Columns              : %.1000s\n", columns);
    LogArgument("Where                : %.1000s\n", where);
    LogArgument("Order                : %.1000s\n", order);
  }
  // Returns before the counter, unlike Query, which counts a null query and passes it on.
  if (Kind == kDatabaseNull) return 1;
  ++tarvo::Statistics().DatabaseQuery;
  const std::string worklist = DbSetting("WorkListTableName", "DICOMWorkList");
  return Backend().Query(tables, columns, where, order, true, tables != worklist);
}

int Database::DoQuery(std::string_view tables, std::string_view columns, std::string_view where,
                      std::string_view order, int parent_lookup) {
  ++tarvo::Statistics().DatabaseQuery;
  return Backend().Query(tables, columns, where, order, false, parent_lookup != 0);
}

// Columns count from 1 and slot 0 of the array is unused, while the back end counts from 0. A
// query must have run first, since the column's width comes from its result.
int Database::BindField(int column, short c_type, void* buffer, long size, long long* length) {
  if (column < 1 || column > 100) return 0;
  if (Kind == kDatabaseNull) {
    if (length) *length = 4;
    return 1;
  }
  // Type 0 matches neither branch in NextRecord, so clearing the types is enough to retire old
  // buffers. This happens even if binding column 1 then fails.
  if (column == 1)
    for (Binding& binding : bindings_) binding.type = 0;
  const std::optional<long long> width = Backend().TextWidth(column - 1);
  if (!width) return 0;
  // Only the pointers are kept: buffer and length must outlive the fetches. An unsupported type
  // also replaces the earlier binding of this column, and NextRecord then skips it.
  bindings_[column] = Binding{c_type, buffer, size, length};
  if (c_type == kBindText) {
    // Until a row is fetched this is the column's width; NextRecord overwrites it with the length
    // delivered.
    if (length) *length = *width;
    return 1;
  }
  if (c_type == kBindULong) {
    if (length) *length = 4;
    return 1;
  }
  return 0;
}

int Database::NextRecord() {
  ++tarvo::Statistics().DatabaseNextRecord;
  std::vector<ResultCell> row;
  if (!Backend().FetchRow(row)) return 0;
  // The limit keeps i + 1 within the 101 slots; further columns are dropped.
  for (size_t i = 0; i < row.size() && i < 100; ++i) {
    const Binding& binding = bindings_[i + 1];
    const ResultCell& cell = row[i];
    // A cell that is not present leaves buffer and length untouched, so they still hold the
    // previous row's values.
    if (!cell.present || binding.buffer == nullptr) continue;
    if (binding.type == kBindText) {
      if (binding.size <= 0) continue;
      // One byte is reserved for the terminator: ten characters into a buffer of size 8 store
      // min(10, 7) = 7, put the zero at index 7 and report length 7, so the length does not reveal
      // the cut.
      const size_t stored =
          std::min<size_t>(cell.text.size(), static_cast<size_t>(binding.size - 1));
      auto* out = static_cast<char*>(binding.buffer);
      // An empty view may have a null data pointer, which memcpy must not receive even for zero
      // bytes.
      if (stored) std::memcpy(out, cell.text.data(), stored);
      out[stored] = 0;
      if (binding.length)
        *binding.length = cell.null ? Backend().NullLength() : static_cast<long long>(stored);
    } else if (binding.type == kBindULong) {
      // strtoul needs a terminated string, which a view does not promise. Text without leading
      // digits gives 0, and "12abc" gives 12.
      const std::string text(cell.text);
      const auto value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
      // Copies four bytes without looking at the bound size, so the buffer must hold a uint32_t;
      // it need not be aligned.
      std::memcpy(binding.buffer, &value, sizeof value);
      if (binding.length) *binding.length = 4;
    }
  }
  return 1;
}

int Database::AddRecord(std::string_view table, std::string_view columns, std::string_view values) {
  if (DebugDetail()) {
    LogArgument("Add to Table: %.1000s\n", table);
    LogArgument("Columns: %.1000s\n", columns);
    LogArgument("Values: %.1000s\n", values);
  }
  ++tarvo::Statistics().DatabaseAddRecord;
  return Backend().AddRecord(table, columns, values);
}

int Database::UpdateRecords(std::string_view table, std::string_view updates,
                            std::string_view where) {
  if (where.empty()) return 0;
  if (DebugDetail()) {
    LogArgument("Update Table: %.1000s\n", table);
    LogArgument("Updates     : %.1000s\n", updates);
    LogArgument("Where       : %.1000s\n", where);
  }
  ++tarvo::Statistics().DatabaseUpdateRecords;
  return Backend().UpdateRecords(table, updates, where);
}

int Database::DeleteRecord(std::string_view table, std::string_view where) {
  if (DebugDetail()) {
    LogArgument("Delete Record Table: %.1000s\n", table);
    LogArgument("Where              : %.1000s\n", where);
  }
  ++tarvo::Statistics().DatabaseDeleteRecord;
  ClearUpdateCache();  // a remembered update may now have to run again
  return Backend().DeleteRecord(table, where);
}

int Database::DeleteTable(std::string_view table) {
  ClearUpdateCache();
  return Backend().DeleteTable(table);
}

int Database::CreateTable(std::string_view table, std::string_view definitions) {
  if (DebugDetail()) {
    LogArgument("Create Table: %.1000s\n", table);
    LogArgument("Columns     : %.1000s\n", definitions);
  }
  ++tarvo::Statistics().DatabaseCreateTable;
  return Backend().CreateTable(table, definitions);
}

int Database::CreateIndex(std::string_view table, std::string_view index,
                          std::string_view columns) {
  if (DebugDetail()) {
    LogArgument("Create Index Table: %.1000s\n", table);
    LogArgument("Index             : %.1000s\n", index);
    LogArgument("Column            : %.1000s\n", columns);
  }
  return Backend().CreateIndex(table, index, columns, false);
}

int Database::CreateUniqueIndex(std::string_view table, std::string_view index,
                                std::string_view columns) {
  if (DebugDetail()) {
    LogArgument("Create Unique Index Table: %.1000s\n", table);
    LogArgument("Index                    : %.1000s\n", index);
    LogArgument("Column                   : %.1000s\n", columns);
  }
  return Backend().CreateIndex(table, index, columns, true);
}

int Database::ExtractRecords(std::string_view table, std::string_view where,
                             std::string_view file_name) {
  if (DebugDetail()) {
    LogArgument("Extract Records: %.1000s\n", table);
    LogArgument("Where          : %.1000s\n", where);
    LogArgument("Filename       : %.1000s\n", file_name);
  }
  return Backend().ExtractRecords(table, where, file_name);
}

int Database::CreateDatabase(std::string_view name, std::string_view user,
                             std::string_view password) {
  if (DebugDetail())
    DbDebug("Create Database: %s, user: %s\n", std::string(name).c_str(),
            std::string(user).c_str());
  // The user may be empty, the database name may not. The check comes before the back end sees
  // either name.
  if (!IsPlainIdentifier(name) || (!user.empty() && !IsPlainIdentifier(user))) {
    DbConsole("***CreateDatabase: database and user names must be plain identifiers\n");
    return 0;
  }
  return Backend().CreateDatabase(name, user, password);
}

// Without a connection the transaction calls return 0 here and do not create the null back end.
int Database::BeginTransaction() { return Connected ? Backend().BeginTransaction() : 0; }
int Database::CommitTransaction() { return Connected ? Backend().CommitTransaction() : 0; }

int Database::BeginRollbackTransaction() {
  const std::string_view begin = RollbackTransactionBegin();
  if (!Connected || begin.empty()) return 0;
  return Backend().BeginRollbackTransaction(begin);
}
int Database::CommitRollbackTransaction() {
  return Connected ? Backend().CommitRollbackTransaction() : 0;
}
int Database::RollbackTransaction() { return Connected ? Backend().RollbackTransaction() : 0; }

AllOrNothing::AllOrNothing(Database& db) : db_(db) { open_ = db_.BeginRollbackTransaction() != 0; }
// The database must outlive this object, since the rollback is sent through the reference.
AllOrNothing::~AllOrNothing() { Rollback(); }

void AllOrNothing::Rollback() {
  if (open_) db_.RollbackTransaction();
  // Cleared so that the destructor sends no second ROLLBACK after an explicit one.
  open_ = false;
}

bool AllOrNothing::Commit() {
  if (!open_) return true;
  // Cleared before the outcome is known: a failed commit is already rolled back by
  // CommitRollbackTransaction, so the destructor must not do it again.
  open_ = false;
  return db_.CommitRollbackTransaction() != 0;
}

std::string_view Database::RollbackTransactionBegin() const {
  switch (Kind) {
    case kDatabaseSqlite:
      return "BEGIN IMMEDIATE";
    case kDatabasePostgres:
    case kDatabaseMySql:
      return "BEGIN";
    default:
      return {};
  }
}

// The unknown answer, -1, is true in a plain condition, so callers must compare with 1 or 0.
int Database::TableExists(std::string_view table) {
  const std::optional<bool> exists = Backend().TableExists(table);
  return exists ? (*exists ? 1 : 0) : -1;
}

int Database::TableHasKey(std::string_view table) {
  const std::optional<bool> keyed = Backend().TableHasKey(table);
  return keyed ? (*keyed ? 1 : 0) : -1;
}

int Database::ListTables(std::string_view catalog, std::string_view schema, std::string_view table,
                         std::string_view table_type) {
  return Backend().ListTables(catalog, schema, table, table_type);
}

}  // namespace tarvo
