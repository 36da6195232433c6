// The MySQL back end (Debian's client is MariaDB's), loaded by name when
// configured. The data source is the database name; host and port come
// from SQLHost, always over TCP (the client would take "localhost" as its
// Unix socket and ignore the port).
#include <mysql.h>

#include <mutex>

#include "database/backend.h"
#include "database/client_library.h"
#include "database/environment.h"

namespace {

struct MySqlApi {
  decltype(&mysql_close) close;
  decltype(&mysql_init) init;
  decltype(&mysql_real_connect) real_connect;
  decltype(&mysql_select_db) select_db;
  decltype(&mysql_free_result) free_result;
  decltype(&mysql_query) query;
  decltype(&mysql_store_result) store_result;
  decltype(&mysql_num_rows) num_rows;
  decltype(&mysql_num_fields) num_fields;
  decltype(&mysql_fetch_row) fetch_row;
  decltype(&mysql_error) error;
  decltype(&mysql_fetch_field_direct) fetch_field_direct;
  decltype(&mysql_fetch_lengths) fetch_lengths;
  decltype(&mysql_errno) error_number;
  decltype(&mysql_field_count) field_count;
  decltype(&mysql_more_results) more_results;
  decltype(&mysql_next_result) next_result;
  decltype(&mysql_options) options;
  decltype(&mysql_set_character_set) set_character_set;
};

MySqlApi api;
std::once_flag api_once;

constexpr unsigned kDuplicateEntry = 1062;
constexpr unsigned kDuplicateUniqueKey = 1169;
// The client library's codes for a connection that the server ended.
constexpr unsigned kServerGone = 2006;
constexpr unsigned kServerLost = 2013;
constexpr unsigned long kMultiStatements = 65536;

class MySqlBackend final : public SqlBackend {
 public:
  using SqlBackend::SqlBackend;
  ~MySqlBackend() override { Close(); }

  int Open(std::string_view data_source, std::string_view user,
           std::string_view password) override {
    if (connection_) return 1;
    data_source_ = data_source;
    user_ = user;
    password_ = password;
    const std::string host_port = DbSqlHost();
    const size_t colon = host_port.find(':');
    const std::string host = host_port.substr(0, colon);
    const unsigned port = colon == std::string::npos
                              ? 3306
                              : static_cast<unsigned>(std::atoi(host_port.c_str() + colon + 1));
    connection_ = api.init(nullptr);
    if (!connection_) return 0;
    const unsigned protocol = MYSQL_PROTOCOL_TCP;
    api.options(connection_, MYSQL_OPT_PROTOCOL, &protocol);
    const std::string login(user), secret(password), database(data_source);
    if (!api.real_connect(connection_, host.c_str(), login.c_str(), secret.c_str(), nullptr, port,
                          nullptr, kMultiStatements)) {
      DbConsole("***Cannot connect to MySQL on port %u\n", port);
      DbConsole("***MySQL Error message: %s\n", api.error(connection_));
      CloseConnection();
      return 0;
    }
    if (api.select_db(connection_, database.c_str()) != 0) {
      DbConsole("***Cannot select MySQL database %s\n", database.c_str());
      CloseConnection();
      return 0;
    }
    api.set_character_set(connection_, CurrentSqlTextFlags().utf8 ? "utf8mb4" : "latin1");
    return 1;
  }

  void Close() override {
    FreeResult();
    CloseConnection();
  }

  SqlDialect Dialect() const override { return SqlDialect::kMySql; }

  std::optional<long long> TextWidth(int column) override {
    if (!result_) return std::nullopt;
    if (column >= static_cast<int>(api.num_fields(result_))) return 0;
    return static_cast<long long>(
        api.fetch_field_direct(result_, static_cast<unsigned>(column))->length);
  }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (!result_ || current_row_ >= rows_) return false;
    MYSQL_ROW cells = api.fetch_row(result_);
    if (!cells) return false;
    const unsigned long* lengths = api.fetch_lengths(result_);
    const unsigned fields = api.num_fields(result_);
    row.clear();
    for (unsigned i = 0; i < fields; ++i) {
      if (!cells[i])
        row.push_back(ResultCell{{}, true, true});
      else
        row.push_back(ResultCell{std::string_view(cells[i], lengths[i]), false, true});
    }
    ++current_row_;
    return true;
  }

  void PrintLastError() override {
    DbDebug("***Error: %s\n", connection_ ? api.error(connection_) : "not connected");
  }

  int CreateDatabase(std::string_view name, std::string_view, std::string_view) override {
    db_.SqlText = StrPrintf("CREATE DATABASE %s", std::string(name).c_str());
    return RunSqlText();
  }

 protected:
  const char* FailureFormat() const override { return "***Failed MYSQLExec : %.1000s\n"; }
  std::string ExistsStatement(const std::string& quoted) const override {
    return "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
           "AND table_name = " +
           quoted;
  }

