// The MySQL back end (Debian's client is MariaDB's), loaded by name when
// configured. The data source is the database name; host and port come
// from SQLHost, always over TCP (the client would take "localhost" as its
// Unix socket and ignore the port).
//
// A data statement seen a second time on a connection is prepared on the server, with its
// literals as parameters (bound_literals.h), and from then on sent as that statement and its
// values. The prepared statements live with the connection and are made again after it is.
// A statement whose result holds a column other than text or integers stays text, so that
// every value comes back as the server writes it.
#include <mysql.h>
#include <algorithm>

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "database/backend.h"
#include "database/bound_literals.h"
#include "database/client_library.h"
#include "database/environment.h"
#include "platform/clock.h"

namespace tarvo {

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
  decltype(&mysql_stmt_init) stmt_init;
  decltype(&mysql_stmt_prepare) stmt_prepare;
  decltype(&mysql_stmt_param_count) stmt_param_count;
  decltype(&mysql_stmt_bind_param) stmt_bind_param;
  decltype(&mysql_stmt_execute) stmt_execute;
  decltype(&mysql_stmt_result_metadata) stmt_result_metadata;
  decltype(&mysql_stmt_store_result) stmt_store_result;
  decltype(&mysql_stmt_bind_result) stmt_bind_result;
  decltype(&mysql_stmt_fetch) stmt_fetch;
  decltype(&mysql_stmt_fetch_column) stmt_fetch_column;
  decltype(&mysql_stmt_free_result) stmt_free_result;
  decltype(&mysql_stmt_close) stmt_close;
  decltype(&mysql_stmt_errno) stmt_errno;
  decltype(&mysql_stmt_error) stmt_error;
  decltype(&mysql_stmt_field_count) stmt_field_count;
};

MySqlApi api;
std::once_flag api_once;
// The prepared statements' buffers are laid out as MariaDB's client declares them; with
// another client every statement goes as text.
bool mariadb_client = false;

constexpr unsigned kDuplicateEntry = 1062;
constexpr unsigned kDuplicateUniqueKey = 1169;
// The client library's codes for a connection that the server ended.
constexpr unsigned kServerGone = 2006;
constexpr unsigned kServerLost = 2013;
constexpr unsigned long kMultiStatements = 65536;

// Statement shapes remembered per connection, and of those at most this many prepared.
constexpr size_t kMaxShapes = 2048;
constexpr size_t kMaxPrepared = 256;
// The first buffer for a result cell; a longer one is fetched again whole.
constexpr unsigned long kCellBuffer = 256;

// Result columns whose values the client library hands over as the text protocol would.
bool TextLikeColumn(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
      return true;
    default:
      return false;
  }
}

