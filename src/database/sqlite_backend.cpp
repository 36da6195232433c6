// The SQLite back end: the data source is the database file's path.
//
// Results are read whole when a statement runs, so no read lock outlives the
// statement. The writers of one process queue on a mutex per database file,
// and a busy file is waited for with a short back-off: concurrent writers
// neither lose rows nor see "busy" failures.
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "database/backend.h"
#include "database/environment.h"

namespace {

// Total patience with a busy database file.
constexpr long long kBusyPatienceMs = 66000;

std::recursive_mutex& WriterLock(const std::string& path) {
  static std::mutex map_lock;
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  std::lock_guard<std::mutex> hold(map_lock);
  auto& lock = locks[path];
  if (!lock) lock = std::make_unique<std::recursive_mutex>();
  return *lock;
}

bool IsDuplicateKey(int extended_code) {
  return extended_code == SQLITE_CONSTRAINT_PRIMARYKEY || extended_code == SQLITE_CONSTRAINT_UNIQUE;
}

bool IsBusy(int code) {
  const int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

class SqliteBackend final : public SqlBackend {
 public:
  using SqlBackend::SqlBackend;
  ~SqliteBackend() override { Close(); }

  int Open(std::string_view data_source, std::string_view, std::string_view) override {
    if (DbSettingInt("DoubleBackSlashToDB", "0")) {
      DbConsole("*** cannot use DoubleBackSlashToDB=1 with sqlite database\n");
      return 0;
    }
    path_ = std::string(data_source);
    if (sqlite3_open(path_.c_str(), &handle_) != SQLITE_OK) {
      DbConsole("*** cannot connect to sqlite database %s\n", path_.c_str());
      sqlite3_close(handle_);
      handle_ = nullptr;
      return 0;
    }
    sqlite3_extended_result_codes(handle_, 1);
    sqlite3_busy_timeout(handle_, static_cast<int>(kBusyPatienceMs));
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path_, error);
    writer_lock_ = &WriterLock(error ? path_ : canonical.string());
    const std::string startup = DbSetting("SQLiteStartup", "PRAGMA synchronous = OFF");
    if (!startup.empty()) Execute(startup, false);
    return 1;
  }

  int BeginTransaction() override {
    if (!handle_ || transaction_.owns_lock()) return 0;
    transaction_ = std::unique_lock<std::recursive_mutex>(*writer_lock_);
    if (Execute("BEGIN IMMEDIATE", false)) return 1;
    transaction_.unlock();
    return 0;
  }

  int CommitTransaction() override {
    if (!transaction_.owns_lock()) return 0;
    const bool committed = Execute("COMMIT", false);
    transaction_.unlock();
    return committed ? 1 : 0;
  }

  void Close() override {
    if (transaction_.owns_lock()) CommitTransaction();
    rows_.clear();
    if (handle_) sqlite3_close(handle_);
    handle_ = nullptr;
  }

  SqlDialect Dialect() const override { return SqlDialect::kSqlite; }

  std::optional<long long> TextWidth(int) override { return 256; }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (next_row_ >= rows_.size()) {
      rows_.clear();
      next_row_ = 0;
      return false;
    }
    const auto& cells = rows_[next_row_++];
    row.clear();
    for (const auto& cell : cells)
      row.push_back(ResultCell{cell ? *cell : std::string_view(), !cell, true});
    return true;
  }

  void PrintLastError() override {}

  int CreateDatabase(std::string_view, std::string_view, std::string_view) override {
    return 1;  // opening the data source made the file
  }

 protected:
  const char* FailureFormat() const override { return "***Failed SQLITEExec : %.1000s\n"; }
  std::string ExistsStatement(const std::string& quoted) const override {
    return "SELECT name FROM sqlite_master WHERE type = 'table' AND name = " + quoted +
           " COLLATE NOCASE";
  }

  bool Execute(std::string_view statement, bool want_rows) override {
    rows_.clear();
    next_row_ = 0;
    if (!handle_) return false;
    const std::string text(statement);
    const char* tail = text.c_str();
    while (*tail) {
      sqlite3_stmt* prepared = nullptr;
      const char* rest = nullptr;
      const int code = PrepareWithPatience(tail, &prepared, &rest);
      if (code != SQLITE_OK) return Failed(code);
      tail = rest;
      if (!prepared) continue;  // only blanks or a comment
      const int step = StepAll(prepared, want_rows);
      sqlite3_finalize(prepared);
      if (step != SQLITE_DONE && !IsDuplicateKey(step)) return Failed(step);
    }
    if (!want_rows) rows_.clear();
    return true;
  }

 private:
  int PrepareWithPatience(const char* text, sqlite3_stmt** prepared, const char** rest) {
    const long long deadline = MonotonicMilliseconds() + kBusyPatienceMs;
    long long pause = 1;
    while (true) {
      const int code = sqlite3_prepare_v2(handle_, text, -1, prepared, rest);
      if (!IsBusy(code) || MonotonicMilliseconds() > deadline) return code;
      SleepMilliseconds(pause);
      pause = std::min<long long>(pause * 2, 50);
    }
  }

  // Steps a statement to its end, keeping its rows; a busy file is retried
  // from the start until the patience runs out.
  int StepAll(sqlite3_stmt* prepared, bool want_rows) {
    std::unique_lock<std::recursive_mutex> writer;
    if (!sqlite3_stmt_readonly(prepared) && !transaction_.owns_lock())
      writer = std::unique_lock<std::recursive_mutex>(*writer_lock_);
    const long long deadline = MonotonicMilliseconds() + kBusyPatienceMs;
    long long pause = 1;
    while (true) {
      const int code = sqlite3_step(prepared);
      if (code == SQLITE_ROW) {
        if (want_rows) KeepRow(prepared);
        continue;
      }
      if (!IsBusy(code) || MonotonicMilliseconds() > deadline) return code;
      sqlite3_reset(prepared);
      rows_.clear();
      SleepMilliseconds(pause);
      pause = std::min<long long>(pause * 2, 50);
    }
  }

  void KeepRow(sqlite3_stmt* prepared) {
    const int columns = sqlite3_column_count(prepared);
    std::vector<std::optional<std::string>> row(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      if (sqlite3_column_type(prepared, i) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(prepared, i));
      row[static_cast<size_t>(i)] =
          std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(prepared, i)));
    }
    rows_.push_back(std::move(row));
  }

  bool Failed(int code) {
    rows_.clear();
    (void)code;
    DbConsole("***SQLITEExec error: %s\n", sqlite3_errmsg(handle_));
    return false;
  }

  std::string path_;
  sqlite3* handle_ = nullptr;
  std::recursive_mutex* writer_lock_ = nullptr;
  std::unique_lock<std::recursive_mutex> transaction_;  // held from BEGIN to COMMIT
  std::vector<std::vector<std::optional<std::string>>> rows_;
  size_t next_row_ = 0;
};

}  // namespace

std::unique_ptr<DatabaseBackend> MakeSqliteBackend(Database& owner) {
  return std::make_unique<SqliteBackend>(owner);
}
