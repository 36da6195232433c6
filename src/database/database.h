// Database: the one connection class of the system.
//
// Every operation that reads or writes the image database builds a local
// Database, opens it with the configured data source and credentials, uses
// it and lets it close. The back end is chosen from the settings Postgres,
// Mysql and SqLite when the object is built, and by the data source when it
// is opened: an empty data source gives the null back end (accepts
// everything, stores nothing), a path (containing '/' or '\') the built-in
// dBase engine over a folder of table files, SQLite a database file.
//
// Results: operations return 1 (or a count) for success and 0 for failure;
// a failure is logged where it happens, never with a password, and the
// connection stays usable. A statement that fails only because its row
// already exists counts as success on every back end.
//
// Threads: a Database belongs to one thread at a time. Callers that share one
// connection hold `Lock` around a query, its bindings and its fetches.
//
// Text arguments are SQL fragments written by the callers; every value inside
// them must come from QuoteSQLValue / QuoteSQLQueryValue (sql_value.h) or
// QuoteSqlLiteral / QuoteSqlCondition (sql_text.h). An empty where or order
// text means none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql_text.h"

namespace tarvo {

// C types a result column is bound to (the ODBC codes).
inline constexpr short kBindText = 1;     // SQL_C_CHAR: text buffer
inline constexpr short kBindULong = -18;  // SQL_C_ULONG: 32-bit unsigned integer

// Back-end kinds.
enum DatabaseKind : int {
  kDatabaseOdbc = 0,
  kDatabaseDBase = 1,
  kDatabasePostgres = 2,
  kDatabaseMySql = 3,
  kDatabaseSqlite = 4,
  kDatabaseDBaseNoIndex = 5,  // dBase folder without indexing and packing
  kDatabaseNull = 6,
};

// dBase index builds in progress; -1 until the first open of a connection
// that is not null. dBase writes refuse while it is above 0.
extern std::atomic<int> NumIndexing;

// The operation counters (DatabaseOpen, DatabaseQuery, ...) and QueryTime
// are those of tarvo::Statistics() (runtime/statistics.h).

class DatabaseBackend;
class Database;

// A transaction whose statements are kept all or none, where the back end has one (SQLite,
// PostgreSQL, MySQL/MariaDB; see Database::RollbackTransactionBegin). Rolls back unless Commit
// succeeded. Where the back end has none, Active() is false from the start and each statement
// stands alone: a caller that must undo then does it itself.
class AllOrNothing {
 public:
  explicit AllOrNothing(Database& db);
  ~AllOrNothing();
  AllOrNothing(const AllOrNothing&) = delete;
  AllOrNothing& operator=(const AllOrNothing&) = delete;
  // True when the work is durable (also when no transaction was open). A failed COMMIT rolls
  // back.
  bool Commit();
  void Rollback();
  bool Active() const { return open_; }

 private:
  Database& db_;
  bool open_ = false;
};

// One open table of a dBase folder, as the status report shows it.
struct DBaseTableInfo {
  std::string file_name;
  long long records = 0;
};

class Database {
 public:
  // An unopened connection whose back end follows the settings.
  Database();
  // An unopened connection of the given kind; the settings are not read.
  explicit Database(int kind);
  virtual ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Connects; the callers pass the settings SQLServer, Username, Password and
  // SQLHost. The PostgreSQL and MySQL back ends take host and port from the
  // SQLHost setting ("host" or "host:port"), not from `host`. An open
  // connection is closed first. 1 connected, 0 failure (logged).
  int Open(std::string_view data_source, std::string_view user, std::string_view password,
           std::string_view host = {});
  // Closes what Open opened. Returns 1.
  int Close();

  // Runs one statement. Null back end: 1; dBase: 0 (no SQL engine).
  int Exec(std::string_view statement);

  // SELECT columns FROM tables [WHERE where] [ORDER BY order]; then bind the
  // columns and fetch rows with NextRecord. A new query ends the previous one.
  int Query(std::string_view tables, std::string_view columns, std::string_view where = {},
            std::string_view order = {});
  int QueryDistinct(std::string_view tables, std::string_view columns, std::string_view where = {},
                    std::string_view order = {});
  // As Query; `parent_lookup` lets the dBase engine find the patient ID of a
  // study or series condition first.
  int DoQuery(std::string_view tables, std::string_view columns, std::string_view where,
              std::string_view order, int parent_lookup);

  // Ties result column `column` (1 to 100) to a caller buffer of `size`
  // bytes. Binding column 1 forgets all earlier bindings. kBindText receives
  // at most size-1 characters and a zero byte; kBindULong a uint32_t.
  // `length` (may be null) receives the delivered length.
  int BindField(int column, short c_type, void* buffer, long size, long long* length);
  // Fills the bound buffers with the next row: 1, or 0 at the end / failure.
  int NextRecord();

  int AddRecord(std::string_view table, std::string_view columns, std::string_view values);
  // Refuses an empty condition (0, nothing logged).
  int UpdateRecords(std::string_view table, std::string_view updates, std::string_view where);
  // An empty condition deletes every row. On dBase only the first match is
  // marked deleted.
  int DeleteRecord(std::string_view table, std::string_view where = {});
  int DeleteTable(std::string_view table);
  int CreateTable(std::string_view table, std::string_view definitions);
  int CreateIndex(std::string_view table, std::string_view index, std::string_view columns);
  int CreateUniqueIndex(std::string_view table, std::string_view index, std::string_view columns);
  // dBase only: copies the matching records into a new table file.
  int ExtractRecords(std::string_view table, std::string_view where, std::string_view file_name);
  // Creates a database and, where the back end has them, its owner. Names
  // must be plain identifiers; the password is quoted.
  int CreateDatabase(std::string_view name, std::string_view user, std::string_view password);
  // ODBC only: the catalog listing of tables, fetched like a query.
  int ListTables(std::string_view catalog, std::string_view schema, std::string_view table,
                 std::string_view table_type);

