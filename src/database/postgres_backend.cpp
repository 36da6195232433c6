// The PostgreSQL back end through libpq, loaded by name when configured.
// The data source is the database name; host and port come from SQLHost.
#include <libpq-fe.h>

#include <mutex>

#include "database/backend.h"
#include "database/client_library.h"
#include "database/environment.h"

namespace {

struct PostgresApi {
  decltype(&PQfinish) finish;
  decltype(&PQstatus) status;
  decltype(&PQsetdbLogin) setdb_login;
  decltype(&PQreset) reset;
  decltype(&PQclear) clear;
  decltype(&PQexec) exec;
  decltype(&PQresultStatus) result_status;
  decltype(&PQntuples) ntuples;
  decltype(&PQnfields) nfields;
  decltype(&PQfmod) fmod;
  decltype(&PQgetvalue) getvalue;
  decltype(&PQgetlength) getlength;
  decltype(&PQgetisnull) getisnull;
  decltype(&PQresultErrorMessage) result_error_message;
  decltype(&PQerrorMessage) error_message;
  decltype(&PQresultErrorField) result_error_field;
};

PostgresApi api;
std::once_flag api_once;

constexpr char kUniqueViolation[] = "23505";

class PostgresBackend final : public SqlBackend {
 public:
  using SqlBackend::SqlBackend;
  ~PostgresBackend() override {
    Close();
    if (connection_) api.finish(connection_);
  }

  int Open(std::string_view data_source, std::string_view user,
           std::string_view password) override {
    if (connection_ && api.status(connection_) == CONNECTION_OK) return 1;
    if (connection_) api.finish(connection_);
    connection_ = nullptr;
    const std::string host_port = DbSqlHost();
    const size_t colon = host_port.find(':');
    const std::string host = host_port.substr(0, colon);
    const std::string port =
        colon == std::string::npos ? std::string() : host_port.substr(colon + 1);
    const std::string database(data_source), login(user), secret(password);
    auto connect = [&] {
      return api.setdb_login(host.c_str(), port.empty() ? nullptr : port.c_str(), nullptr, nullptr,
                             database.c_str(), login.c_str(), secret.c_str());
    };
    connection_ = connect();
    if (!connection_ || api.status(connection_) != CONNECTION_OK) {
      if (connection_) api.finish(connection_);
      SleepMilliseconds(555);
      connection_ = connect();
    }
    if (!connection_ || api.status(connection_) != CONNECTION_OK) {
      DbConsole("*** %s\n", connection_ ? api.error_message(connection_) : "out of memory");
      if (connection_) api.finish(connection_);
      connection_ = nullptr;
      return 0;
    }
    SetClientEncoding();
    return 1;
  }

  void Close() override { ClearResult(); }

  SqlDialect Dialect() const override { return SqlDialect::kPostgres; }

  std::optional<long long> TextWidth(int column) override {
    if (!result_ || api.result_status(result_) != PGRES_TUPLES_OK) return std::nullopt;
    const int modifier = column < columns_ ? api.fmod(result_, column) : -1;
    return modifier >= 4 ? modifier - 4 : 256;
  }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (!result_ || api.result_status(result_) != PGRES_TUPLES_OK || current_row_ >= rows_)
      return false;
    row.clear();
    for (int i = 0; i < columns_; ++i) {
      const bool null = api.getisnull(result_, current_row_, i) != 0;
      row.push_back(
          ResultCell{std::string_view(api.getvalue(result_, current_row_, i),
                                      static_cast<size_t>(api.getlength(result_, current_row_, i))),
                     null, true});
    }
    ++current_row_;
    return true;
  }

  void PrintLastError() override {
    const char* message = result_       ? api.result_error_message(result_)
                          : connection_ ? api.error_message(connection_)
                                        : "";
    DbDebug("***Error: %s\n", message);
  }

  int CreateDatabase(std::string_view name, std::string_view user,
                     std::string_view password) override {
    const std::string quoted =
        QuoteSqlLiteral(password, SqlDialect::kPostgres, CurrentSqlTextFlags());
    const std::string role = StrPrintf("CREATE ROLE %s LOGIN PASSWORD ", std::string(user).c_str());
    db_.SqlText = role + quoted + " VALID UNTIL 'infinity'";
    if (!Run(db_.SqlText, false, role.size())) PrintLastError();
    db_.SqlText = StrPrintf("CREATE DATABASE %s OWNER %s", std::string(name).c_str(),
                            std::string(user).c_str());
    return RunSqlText();
  }

