// The ODBC back end through the unixODBC driver manager. The data source is
// an ODBC data source name. The literal dialect follows the database system
// that the driver reports (SQL_DBMS_NAME); SQL Server's rules by default.
#include <sql.h>
#include <sqlext.h>

#include "database/backend.h"
#include "database/client_library.h"
#include "database/environment.h"
#include "platform/clock.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// The driver manager's entry points that this file calls, bound by name at the first
// connection: a program that opens no ODBC data source does not map it as it starts.
#define TARVO_ODBC_ENTRIES(X) \
  X(AllocHandle)              \
  X(Connect)                  \
  X(DescribeCol)              \
  X(Disconnect)               \
  X(ExecDirect)               \
  X(Fetch)                    \
  X(FreeHandle)               \
  X(GetData)                  \
  X(GetDiagRec)               \
  X(GetInfo)                  \
  X(NumResultCols)            \
  X(SetEnvAttr)               \
  X(Tables)

// Runs SQL through driver manager functions that are looked up at run time and kept in one table
// for the whole process. Open builds a chain of environment, connection and statement handles, and
// each statement or table listing then starts on a fresh statement handle, which drops any result
// still unread. FetchRow and TextWidth read from that handle only while mode_ is 1. A failing call
// leaves its diagnostics in the three error fields, from which the duplicate test, the deadlock
// retry and PrintLastError work.
struct OdbcApi {
#define TARVO_ODBC_MEMBER(name) decltype(&::SQL##name) name = nullptr;
  // Each entry becomes a typed pointer, for example Fetch with the type of &::SQLFetch. decltype
  // does not evaluate its operand, so naming the function here creates no link dependency on the
  // library.
  TARVO_ODBC_ENTRIES(TARVO_ODBC_MEMBER)
#undef TARVO_ODBC_MEMBER
};

OdbcApi LoadOdbc() {
  // Never unloaded: the driver it loads may keep threads of its own to the end of the process.
  const platform::DynamicLibrary* library =
      LoadFirstLibrary({"libodbc.so.2", "libodbc.so"}, nullptr);
  if (!library) FatalClientLibrary("*** Fatal error: could not load libodbc.so.2 to access ODBC");
  OdbcApi api;
  bool complete = true;
// BindEntry stands left of the && so that it runs for every entry, even after an earlier one was
// missing.
#define TARVO_ODBC_BIND(name) complete = BindEntry(*library, "SQL" #name, api.name) && complete;
  TARVO_ODBC_ENTRIES(TARVO_ODBC_BIND)
#undef TARVO_ODBC_BIND
  if (!complete)
    FatalClientLibrary("*** Fatal error: libodbc.so.2 for accessing ODBC is not compatible");
  return api;
}

const OdbcApi& Odbc() {
  // The first caller loads the library; the language makes other threads wait until this static is
  // initialised, and later calls reuse the table.
  static const OdbcApi api = LoadOdbc();
  return api;
}

constexpr SQLINTEGER kSqlServerDuplicate1 = 2601;
constexpr SQLINTEGER kSqlServerDuplicate2 = 2627;
constexpr SQLINTEGER kSqlServerDeadlock = 1205;
constexpr SQLINTEGER kRecordLocked = -1102;
// Retries come on top of the first attempt, so a statement runs at most seven times.
constexpr int kDeadlockRetries = 6;

// SQL_NO_DATA does not count as success here; callers for whom it is no error test for it
// themselves.
bool Succeeded(SQLRETURN code) { return code == SQL_SUCCESS || code == SQL_SUCCESS_WITH_INFO; }

class OdbcBackend final : public SqlBackend {
 public:
  using SqlBackend::SqlBackend;
  ~OdbcBackend() override { Close(); }

