// The PostgreSQL back end through libpq, loaded by name when configured.
// The data source is the database name; host and port come from SQLHost.
//
// A data statement seen a second time on a connection is prepared there, with its literals
// as parameters (bound_literals.h), and from then on sent as that statement and its values:
// the server parses and plans it once. The prepared statements live with the connection and
// are made again after it is.
#include <libpq-fe.h>

#include <mutex>
#include <unordered_map>

#include "database/backend.h"
#include "database/bound_literals.h"
#include "database/client_library.h"
#include "database/environment.h"
#include "platform/clock.h"

namespace tarvo {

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
  decltype(&PQprepare) prepare;
  decltype(&PQexecPrepared) exec_prepared;
  decltype(&PQtransactionStatus) transaction_status;
  decltype(&PQparameterStatus) parameter_status;
  decltype(&PQcmdStatus) cmd_status;
  // Optional (libpq 14 and later): with them, a BEGIN travels with the statement after it.
  decltype(&PQenterPipelineMode) enter_pipeline;
  decltype(&PQexitPipelineMode) exit_pipeline;
  decltype(&PQpipelineSync) pipeline_sync;
  decltype(&PQsendQueryParams) send_query_params;
  decltype(&PQsendQueryPrepared) send_query_prepared;
  decltype(&PQgetResult) get_result;
  bool pipelines = false;
};

PostgresApi api;
std::once_flag api_once;

constexpr char kUniqueViolation[] = "23505";
constexpr char kUnknownStatement[] = "26000";
constexpr char kInFailedTransaction[] = "25P02";
constexpr char kResultTypeChanged[] = "0A000";  // "cached plan must not change result type"

// Statement shapes remembered per connection, and of those at most this many prepared.
constexpr size_t kMaxShapes = 2048;
constexpr size_t kMaxPrepared = 256;