// One prepared statement of a connection, with its result's columns.
struct Prepared {
  MYSQL_STMT* statement = nullptr;
  MYSQL_RES* columns = nullptr;  // null for a statement without rows
  ~Prepared() {
    if (columns) api.free_result(columns);
    if (statement) api.stmt_close(statement);
  }
};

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
    ReadLiteralRules();
    return 1;
  }

  void Close() override {
    FreeResult();
    CloseConnection();
  }

  SqlDialect Dialect() const override { return SqlDialect::kMySql; }

  std::optional<long long> TextWidth(int column) override {
    MYSQL_RES* columns = result_ ? result_ : bound_columns_;
    if (!columns) return std::nullopt;
    if (column >= static_cast<int>(api.num_fields(columns))) return 0;
    return static_cast<long long>(
        api.fetch_field_direct(columns, static_cast<unsigned>(column))->length);
  }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (bound_columns_) {
      if (bound_next_ >= bound_rows_.size()) return false;
      row.clear();
      for (const auto& cell : bound_rows_[bound_next_])
        row.push_back(ResultCell{cell ? std::string_view(*cell) : std::string_view(), !cell, true});
      ++bound_next_;
      return true;
    }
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
    if (auto bound = mariadb_client ? BindLiterals(statement, rules_) : std::nullopt) {
      if (Prepared* prepared = PreparedFor(bound->text))
        return ExecutePrepared(*prepared, bound->values, want_rows);
    }
    if (api.query(connection_, std::string(statement).c_str()) != 0)
      return Failed(api.error_number(connection_), api.error(connection_));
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
    bound_columns_ = nullptr;
    bound_rows_.clear();
    bound_next_ = 0;
  }

  // A failed statement: a duplicate key counts as success, and a connection that the server
  // ended is closed, to be made again by the next statement.
  bool Failed(unsigned error, const char* message) {
    if (error == kServerGone || error == kServerLost) {
      DbConsole("***MySQL Error message: %s\n", message);
      CloseConnection();
      lost_ = true;
    }
    return error == kDuplicateEntry || error == kDuplicateUniqueKey;
  }

  // How the server reads backslashes in a literal (sql_mode NO_BACKSLASH_ESCAPES). Our
  // literals escape backslashes as MySQL reads them by default; a server whose mode says
  // otherwise would store each doubled, so this connection's mode leaves that part out.
  void ReadLiteralRules() {
    rules_.dialect = SqlDialect::kMySql;
    rules_.backslash_escapes = true;
    if (api.query(connection_, "SELECT @@sql_mode") != 0) return;
    MYSQL_RES* result = api.store_result(connection_);
    if (!result) return;
    std::string others;  // the modes without NO_BACKSLASH_ESCAPES
    if (MYSQL_ROW row = api.fetch_row(result); row && row[0]) {
      std::string_view modes(row[0]);
      while (!modes.empty()) {
        const std::string_view mode = modes.substr(0, modes.find(','));
        modes.remove_prefix(std::min(modes.size(), mode.size() + 1));
        if (mode == "NO_BACKSLASH_ESCAPES") {
          rules_.backslash_escapes = false;
        } else if (!mode.empty()) {
          others.append(others.empty() ? "" : ",").append(mode);
        }
      }
    }
    api.free_result(result);
    if (rules_.backslash_escapes) return;
    const std::string set = "SET SESSION sql_mode = '" + others + "'";  // names only
    if (api.query(connection_, set.c_str()) != 0) return;
    rules_.backslash_escapes = true;
  }

  // The prepared statement for a shape, made on its second use; null while it is to go as
  // text (first seen, refused by the server, or a result the text protocol must carry).
  Prepared* PreparedFor(const std::string& text) {
    auto found = shapes_.find(text);
    if (found == shapes_.end()) {
      if (shapes_.size() < kMaxShapes) shapes_.emplace(text, Shape{});
      return nullptr;
    }
    Shape& shape = found->second;
    if (shape.prepared) return shape.prepared.get();
    if (shape.refused || prepared_count_ >= kMaxPrepared) return nullptr;
    auto prepared = std::make_unique<Prepared>();
    prepared->statement = api.stmt_init(connection_);
    if (!prepared->statement) return nullptr;
    if (api.stmt_prepare(prepared->statement, text.data(), text.size()) != 0) {
      shape.refused = true;
      return nullptr;
    }
    prepared->columns = api.stmt_result_metadata(prepared->statement);
    if (prepared->columns) {
      const unsigned fields = api.num_fields(prepared->columns);
      for (unsigned i = 0; i < fields; ++i)
        if (!TextLikeColumn(api.fetch_field_direct(prepared->columns, i)->type)) {
          shape.refused = true;
          return nullptr;
        }
    }
    ++prepared_count_;
    shape.prepared = std::move(prepared);
    return shape.prepared.get();
  }

  bool ExecutePrepared(Prepared& prepared, const std::vector<std::string>& values, bool want_rows) {
    MYSQL_STMT* statement = prepared.statement;
    std::vector<MYSQL_BIND> parameters(values.size());
    std::vector<unsigned long> lengths(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      lengths[i] = static_cast<unsigned long>(values[i].size());
      parameters[i].buffer_type = MYSQL_TYPE_STRING;
      parameters[i].buffer = const_cast<char*>(values[i].data());
      parameters[i].buffer_length = lengths[i];
      parameters[i].length = &lengths[i];
    }
    if ((!values.empty() && api.stmt_bind_param(statement, parameters.data()) != 0) ||
        api.stmt_execute(statement) != 0)
      return Failed(api.stmt_errno(statement), api.stmt_error(statement));
    // A statement that the server prepared again for a table made anew may describe other
    // columns: the buffers follow the description of this execution.
    if (prepared.columns && api.stmt_field_count(statement) != api.num_fields(prepared.columns)) {
      api.free_result(prepared.columns);
      prepared.columns = api.stmt_result_metadata(statement);
    }
    if (!prepared.columns) return true;
    const bool ok = !want_rows || KeepBoundRows(prepared);
    if (!connection_) return false;  // lost while reading: the statement went with it
    api.stmt_free_result(statement);
    if (ok && want_rows) bound_columns_ = prepared.columns;
    return ok;
  }

  // Reads the whole result of an executed statement, each cell as text.
  bool KeepBoundRows(Prepared& prepared) {
    MYSQL_STMT* statement = prepared.statement;
    if (api.stmt_store_result(statement) != 0) {
      Failed(api.stmt_errno(statement), api.stmt_error(statement));
      return false;
    }
    const unsigned fields = api.num_fields(prepared.columns);
    std::vector<MYSQL_BIND> cells(fields);
    std::vector<std::string> buffers(fields, std::string(kCellBuffer, '\0'));
    std::vector<unsigned long> lengths(fields);
    std::vector<my_bool> nulls(fields);
    for (unsigned i = 0; i < fields; ++i) {
      cells[i].buffer_type = MYSQL_TYPE_STRING;
      cells[i].buffer = buffers[i].data();
      cells[i].buffer_length = kCellBuffer;
      cells[i].length = &lengths[i];
      cells[i].is_null = &nulls[i];
    }
    if (api.stmt_bind_result(statement, cells.data()) != 0) return false;
    while (true) {
      const int fetched = api.stmt_fetch(statement);
      if (fetched == MYSQL_NO_DATA) return true;
      if (fetched != 0 && fetched != MYSQL_DATA_TRUNCATED) return false;
      std::vector<std::optional<std::string>> row(fields);
      for (unsigned i = 0; i < fields; ++i) {
        if (nulls[i]) continue;
        if (lengths[i] <= kCellBuffer) {
          row[i] = std::string(buffers[i].data(), lengths[i]);
          continue;
        }
        std::string whole(lengths[i], '\0');
        MYSQL_BIND one{};
        one.buffer_type = MYSQL_TYPE_STRING;
        one.buffer = whole.data();
        one.buffer_length = lengths[i];
        if (api.stmt_fetch_column(statement, &one, i, 0) != 0) return false;
        row[i] = std::move(whole);
      }
      bound_rows_.push_back(std::move(row));
    }
  }

  bool Reconnect() {
    const auto now = static_cast<long long>(platform::TickCountMs());
    if (now - last_reconnect_ms_ < kReconnectPauseMs) return false;
    last_reconnect_ms_ = now;
    const std::string data_source = data_source_, user = user_, password = password_;
    return Open(data_source, user, password) != 0;
  }

  void CloseConnection() {
    FreeResult();
    shapes_.clear();  // their statements go with the connection
    prepared_count_ = 0;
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

  struct Shape {
    std::unique_ptr<Prepared> prepared;  // once there is one
    bool refused = false;
  };
  LiteralRules rules_;
  std::unordered_map<std::string, Shape> shapes_;  // by the text with parameter marks
  size_t prepared_count_ = 0;
  // The rows of the last prepared statement, read whole, and its columns.
  MYSQL_RES* bound_columns_ = nullptr;
  std::vector<std::vector<std::optional<std::string>>> bound_rows_;
  size_t bound_next_ = 0;
};

}  // namespace