  int Open(std::string_view data_source, std::string_view user,
           std::string_view password) override {
    DbConsole("logging in to SQL\n");
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &environment_))) {
      environment_ = SQL_NULL_HENV;
      return 0;
    }
    // ODBC requires the version to be declared before a connection handle can be allocated from
    // the environment.
    Odbc().SetEnvAttr(environment_, SQL_ATTR_ODBC_VERSION,
                      reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    if (!Succeeded(Odbc().AllocHandle(SQL_HANDLE_DBC, environment_, &connection_))) {
      connection_ = SQL_NULL_HDBC;
      FreeAll();
      DbDebug("***Failed to SQLAllocConnect()\n");
      return 0;
    }
    // The ODBC calls take non-const, null-terminated text (SQL_NTS), which a string_view does not
    // provide, hence the copies.
    std::string name(data_source), login(user), secret(password);
    const SQLRETURN code = Odbc().Connect(connection_, Text(name), SQL_NTS, Text(login), SQL_NTS,
                                          Text(secret), SQL_NTS);
    if (!Succeeded(code)) {
      // The diagnostics belong to the connection handle, so they are read before FreeAll releases
      // it.
      FetchError(SQL_HANDLE_DBC, connection_);
      PrintLastError();
      FreeAll();
      DbDebug("***Failed to SQLConnect()\n");
      return 0;
    }
    // From here on FreeAll also disconnects; on the earlier failure paths there is no session to
    // end.
    connected_ = true;
    if (!RenewStatement()) {
      FreeAll();
      return 0;
    }
    DetectDialect();
    return 1;
  }

  void Close() override { FreeAll(); }

  SqlDialect Dialect() const override { return dialect_; }

  std::optional<long long> TextWidth(int column) override {
    if (statement_ == SQL_NULL_HSTMT) return std::nullopt;
    if (mode_ != 1) {
      DbDebug("***Mode not Query / Insert\n");
      return std::nullopt;
    }
    SQLULEN size = 0;
    SQLSMALLINT type = 0, digits = 0, nullable = 0, name_length = 0;
    SQLCHAR name[128];
    // Callers count columns from 0 and ODBC from 1, so column 0 asks for number 1. A column the
    // driver cannot describe gives width 0, not an empty optional.
    if (!Succeeded(Odbc().DescribeCol(statement_, static_cast<SQLUSMALLINT>(column + 1), name,
                                      sizeof name, &name_length, &type, &size, &digits, &nullable)))
      return 0;
    return static_cast<long long>(size);
  }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (statement_ == SQL_NULL_HSTMT || mode_ != 1) return false;
    const SQLRETURN code = Odbc().Fetch(statement_);
    if (!Succeeded(code)) {
      // SQL_NO_DATA is the normal end of the rows. Another failure returns false as well, and
      // differs only in the error recorded for PrintLastError.
      if (code != SQL_NO_DATA) FetchError(SQL_HANDLE_STMT, statement_);
      return false;
    }
    SQLSMALLINT columns = 0;
    Odbc().NumResultCols(statement_, &columns);
    // Sized for the whole row before the first read, so the strings do not move while cells are
    // built from them. The next fetch replaces them, so nothing that refers to this storage may
    // outlive the row.
    cells_.assign(static_cast<size_t>(columns), std::string());
    row.clear();
    for (SQLSMALLINT i = 0; i < columns; ++i) {
      bool null = false;
      ReadCell(static_cast<SQLUSMALLINT>(i + 1), cells_[static_cast<size_t>(i)], null);
      row.push_back(ResultCell{cells_[static_cast<size_t>(i)], null, true});
    }
    return true;
  }

  long long NullLength() const override { return SQL_NULL_DATA; }

  void PrintLastError() override {
    DbDebug("***Error: %d: %s: %s\n", static_cast<int>(native_error_), sql_state_.c_str(),
            error_text_.c_str());
  }

  int ListTables(std::string_view catalog, std::string_view schema, std::string_view table,
                 std::string_view table_type) override {
    RenewStatement();
    std::string c(catalog), s(schema), t(table), y(table_type);
    // Set after RenewStatement, which resets it to 0; with 1 the caller can read the listing
    // through FetchRow.
    mode_ = 1;
    const SQLRETURN code = Odbc().Tables(statement_, Text(c), SQL_NTS, Text(s), SQL_NTS, Text(t),
                                         SQL_NTS, Text(y), SQL_NTS);
    if (Succeeded(code)) return 1;
    FetchError(SQL_HANDLE_STMT, statement_);
    DbDebug("***Failed to SQLTables()\n");
    return 0;
  }

  int CreateDatabase(std::string_view name, std::string_view user,
                     std::string_view password) override {
    const SqlTextFlags flags = CurrentSqlTextFlags();
    const std::string quoted_user = QuoteSqlLiteral(user, dialect_, flags);
    const std::string quoted_name = QuoteSqlLiteral(name, dialect_, flags);
    const std::string login = "exec sp_addlogin " + quoted_user + ",";
    // shown is the count of leading characters passed to Run beside the text. For the step with
    // the password it ends at the comma after the user: with the user quoted as 'bob', the prefix
    // is 17 + 5 + 1 = 23 characters.
    const struct {
      std::string text;
      size_t shown;
    } steps[] = {
        {StrPrintf("CREATE DATABASE %s", std::string(name).c_str()), 1000},
        {login + QuoteSqlLiteral(password, dialect_, flags) + "," + quoted_name, login.size()},
        {StrPrintf("use %s", std::string(name).c_str()), 1000},
        {"exec sp_changedbowner " + quoted_user, 1000},
    };
    // The order matters: the database must exist before it can be the login's default, and "use"
    // must make it current before its owner is changed. The first failure stops the sequence, and
    // the steps already done stay done.
    for (const auto& step : steps) {
      db_.SqlText = step.text;
      if (!Run(step.text, false, step.shown)) return 0;
    }
    return 1;
  }

 protected:
  const char* FailureFormat() const override { return "***Failed SQLExecDirect : %.1000s\n"; }
  // No statement is needed, because TableExists is overridden to ask the driver's catalogue.
  std::string ExistsStatement(const std::string&) const override { return {}; }

 public:
  // Empty when the listing itself fails, otherwise whether it yields at least one row.
  std::optional<bool> TableExists(std::string_view table) override {
    if (!ListTables("", "", table, "TABLE")) return std::nullopt;
    std::vector<ResultCell> row;
    return FetchRow(row);
  }

 protected:
  bool Execute(std::string_view statement, bool want_rows) override {
    RenewStatement();
    if (statement_ == SQL_NULL_HSTMT) return false;
    mode_ = want_rows ? 1 : 0;
    std::string text(statement);
    SQLRETURN code = Odbc().ExecDirect(statement_, Text(text), SQL_NTS);
    // An ODBC 3 driver returns SQL_NO_DATA for an UPDATE or DELETE that touched no row, which is
    // no failure.
    if (Succeeded(code) || code == SQL_NO_DATA) return true;
    FetchError(SQL_HANDLE_STMT, statement_);
    if (IsDuplicate()) return true;
    if (native_error_ != kSqlServerDeadlock && native_error_ != kRecordLocked) return false;
    for (int retry = 1; retry <= kDeadlockRetries; ++retry) {
      // The random pause keeps two clients that blocked each other from colliding again in step.
      platform::Sleep(std::chrono::milliseconds(RandomMilliseconds(100, 2099)));
      code = Odbc().ExecDirect(statement_, Text(text), SQL_NTS);
      if (Succeeded(code) || code == SQL_NO_DATA) return true;
      DbConsole("retrying sql query after error %d\n", static_cast<int>(code));
    }
    // Replaces the first attempt's error with that of the last one.
    FetchError(SQL_HANDLE_STMT, statement_);
    return false;
  }

 private:
  static SQLCHAR* Text(std::string& text) { return reinterpret_cast<SQLCHAR*>(text.data()); }

  // Freeing the handle also closes its cursor. mode_ is 0 afterwards on success and failure alike,
  // so callers set it after this call.
  bool RenewStatement() {
    if (statement_ != SQL_NULL_HSTMT) Odbc().FreeHandle(SQL_HANDLE_STMT, statement_);
    statement_ = SQL_NULL_HSTMT;
    mode_ = 0;
    if (connection_ == SQL_NULL_HDBC ||
        !Succeeded(Odbc().AllocHandle(SQL_HANDLE_STMT, connection_, &statement_))) {
      statement_ = SQL_NULL_HSTMT;
      DbDebug("***Failed to SQLAllocStmt()\n");
      return false;
    }
    return true;
  }

  void DetectDialect() {
    SQLCHAR name[128] = {};
    SQLSMALLINT length = 0;
    // Set before asking, so that it holds when the driver gives no name or one that matches
    // nothing below, such as "Microsoft SQL Server". "PostgreSQL" is lowered to "postgresql" and
    // matches "postgres".
    dialect_ = SqlDialect::kSqlServer;
    if (!Succeeded(Odbc().GetInfo(connection_, SQL_DBMS_NAME, name, sizeof name, &length))) return;
    const std::string system = text::LowerAscii(reinterpret_cast<const char*>(name));
    if (system.find("sqlite") != std::string::npos)
      dialect_ = SqlDialect::kSqlite;
    else if (system.find("postgres") != std::string::npos)
      dialect_ = SqlDialect::kPostgres;
    else if (system.find("mysql") != std::string::npos ||
             system.find("mariadb") != std::string::npos)
      dialect_ = SqlDialect::kMySql;
  }

  // Duplicate keys: SQL Server's native errors, the SQLSTATE of PostgreSQL
  // drivers, and the constraint message of the SQLite driver.
  bool IsDuplicate() const {
    if (native_error_ == kSqlServerDuplicate1 || native_error_ == kSqlServerDuplicate2) return true;
    if (sql_state_ == "23505") return true;
    // The number alone does not decide: the message must also name a unique or primary key, so
    // "NOT NULL constraint failed" remains a failure.
    if (dialect_ == SqlDialect::kSqlite && native_error_ == 19) {
      const std::string text = text::LowerAscii(error_text_);
      return text.find("unique") != std::string::npos ||
             text.find("primary key") != std::string::npos;
    }
    return false;
  }

  // Reads a value in pieces, as each GetData call continues where the last stopped and reports the
  // length still left. A value of 2500 characters arrives as 1023, 1023 and 454, with indicators
  // 2500, 1477 and 454. The caller passes null as false; it is set only for an SQL NULL. A failed
  // read ends the loop and keeps what was read so far.
  void ReadCell(SQLUSMALLINT column, std::string& out, bool& null) {
    char chunk[1024];
    SQLLEN indicator = 0;
    out.clear();
    while (true) {
      const SQLRETURN code =
          Odbc().GetData(statement_, column, SQL_C_CHAR, chunk, sizeof chunk, &indicator);
      if (!Succeeded(code)) return;
      if (indicator == SQL_NULL_DATA) {
        null = true;
        return;
      }
      // A piece that fills the buffer holds one character less than its size, because the driver
      // ends it with a null. SQL_NO_TOTAL means that the remaining length is unknown, and is
      // treated as a full buffer.
      const size_t got =
          (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof chunk))
              ? sizeof chunk - 1
              : static_cast<size_t>(indicator);
      out.append(chunk, got);
      if (code == SQL_SUCCESS) return;
    }
  }

  // Must follow the failed call directly, since the next call on the same handle discards its
  // diagnostics. Only the first record is kept; when there is none, the fields are cleared so that
  // no older error shows through.
  void FetchError(SQLSMALLINT type, SQLHANDLE handle) {
    SQLCHAR state[6] = {};
    SQLCHAR text[512] = {};
    SQLSMALLINT length = 0;
    native_error_ = 0;
    if (!Succeeded(Odbc().GetDiagRec(type, handle, 1, state, &native_error_, text, sizeof text,
                                     &length))) {
      sql_state_.clear();
      error_text_.clear();
      return;
    }
    sql_state_ = reinterpret_cast<const char*>(state);
    error_text_ = reinterpret_cast<const char*>(text);
  }

  // Releases children before parents, and disconnects first because ODBC refuses to free a
  // connected handle. Each step is guarded, so it serves a half-finished Open, and a second call
  // does nothing.
  void FreeAll() {
    if (statement_ != SQL_NULL_HSTMT) Odbc().FreeHandle(SQL_HANDLE_STMT, statement_);
    if (connected_) Odbc().Disconnect(connection_);
    if (connection_ != SQL_NULL_HDBC) Odbc().FreeHandle(SQL_HANDLE_DBC, connection_);
    if (environment_ != SQL_NULL_HENV) Odbc().FreeHandle(SQL_HANDLE_ENV, environment_);
    statement_ = SQL_NULL_HSTMT;
    connection_ = SQL_NULL_HDBC;
    environment_ = SQL_NULL_HENV;
    connected_ = false;
    mode_ = 0;
  }

  SQLHENV environment_ = SQL_NULL_HENV;
  SQLHDBC connection_ = SQL_NULL_HDBC;
  SQLHSTMT statement_ = SQL_NULL_HSTMT;
  bool connected_ = false;
  // 1 while statement_ was started for rows, by a query or a table listing; 0 otherwise.
  int mode_ = 0;
  SqlDialect dialect_ = SqlDialect::kSqlServer;
  SQLINTEGER native_error_ = 0;
  std::string sql_state_;
  std::string error_text_;
  std::vector<std::string> cells_;
};

}  // namespace

std::unique_ptr<DatabaseBackend> MakeOdbcBackend(Database& owner) {
  // Loads nothing yet: the library is bound when Open first calls Odbc(), and a back end that was
  // never opened is destroyed without it.
  return std::make_unique<OdbcBackend>(owner);
}

}  // namespace tarvo
