// The interface behind Database: one class per back end, each in its own
// file. Database does the logging, counting and column binding that all
// back ends share and hands the rest to its back end.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace tarvo {

// One cell of a fetched row. `present` is false for a column that the row
// does not fill (the dBase engine delivers nothing there).
struct ResultCell {
  std::string_view text;
  bool null = false;
  bool present = true;
};

class DatabaseBackend {
 public:
  explicit DatabaseBackend(Database& owner) : db_(owner) {}
  virtual ~DatabaseBackend() = default;

  virtual int Open(std::string_view data_source, std::string_view user,
                   std::string_view password) = 0;
  virtual void Close() = 0;
  virtual SqlDialect Dialect() const = 0;

  virtual int Exec(std::string_view statement) = 0;
  virtual int Query(std::string_view tables, std::string_view columns, std::string_view where,
                    std::string_view order, bool distinct, bool parent_lookup) = 0;
  // The length a text binding of result column `column` (0-based) reports;
  // nullopt when there is no result to bind to.
  virtual std::optional<long long> TextWidth(int column) = 0;
  // The next row, or false at the end or on failure.
  virtual bool FetchRow(std::vector<ResultCell>& row) = 0;
  // Length reported for a NULL text cell.
  virtual long long NullLength() const { return 0; }
  virtual void PrintLastError() = 0;
  virtual int ListTables(std::string_view, std::string_view, std::string_view, std::string_view) {
    return 0;
  }

  virtual int AddRecord(std::string_view table, std::string_view columns,
                        std::string_view values) = 0;
  virtual int UpdateRecords(std::string_view table, std::string_view updates,
                            std::string_view where) = 0;
  virtual int DeleteRecord(std::string_view table, std::string_view where) = 0;
  virtual int DeleteTable(std::string_view table) = 0;
  virtual int CreateTable(std::string_view table, std::string_view definitions) = 0;
  virtual int CreateIndex(std::string_view table, std::string_view index, std::string_view columns,
                          bool unique) = 0;
  virtual int ExtractRecords(std::string_view table, std::string_view where,
                             std::string_view file_name) = 0;
  virtual int CreateDatabase(std::string_view name, std::string_view user,
                             std::string_view password) = 0;

  virtual std::vector<DBaseTableInfo> Tables() const { return {}; }
  virtual int BeginTransaction() { return 1; }
  virtual int CommitTransaction() { return 1; }
  // A transaction that ROLLBACK undoes, opened with `begin` (Database::RollbackTransactionBegin).
  // A COMMIT that fails is followed by ROLLBACK, so the connection is never left inside it.
  virtual int BeginRollbackTransaction(std::string_view begin) { return Exec(begin); }
  virtual int CommitRollbackTransaction() {
    if (Exec("COMMIT")) return 1;
    Exec("ROLLBACK");
    return 0;
  }
  virtual int RollbackTransaction() { return Exec("ROLLBACK"); }
  // Whether the table exists; nullopt when the back end cannot tell.
  virtual std::optional<bool> TableExists(std::string_view table) = 0;
  // Whether the table has a primary key; nullopt when the back end cannot tell.
  virtual std::optional<bool> TableHasKey(std::string_view) { return std::nullopt; }

 protected:
  Database& db_;
};

// The SQL back ends: statements are built from the operations' fixed
// patterns in Database::SqlText and run by the statement-run step.
class SqlBackend : public DatabaseBackend {
 public:
  using DatabaseBackend::DatabaseBackend;

  int Exec(std::string_view statement) override;
  int Query(std::string_view tables, std::string_view columns, std::string_view where,
            std::string_view order, bool distinct, bool parent_lookup) override;
  int AddRecord(std::string_view table, std::string_view columns, std::string_view values) override;
  int UpdateRecords(std::string_view table, std::string_view updates,
                    std::string_view where) override;
  int DeleteRecord(std::string_view table, std::string_view where) override;
  int DeleteTable(std::string_view table) override;
  int CreateTable(std::string_view table, std::string_view definitions) override;
  int CreateIndex(std::string_view table, std::string_view index, std::string_view columns,
                  bool unique) override;
  int ExtractRecords(std::string_view, std::string_view, std::string_view) override { return 0; }
  std::optional<bool> TableExists(std::string_view table) override;

 protected:
  // A statement whose rows are the table when it exists; empty when the back
  // end has no catalog to ask.
  virtual std::string ExistsStatement(const std::string& quoted_table) const = 0;
  // Runs one statement on the back end, keeping its rows when asked. A
  // duplicate-key failure is a success. Failures are not logged here.
  virtual bool Execute(std::string_view statement, bool want_rows) = 0;
  // "***Failed PGSQLExec : %.1000s\n" and the like.
  virtual const char* FailureFormat() const = 0;
  // The statement-run step: Execute, and on failure the failure line (the
  // statement cut at `shown` characters) and the last error. 1 or 0.
  int Run(std::string_view statement, bool want_rows, size_t shown = 1000);
  // Runs SqlText.
  int RunSqlText(bool want_rows = false) { return Run(db_.SqlText, want_rows); }
};

// True for a plain SQL identifier (letters, digits, underscore; not a digit
// first), the only names CreateDatabase accepts.
bool IsPlainIdentifier(std::string_view name);

// The least time between two attempts of one connection to make itself again after the
// server ended it, so that a burst of statements against an unreachable server does not wait
// for a connect time-out each.
inline constexpr long long kReconnectPauseMs = 1000;
// A random pause length in [low, high] milliseconds.
long long RandomMilliseconds(long long low, long long high);

std::unique_ptr<DatabaseBackend> MakeNullBackend(Database& owner);
std::unique_ptr<DatabaseBackend> MakeSqliteBackend(Database& owner);
std::unique_ptr<DatabaseBackend> MakePostgresBackend(Database& owner);
std::unique_ptr<DatabaseBackend> MakeMySqlBackend(Database& owner);
std::unique_ptr<DatabaseBackend> MakeOdbcBackend(Database& owner);
std::unique_ptr<DatabaseBackend> MakeDBaseBackend(Database& owner);

// Bind the client libraries once per process; a library that cannot be
// loaded ends the process with exit code 999 after a message.
void LoadPostgresLibrary();
void LoadMySQLLibrary();

}  // namespace tarvo