void LoadMySQLLibrary() {
  std::call_once(api_once, [] {
    std::string loaded;
    const platform::DynamicLibrary* library =
        LoadFirstLibrary({"libmariadb.so.3", "libmysqlclient.so.21"}, &loaded);
    mariadb_client = loaded == "libmariadb.so.3";
    if (!library)
      FatalClientLibrary(
          "*** Fatal error: could not load libmariadb.so.3 or libmysqlclient.so.21 to access "
          "mysql");
    const bool complete =
        BindEntry(*library, "mysql_close", api.close) &&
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
        BindEntry(*library, "mysql_set_character_set", api.set_character_set) &&
        BindEntry(*library, "mysql_stmt_init", api.stmt_init) &&
        BindEntry(*library, "mysql_stmt_prepare", api.stmt_prepare) &&
        BindEntry(*library, "mysql_stmt_param_count", api.stmt_param_count) &&
        BindEntry(*library, "mysql_stmt_bind_param", api.stmt_bind_param) &&
        BindEntry(*library, "mysql_stmt_execute", api.stmt_execute) &&
        BindEntry(*library, "mysql_stmt_result_metadata", api.stmt_result_metadata) &&
        BindEntry(*library, "mysql_stmt_store_result", api.stmt_store_result) &&
        BindEntry(*library, "mysql_stmt_bind_result", api.stmt_bind_result) &&
        BindEntry(*library, "mysql_stmt_fetch", api.stmt_fetch) &&
        BindEntry(*library, "mysql_stmt_fetch_column", api.stmt_fetch_column) &&
        BindEntry(*library, "mysql_stmt_free_result", api.stmt_free_result) &&
        BindEntry(*library, "mysql_stmt_close", api.stmt_close) &&
        BindEntry(*library, "mysql_stmt_errno", api.stmt_errno) &&
        BindEntry(*library, "mysql_stmt_error", api.stmt_error) &&
        BindEntry(*library, "mysql_stmt_field_count", api.stmt_field_count);
    if (!complete)
      FatalClientLibrary("*** Fatal error: the MySQL client library lacks an entry point it needs");
  });
}

std::unique_ptr<DatabaseBackend> MakeMySqlBackend(Database& owner) {
  LoadMySQLLibrary();
  return std::make_unique<MySqlBackend>(owner);
}

}  // namespace tarvo