 protected:
  const char* FailureFormat() const override { return "***Failed PGSQLExec : %.1000s\n"; }
  std::string ExistsStatement(const std::string& quoted) const override {
    return "SELECT tablename FROM pg_catalog.pg_tables WHERE tablename = lower(" + quoted + ")";
  }

  bool Execute(std::string_view statement, bool) override {
    ClearResult();
    if (!connection_) return false;
    if (api.status(connection_) == CONNECTION_BAD && !Reconnect()) return false;
    result_ = api.exec(connection_, std::string(statement).c_str());
    if (!result_) {
      DbConsole("*** %s\n", api.error_message(connection_));
      return false;
    }
    const ExecStatusType status = api.result_status(result_);
    if (status == PGRES_TUPLES_OK) {
      rows_ = api.ntuples(result_);
      columns_ = api.nfields(result_);
      return true;
    }
    if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE) {
      const char* state = api.result_error_field(result_, PG_DIAG_SQLSTATE);
      if (state && std::string_view(state) == kUniqueViolation) return true;
      DbConsole("*** %s\n", api.error_message(connection_));
      return false;
    }
    return status == PGRES_COMMAND_OK;
  }

 private:
  // Values are Latin-1 unless the settings ask for UTF-8.
  void SetClientEncoding() {
    Execute(CurrentSqlTextFlags().utf8 ? "SET client_encoding TO 'UTF8'"
                                       : "SET client_encoding TO 'LATIN1'",
            false);
  }

  // A connection that the server ended (a restart, a crash) is made again by the next
  // statement, with one attempt (at most one a kReconnectPauseMs), so that connections kept
  // between associations serve again once the server is back. The statement that met the
  // loss has failed already.
  bool Reconnect() {
    const long long now = MonotonicMilliseconds();
    if (now - last_reconnect_ms_ < kReconnectPauseMs) return false;
    last_reconnect_ms_ = now;
    api.reset(connection_);
    if (api.status(connection_) != CONNECTION_OK) {
      DbConsole("*** %s\n", api.error_message(connection_));
      return false;
    }
    SetClientEncoding();
    return true;
  }

  void ClearResult() {
    if (result_) api.clear(result_);
    result_ = nullptr;
    rows_ = columns_ = current_row_ = 0;
  }

  PGconn* connection_ = nullptr;
  PGresult* result_ = nullptr;
  int rows_ = 0;
  int columns_ = 0;
  int current_row_ = 0;
  long long last_reconnect_ms_ = -kReconnectPauseMs;
};

}  // namespace

void LoadPostgresLibrary() {
  std::call_once(api_once, [] {
    const platform::DynamicLibrary* library = LoadFirstLibrary({"libpq.so.5", "libpq.so"}, nullptr);
    if (!library)
      FatalClientLibrary("*** Fatal error: could not load libpq.so.5 to access postgres");
    const bool complete =
        BindEntry(*library, "PQfinish", api.finish) &&
        BindEntry(*library, "PQstatus", api.status) &&
        BindEntry(*library, "PQsetdbLogin", api.setdb_login) &&
        BindEntry(*library, "PQreset", api.reset) && BindEntry(*library, "PQclear", api.clear) &&
        BindEntry(*library, "PQexec", api.exec) &&
        BindEntry(*library, "PQresultStatus", api.result_status) &&
        BindEntry(*library, "PQntuples", api.ntuples) &&
        BindEntry(*library, "PQnfields", api.nfields) && BindEntry(*library, "PQfmod", api.fmod) &&
        BindEntry(*library, "PQgetvalue", api.getvalue) &&
        BindEntry(*library, "PQgetlength", api.getlength) &&
        BindEntry(*library, "PQgetisnull", api.getisnull) &&
        BindEntry(*library, "PQresultErrorMessage", api.result_error_message) &&
        BindEntry(*library, "PQerrorMessage", api.error_message) &&
        BindEntry(*library, "PQresultErrorField", api.result_error_field);
    if (!complete)
      FatalClientLibrary("*** Fatal error: libpq.so.5 for accessing postgres is not compatible");
  });
}

std::unique_ptr<DatabaseBackend> MakePostgresBackend(Database& owner) {
  LoadPostgresLibrary();
  return std::make_unique<PostgresBackend>(owner);
}