  // Groups the statements of one operation (the rows of one stored object)
  // into one transaction where the back end gains from it: on SQLite one
  // BEGIN IMMEDIATE .. COMMIT, with the process's writers of the file queued
  // for its duration. Elsewhere nothing happens. Commit also after a failed
  // statement; keep scripts and file I/O out of the bracket, and open no
  // second connection to the same SQLite file inside it (its writes would
  // wait for this transaction). 1 or 0.
  int BeginTransaction();
  int CommitTransaction();
  // The one way to open a transaction that ROLLBACK undoes (RollbackTransactionBegin): on
  // SQLite it takes this process's writer turn of the file like every write, and keeps it until
  // the commit or the rollback, so that a plain write on another connection waits for the
  // transaction instead of holding the turn while the file is locked. A failed COMMIT is
  // followed by ROLLBACK. 1 opened, 0 when the back end has none or it could not be opened.
  // AllOrNothing wraps these.
  int BeginRollbackTransaction();
  int CommitRollbackTransaction();
  int RollbackTransaction();

  // Whether `table` exists: 1 yes, 0 no, -1 the back end cannot tell (or
  // the catalog could not be read).
  int TableExists(std::string_view table);
  // Whether `table` has a primary key (SQLite): 1 yes, 0 no, -1 the back end cannot tell.
  int TableHasKey(std::string_view table);

  // Writes the back end's last error to the debug log. Returns 1.
  int PrintLastError();

  // The literal rules of this connection.
  SqlDialect Dialect() const;
  // The data source of the last Open (empty before one).
  const std::string& DataSource() const { return data_source_; }
  // Open dBase tables (empty for other back ends).
  std::vector<DBaseTableInfo> DBaseTables() const;

  // What the back end can do, for callers that choose how to ask. False for the dBase engine,
  // which joins tables only by reading them in nested loops and reads no sub-queries: callers
  // that have another way ask that.
  bool JoinsTables() const { return Kind != kDatabaseDBase && Kind != kDatabaseDBaseNoIndex; }
  // True where DeleteRecord marks only the first matching row (dBase): callers repeat it.
  bool DeletesFirstMatchOnly() const { return !JoinsTables(); }
  // True where CreateDatabase runs on a connection to the server's own database "postgres" as
  // its administrator "postgres" (PostgreSQL); elsewhere on the configured data source.
  bool CreatesDatabasesFromAdministratorDatabase() const { return Kind == kDatabasePostgres; }
  // The statement that opens a transaction which ROLLBACK undoes, for callers that write the
  // rows of one operation all or none: BEGIN IMMEDIATE on SQLite (the file's write lock is taken
  // at once), BEGIN on PostgreSQL and MySQL/MariaDB. Empty elsewhere: the dBase engine and the
  // null back end have no transactions, and ODBC sources are written statement by statement.
  std::string_view RollbackTransactionBegin() const;
  // True where a column read back holds the text it was written with (SQLite, PostgreSQL,
  // MySQL/MariaDB), so a caller may compare a stored row with the one it would write and leave
  // it alone when nothing would change. Not relied on for the dBase engine's fixed-width fields
  // or for ODBC sources.
  bool ReadsBackAsWritten() const {
    return Kind == kDatabaseSqlite || Kind == kDatabasePostgres || Kind == kDatabaseMySql;
  }
  // True where the database takes one writer at a time (an SQLite file): callers gather the
  // rows that several threads write into one transaction.
  bool HasSingleWriter() const { return Kind == kDatabaseSqlite; }
  // True where an insert whose key is taken already counts as success, changes nothing and is
  // counted in DuplicateKeys (SQLite): a caller may insert first and look only when it was.
  bool CountsDuplicateKeys() const { return Kind == kDatabaseSqlite; }
  // True while the dBase engine builds its indexes at the start of a run; it refuses writes
  // until they end.
  bool IndexBuildsRefuseWrites() const { return Kind == kDatabaseDBase && NumIndexing.load() > 0; }
  // True where ExtractRecords copies the matching records into a table file of their own (the
  // dBase engine); elsewhere it does nothing.
  bool ExtractsRecords() const { return !JoinsTables(); }

  int Kind = kDatabaseOdbc;
  int Connected = 0;
  int UsePostgres = 0;
  int UseMySql = 0;
  int UseSqlite = 0;
  // Text of the last statement built by an operation (for error messages).
  std::string SqlText;
  // Statements that changed nothing because their row existed already, which count as
  // successes (SQLite): a caller that inserts without looking first compares it before and
  // after to learn that the row was there.
  long long DuplicateKeys = 0;
  std::mutex Lock;

 private:
  struct Binding {
    short type = 0;
    void* buffer = nullptr;
    long size = 0;
    long long* length = nullptr;
  };
  DatabaseBackend& Backend();

  std::unique_ptr<DatabaseBackend> backend_;
  std::unique_ptr<DatabaseBackend> (*backend_factory_)(Database&) = nullptr;
  std::string data_source_;
  Binding bindings_[101];
};

}  // namespace tarvo