  bool Execute(std::string_view statement, bool want_rows) override {
    FreeResult();
    // A connection that the server ended (a restart, a crash) is made again by the next
    // statement, with one attempt (at most one a kReconnectPauseMs), so that connections kept
    // between associations serve again once the server is back. The statement that met the
    // loss fails.
    if (!connection_ && !(lost_ && Reconnect())) return false;
    lost_ = false;
    if (api.query(connection_, std::string(statement).c_str()) != 0) {
      const unsigned error = api.error_number(connection_);
      if (error == kServerGone || error == kServerLost) {
        DbConsole("***MySQL Error message: %s\n", api.error(connection_));
        CloseConnection();
        lost_ = true;
      }
      return error == kDuplicateEntry || error == kDuplicateUniqueKey;
    }
    bool ok = true;
    if (want_rows) {
      result_ = api.store_result(connection_);
      if (!result_ && api.field_count(connection_) != 0) ok = false;  // rows were lost
      if (result_) rows_ = static_cast<long long>(api.num_rows(result_));
    } else if (MYSQL_RES* unwanted = api.store_result(connection_)) {
      api.free_result(unwanted);
    }
    // Later results of a multi-statement text must be read, or the next
    // statement on this connection fails.
    while (api.more_results(connection_)) {
      const int next = api.next_result(connection_);
      if (next > 0) {
        ok = false;
        break;
      }
      if (next < 0) break;
      if (MYSQL_RES* extra = api.store_result(connection_)) api.free_result(extra);
    }
    return ok;
  }

 private:
  void FreeResult() {
    if (result_) api.free_result(result_);
    result_ = nullptr;
    rows_ = current_row_ = 0;
  }

  bool Reconnect() {
    const long long now = MonotonicMilliseconds();
    if (now - last_reconnect_ms_ < kReconnectPauseMs) return false;
    last_reconnect_ms_ = now;
    const std::string data_source = data_source_, user = user_, password = password_;
    return Open(data_source, user, password) != 0;
  }

  void CloseConnection() {
    if (connection_) api.close(connection_);
    connection_ = nullptr;
  }

  MYSQL* connection_ = nullptr;
  bool lost_ = false;  // the connection was ended by the server and is to be made again
  long long last_reconnect_ms_ = -kReconnectPauseMs;
  // What Open was given, for making a lost connection again; kept in memory only.
  std::string data_source_, user_, password_;
  MYSQL_RES* result_ = nullptr;
  long long rows_ = 0;
  long long current_row_ = 0;
};

}  // namespace

void LoadMySQLLibrary() {
  std::call_once(api_once, [] {
    const platform::DynamicLibrary* library =
        LoadFirstLibrary({"libmariadb.so.3", "libmysqlclient.so.21"}, nullptr);
    if (!library)
      FatalClientLibrary(
          "*** Fatal error: could not load libmariadb.so.3 or libmysqlclient.so.21 to access "
          "mysql");
    const bool complete = BindEntry(*library, "mysql_close", api.close) &&
                          BindEntry(*library, "mysql_init", api.init) &&
                          BindEntry(*library, "mysql_real_connect", api.real_connect) &&
                          BindEntry(*library, "mysql_select_db", api.select_db) &&
                          BindEntry(*library, "mysql_free_result", api.free_result) &&
                          BindEntry(*library, "mysql_query", api.query) &&
                          BindEntry(*library, "mysql_store_result", api.store_result) &&
                          BindEntry(*library, "mysql_num_rows", api.num_rows) &&
                          BindEntry(*library, "mysql_num_fields", api.num_fields) &&
                          BindEntry(*library, "mysql_fetch_row", api.fetch_row) &&
                          BindEntry(*library, "mysql_error", api.error) &&
                          BindEntry(*library, "mysql_fetch_field_direct", api.fetch_field_direct) &&
                          BindEntry(*library, "mysql_fetch_lengths", api.fetch_lengths) &&
                          BindEntry(*library, "mysql_errno", api.error_number) &&
                          BindEntry(*library, "mysql_field_count", api.field_count) &&
                          BindEntry(*library, "mysql_more_results", api.more_results) &&
                          BindEntry(*library, "mysql_next_result", api.next_result) &&
                          BindEntry(*library, "mysql_options", api.options) &&
                          BindEntry(*library, "mysql_set_character_set", api.set_character_set);
    if (!complete)
      FatalClientLibrary("*** Fatal error: the MySQL client library lacks an entry point it needs");
  });
}

std::unique_ptr<DatabaseBackend> MakeMySqlBackend(Database& owner) {
  LoadMySQLLibrary();
  return std::make_unique<MySqlBackend>(owner);
}