// Whether the statement is `word` alone (a lower-case keyword), in any letter case.
bool IsKeyword(std::string_view statement, std::string_view word) {
  while (!statement.empty() && statement.front() == ' ') statement.remove_prefix(1);
  while (!statement.empty() && statement.back() == ' ') statement.remove_suffix(1);
  if (statement.size() != word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((statement[i] | 0x20) != word[i]) return false;
  return true;
}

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
      platform::Sleep(std::chrono::milliseconds(555));
      connection_ = connect();
    }
    if (!connection_ || api.status(connection_) != CONNECTION_OK) {
      DbConsole("*** %s\n", connection_ ? api.error_message(connection_) : "out of memory");
      if (connection_) api.finish(connection_);
      connection_ = nullptr;
      return 0;
    }
    ConnectionMade();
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
    // A BEGIN is held back and sent in one exchange with the statement after it; a
    // transaction that ends before any statement went had nothing to keep.
    if (api.pipelines && IsKeyword(statement, "begin") &&
        api.transaction_status(connection_) == PQTRANS_IDLE) {
      begin_held_ = true;
      return true;
    }
    if (begin_held_ && (IsKeyword(statement, "commit") || IsKeyword(statement, "rollback"))) {
      begin_held_ = false;
      return true;
    }
    if (api.transaction_status(connection_) == PQTRANS_IDLE) first_failure_.clear();
    result_ = Send(statement);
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
      if (state && std::string_view(state) == kUniqueViolation) {
        NoteFailure();
        return true;
      }
      // A prepared statement the server no longer knows, or whose table was made anew with
      // other columns, is prepared again on its next use.
      if (state && (std::string_view(state) == kUnknownStatement ||
                    std::string_view(state) == kResultTypeChanged))
        ForgetPrepared();
      // In a transaction that an earlier statement failed, the server only says that it
      // ignores the rest: the earlier statement's own error is the one that tells the cause.
      if (state && std::string_view(state) == kInFailedTransaction && !first_failure_.empty()) {
        if (!first_failure_told_)
          DbConsole("*** %s (the transaction failed there; its later statements were ignored)\n",
                    first_failure_.c_str());
        first_failure_told_ = true;
      } else {
        DbConsole("*** %s\n", api.error_message(connection_));
      }
      NoteFailure();
      return false;
    }
    // A transaction that an earlier statement had failed ends rolled back, and the server
    // answers COMMIT with "ROLLBACK": nothing was kept, so that is a failure.
    if (status == PGRES_COMMAND_OK && IsKeyword(statement, "commit") &&
        std::string_view(api.cmd_status(result_)) == "ROLLBACK") {
      if (first_failure_.empty() || first_failure_told_)
        DbConsole("*** COMMIT failed: the transaction was rolled back\n");
      else
        DbConsole("*** COMMIT failed: the transaction was rolled back after: %s\n",
                  first_failure_.c_str());
      first_failure_.clear();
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
    const auto now = static_cast<long long>(platform::TickCountMs());
    if (now - last_reconnect_ms_ < kReconnectPauseMs) return false;
    last_reconnect_ms_ = now;
    api.reset(connection_);
    if (api.status(connection_) != CONNECTION_OK) {
      DbConsole("*** %s\n", api.error_message(connection_));
      return false;
    }
    ConnectionMade();
    return true;
  }

  // After a connection is made (again): the encoding, and how the server reads backslashes
  // in a plain literal. Our literals copy backslashes as they are, which only a server that
  // conforms to the standard reads as written: a server (or role) set otherwise would let a
  // value ending in a backslash end its literal early, so the connection asks for it. No
  // statement is prepared on it yet.
  void ConnectionMade() {
    SetClientEncoding();
    Execute("SET standard_conforming_strings = on", false);
    const char* standard = api.parameter_status(connection_, "standard_conforming_strings");
    rules_.dialect = SqlDialect::kPostgres;
    rules_.backslash_escapes = !(standard && std::string_view(standard) == "on");
    ForgetPrepared();
  }

  void ForgetPrepared() {
    shapes_.clear();
    prepared_ = 0;
    begin_held_ = false;
  }

  // Sends the statement, as its prepared form where there is one. Null when the library
  // could not (out of memory, a lost connection).
  PGresult* Send(std::string_view statement) {
    const bool begin = begin_held_;
    begin_held_ = false;
    if (auto bound = BindLiterals(statement, rules_)) {
      // Prepared before the BEGIN goes: a refusal then leaves no transaction to repair.
      if (const std::string* name = PreparedName(bound->text, bound->values.size())) {
        std::vector<const char*> values;
        values.reserve(bound->values.size());
        for (const std::string& value : bound->values) values.push_back(value.c_str());
        return begin ? BeginAndRun(*name, values) : RunPrepared(*name, values);
      }
    }
    if (begin && !Command("BEGIN")) return nullptr;
    return api.exec(connection_, std::string(statement).c_str());
  }

  // BEGIN and a prepared statement in one exchange; the statement's result. When the BEGIN
  // fails the statement is not run, and its result says so.
  PGresult* BeginAndRun(const std::string& name, const std::vector<const char*>& values) {
    if (!api.enter_pipeline(connection_))
      return Command("BEGIN") ? RunPrepared(name, values) : nullptr;
    const bool sent =
        api.send_query_params(connection_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) &&
        api.send_query_prepared(connection_, name.c_str(), static_cast<int>(values.size()),
                                values.data(), nullptr, nullptr, 0) &&
        api.pipeline_sync(connection_);
    PGresult* begun = sent ? NextPipelineResult() : nullptr;
    const bool began = begun && api.result_status(begun) == PGRES_COMMAND_OK;
    if (begun) api.clear(begun);
    PGresult* result = sent ? NextPipelineResult() : nullptr;
    if (sent) {
      if (PGresult* sync = api.get_result(connection_)) api.clear(sync);
    }
    api.exit_pipeline(connection_);
    if (!began && result && api.result_status(result) != PGRES_FATAL_ERROR) {
      api.clear(result);  // not run: the failure is the BEGIN's
      return nullptr;
    }
    return result;
  }

  PGresult* RunPrepared(const std::string& name, const std::vector<const char*>& values) {
    return api.exec_prepared(connection_, name.c_str(), static_cast<int>(values.size()),
                             values.data(), nullptr, nullptr, 0);
  }

  // The result of the next statement of a pipeline, read up to its end mark.
  PGresult* NextPipelineResult() {
    PGresult* result = api.get_result(connection_);
    if (result)
      while (PGresult* more = api.get_result(connection_)) api.clear(more);
    return result;
  }

  // The name of the prepared statement for a shape, preparing it on its second use; null
  // while it is to go as text. A shape the server will not prepare (a value whose type only
  // a literal settles) stays text. Inside a transaction the attempt is bracketed by a
  // savepoint, so that a refusal does not fail the transaction.
  const std::string* PreparedName(const std::string& text, size_t values) {
    auto found = shapes_.find(text);
    if (found == shapes_.end()) {
      if (shapes_.size() < kMaxShapes) shapes_.emplace(text, Shape{});
      return nullptr;
    }
    Shape& shape = found->second;
    if (!shape.name.empty()) return &shape.name;
    if (shape.refused || prepared_ >= kMaxPrepared) return nullptr;
    const PGTransactionStatusType state = api.transaction_status(connection_);
    if (state != PQTRANS_IDLE && state != PQTRANS_INTRANS) return nullptr;
    const bool in_transaction = state == PQTRANS_INTRANS;
    if (in_transaction && !Command("SAVEPOINT tarvo_prepare")) return nullptr;
    const std::string name = "tarvo_" + std::to_string(++statement_number_);
    PGresult* result =
        api.prepare(connection_, name.c_str(), text.c_str(), static_cast<int>(values), nullptr);
    const bool prepared = result && api.result_status(result) == PGRES_COMMAND_OK;
    if (result) api.clear(result);
    if (in_transaction &&
        !Command(prepared ? "RELEASE SAVEPOINT tarvo_prepare"
                          : "ROLLBACK TO SAVEPOINT tarvo_prepare; RELEASE SAVEPOINT tarvo_prepare"))
      return nullptr;
    if (!prepared) {
      shape.refused = api.status(connection_) == CONNECTION_OK;
      return nullptr;
    }
    ++prepared_;
    shape.name = name;
    return &shape.name;
  }

  // Keeps the error of the statement that failed the open transaction, the first one only.
  void NoteFailure() {
    if (!first_failure_.empty() || !result_ ||
        api.transaction_status(connection_) != PQTRANS_INERROR)
      return;
    const char* message = api.result_error_message(result_);
    std::string text = message && *message ? message : "a statement failed";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    for (char& c : text)
      if (c == '\n') c = ' ';
    first_failure_ = text;
    first_failure_told_ = false;
  }

  // Runs a statement of the back end's own; true when it succeeded.
  bool Command(const char* statement) {
    PGresult* result = api.exec(connection_, statement);
    const bool ok = result && api.result_status(result) == PGRES_COMMAND_OK;
    if (result) api.clear(result);
    return ok;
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

  struct Shape {
    std::string name;  // of its prepared statement, once there is one
    bool refused = false;
  };
  LiteralRules rules_;
  std::unordered_map<std::string, Shape> shapes_;  // by the text with parameter marks
  size_t prepared_ = 0;
  long long statement_number_ = 0;  // for names never used twice on one connection
  bool begin_held_ = false;         // a BEGIN waits for the next statement
  std::string first_failure_;       // the error that failed the open transaction
  bool first_failure_told_ = false;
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
        BindEntry(*library, "PQresultErrorField", api.result_error_field) &&
        BindEntry(*library, "PQprepare", api.prepare) &&
        BindEntry(*library, "PQexecPrepared", api.exec_prepared) &&
        BindEntry(*library, "PQtransactionStatus", api.transaction_status) &&
        BindEntry(*library, "PQparameterStatus", api.parameter_status) &&
        BindEntry(*library, "PQcmdStatus", api.cmd_status);
    if (!complete)
      FatalClientLibrary("*** Fatal error: libpq.so.5 for accessing postgres is not compatible");
    api.pipelines = BindEntry(*library, "PQenterPipelineMode", api.enter_pipeline) &&
                    BindEntry(*library, "PQexitPipelineMode", api.exit_pipeline) &&
                    BindEntry(*library, "PQpipelineSync", api.pipeline_sync) &&
                    BindEntry(*library, "PQsendQueryParams", api.send_query_params) &&
                    BindEntry(*library, "PQsendQueryPrepared", api.send_query_prepared) &&
                    BindEntry(*library, "PQgetResult", api.get_result);
  });
}

std::unique_ptr<DatabaseBackend> MakePostgresBackend(Database& owner) {
  LoadPostgresLibrary();
  return std::make_unique<PostgresBackend>(owner);
}

}  // namespace tarvo
