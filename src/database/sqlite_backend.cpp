// The SQLite back end: the data source is the database file's path.
//
// Results are read whole when a statement runs, so no read lock outlives the
// statement. The writers of one process queue on a mutex per database file,
// and a busy file is waited for with a short back-off: concurrent writers
// neither lose rows nor see "busy" failures.
//
// The callers write their values into the statement text as quoted literals.
// So that a statement of the same shape is compiled once per connection, a
// single data statement has its string literals taken out and bound as
// parameters of one prepared statement kept by its remaining text; SQLite
// treats a bound text exactly as the literal it replaces.
//
// A database in write-ahead-log mode has its log folded back into the file
// (a checkpoint, with whatever syncs the startup statements ask for) by a
// thread of its own, so that no writer waits for it inside its transaction.
//
// The library is loaded when the first connection is made, not when the program starts: the
// web program, which starts for every request and asks the server, never binds it.
#include <sqlite3.h>

#include <condition_variable>

#include <cctype>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "database/backend.h"
#include "database/client_library.h"
#include "database/environment.h"
#include "database/sql_text.h"
#include "platform/clock.h"
#include "platform/library.h"
#include "platform/thread.h"

namespace tarvo {

namespace {

// The library's entry points that this file calls, bound by name at the first use.
#define TARVO_SQLITE_ENTRIES(X) \
  X(bind_text)                  \
  X(busy_timeout)               \
  X(clear_bindings)             \
  X(close)                      \
  X(column_bytes)               \
  X(column_count)               \
  X(column_int)                 \
  X(column_text)                \
  X(column_type)                \
  X(create_function_v2)         \
  X(errmsg)                     \
  X(exec)                       \
  X(extended_result_codes)      \
  X(file_control)               \
  X(finalize)                   \
  X(open)                       \
  X(open_v2)                    \
  X(prepare_v2)                 \
  X(prepare_v3)                 \
  X(reset)                      \
  X(result_error)               \
  X(result_int)                 \
  X(result_null)                \
  X(step)                       \
  X(stmt_readonly)              \
  X(value_bytes)                \
  X(value_text)                 \
  X(value_type)                 \
  X(wal_checkpoint_v2)          \
  X(wal_hook)

struct SqliteApi {
#define TARVO_SQLITE_MEMBER(name) decltype(&sqlite3_##name) name = nullptr;
  TARVO_SQLITE_ENTRIES(TARVO_SQLITE_MEMBER)
#undef TARVO_SQLITE_MEMBER
};

SqliteApi LoadSqlite() {
  // Never unloaded: connections and the checkpoint thread may still use it as the process ends.
  // The pointer has static storage, so the library stays reachable, not leaked.
  static const platform::DynamicLibrary* library = nullptr;
  library = platform::DynamicLibrary::Open("libsqlite3.so.0").release();
  if (!library) library = platform::DynamicLibrary::Open("libsqlite3.so").release();
  if (!library)
    FatalClientLibrary("*** Fatal error: could not load libsqlite3.so.0 to access sqlite");
  SqliteApi api;
  bool complete = true;
#define TARVO_SQLITE_BIND(name) \
  complete = BindEntry(*library, "sqlite3_" #name, api.name) && complete;
  TARVO_SQLITE_ENTRIES(TARVO_SQLITE_BIND)
#undef TARVO_SQLITE_BIND
  if (!complete)
    FatalClientLibrary("*** Fatal error: libsqlite3.so.0 for accessing sqlite is not compatible");
  return api;
}

const SqliteApi& Sqlite() {
  static const SqliteApi api = LoadSqlite();
  return api;
}

// Total patience with a busy database file.
constexpr std::uint64_t kBusyPatienceMs = 66000;

std::recursive_mutex& WriterLock(const std::string& path) {
  // Never destroyed: the checkpoint thread may hold one while the process ends.
  static auto* map_lock = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::recursive_mutex>>;
  std::lock_guard<std::mutex> hold(*map_lock);
  auto& lock = (*locks)[path];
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

// Log pages after which a checkpoint is asked for (SQLite's own default).
constexpr int kCheckpointPages = 1000;
// A checkpoint that runs beside busy writers never quite catches up with them, and the log
// starts again from its beginning only once all of it is in the file. Past this length the
// checkpoint thread, its main pass done, folds in the rest with this process's writers held
// back for that short while.
constexpr int kLogPagesToFinish = 4 * kCheckpointPages;
// Past this length the writer checkpoints itself, so that the log stays bounded even when
// the thread cannot keep up.
constexpr int kLogPagesBound = 8 * kCheckpointPages;

// Runs passive checkpoints of the files asked for, one at a time, each on a
// connection of its own opened with the same startup statements. Lives until
// the process ends.
class Checkpointer {
 public:
  static Checkpointer& Get() {
    static auto* checkpointer = new Checkpointer;
    return *checkpointer;
  }

  // Told after each commit of `path` with the log's length in pages. Asks for a checkpoint
  // once the log has grown by kCheckpointPages since the last one was asked for, counted
  // over all connections of the process. False when there is no thread to run it: the
  // caller checkpoints itself.
  bool LogGrew(const std::string& path, const std::string& startup, int pages) {
    std::lock_guard hold(lock_);
    int& asked_at = asked_at_[path];
    if (pages < asked_at) asked_at = 0;  // the log started again from its beginning
    if (pages < asked_at + kCheckpointPages) return true;
    asked_at = pages;
    if (!started_) {
      started_ = true;
      running_ = !DbNonThreaded() && platform::StartDetachedThread([this] { Run(); });
    }
    if (!running_) return false;
    auto [request, added] = pending_.try_emplace({path, startup}, false);
    request->second = request->second || pages >= kLogPagesToFinish;
    if (added) wake_.notify_one();
    return true;
  }

 private:
  void Run() {
    std::unique_lock hold(lock_);
    while (true) {
      wake_.wait(hold, [this] { return !pending_.empty(); });
      const auto [file, finish] = *pending_.begin();
      pending_.erase(pending_.begin());
      hold.unlock();
      Checkpoint(file.first, file.second, finish);
      hold.lock();
    }
  }

  // A passive checkpoint; with `finish`, a second one with the writers of this process
  // held back, which has only what they committed during the first to fold in. A pass
  // that leaves part of the log out does not sync the database file: the one that
  // completes it does, and that sync would also write out all that the passes before it
  // wrote. So that the writers do not wait for that, the file is synced between the two.
  static void Checkpoint(const std::string& path, const std::string& startup, bool finish) {
    sqlite3* handle = nullptr;
    if (Sqlite().open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      Sqlite().busy_timeout(handle, static_cast<int>(kBusyPatienceMs));
      if (!startup.empty()) Sqlite().exec(handle, startup.c_str(), nullptr, nullptr, nullptr);
      Sqlite().wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (finish) {
        if (Syncs(handle)) SyncFile(handle);
        std::lock_guard writers(WriterLock(path));
        Sqlite().wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      }
    }
    Sqlite().close(handle);
  }

  // False when the startup statements turned syncing off (PRAGMA synchronous = OFF).
  static bool Syncs(sqlite3* handle) {
    sqlite3_stmt* statement = nullptr;
    bool syncs = true;
    if (Sqlite().prepare_v2(handle, "PRAGMA synchronous", -1, &statement, nullptr) == SQLITE_OK &&
        Sqlite().step(statement) == SQLITE_ROW)
      syncs = Sqlite().column_int(statement, 0) != 0;
    Sqlite().finalize(statement);
    return syncs;
  }

  // Writes the database file's changed pages out to the disk (its data, as a checkpoint
  // does).
  static void SyncFile(sqlite3* handle) {
    sqlite3_file* file = nullptr;
    if (Sqlite().file_control(handle, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
        file && file->pMethods)
      file->pMethods->xSync(file, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY);
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::map<std::pair<std::string, std::string>, bool> pending_;  // file -> finish
  std::map<std::string, int> asked_at_;
  bool started_ = false, running_ = false;
};

// A statement with its string literals replaced by "?", and their values.
struct LiftedStatement {
  std::string text;
  std::vector<std::string> values;
};

bool StartsWithWordNoCase(std::string_view text, std::string_view word) {
  if (text.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if ((text[i] | 0x20) != word[i]) return false;
  return text.size() == word.size() ||
         !(std::isalnum(static_cast<unsigned char>(text[word.size()])) || text[word.size()] == '_');
}

// Only one SELECT, INSERT, UPDATE or DELETE without comments or zero bytes is
// lifted: schema statements cannot take parameters, and several statements in
// one text are run one by one. The transaction brackets have no literals and
// are kept as they are.
std::optional<LiftedStatement> LiftLiterals(std::string_view statement) {
  constexpr size_t kMaxValues = 999;  // below every build's parameter limit
  size_t start = 0;
  while (start < statement.size() && std::isspace(static_cast<unsigned char>(statement[start])))
    ++start;
  const std::string_view body = statement.substr(start);
  bool known = false;
  for (const std::string_view word : {"select", "insert", "update", "delete", "begin", "commit",
                                      "rollback", "savepoint", "release"})
    known = known || StartsWithWordNoCase(body, word);
  if (!known) return std::nullopt;
  LiftedStatement lifted;
  lifted.text.reserve(body.size());
  size_t plain = 0;  // start of the text not yet copied
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // A parameter already in the text would take the numbers of the lifted ones.
    if (c == '\0' || c == ';' || c == '?' || c == ':' || c == '@' || c == '$') return std::nullopt;
    if ((c == '-' && i + 1 < body.size() && body[i + 1] == '-') ||
        (c == '/' && i + 1 < body.size() && body[i + 1] == '*'))
      return std::nullopt;
    if (c == '"' || c == '`' || c == '[') {  // a quoted name stays as it is
      const char close = c == '[' ? ']' : c;
      const size_t end = body.find(close, i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      i = end;
      continue;
    }
    if (c != '\'') continue;
    // A blob literal (x'..') is left in the text.
    const bool blob =
        i > 0 && (body[i - 1] == 'x' || body[i - 1] == 'X') &&
        (i < 2 || !(std::isalnum(static_cast<unsigned char>(body[i - 2])) || body[i - 2] == '_'));
    std::string value;
    size_t j = i + 1;
    for (;; ++j) {
      const size_t quote = body.find('\'', j);
      if (quote == std::string_view::npos) return std::nullopt;
      const std::string_view run = body.substr(j, quote - j);
      if (run.find('\0') != std::string_view::npos) return std::nullopt;
      value.append(run);
      j = quote;
      if (j + 1 < body.size() && body[j + 1] == '\'') {
        value.push_back('\'');
        ++j;
        continue;
      }
      break;
    }
    if (!blob) {
      if (lifted.values.size() == kMaxValues) return std::nullopt;
      lifted.text.append(body.substr(plain, i - plain));
      lifted.text.push_back('?');
      lifted.values.push_back(std::move(value));
      plain = j + 1;
    }
    i = j;
  }
  lifted.text.append(body.substr(plain));
  return lifted;
}

// Prepared statements of one connection by their lifted text; the least
// recently used goes when the cache is full.
class StatementCache {
 public:
  static constexpr size_t kCapacity = 64;

  ~StatementCache() { Clear(); }

  sqlite3_stmt* Find(const std::string& text) {
    const auto found = index_.find(text);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  void Add(std::string text, sqlite3_stmt* prepared) {
    if (order_.size() >= kCapacity) {
      Sqlite().finalize(order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(std::move(text), prepared);
    index_[order_.front().first] = order_.begin();
  }

  void Clear() {
    for (auto& entry : order_) Sqlite().finalize(entry.second);
    order_.clear();
    index_.clear();
  }

 private:
  using Entry = std::pair<std::string, sqlite3_stmt*>;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// "Y LIKE X [ESCAPE Z]" as like(X, Y[, Z]). SQLite's own LIKE reads the bytes as UTF-8, so
// that any two Latin-1 or Cyrillic letters it cannot decode compare equal; this one compares
// bytes and folds A to Z only.
void Like(sqlite3_context* context, int count, sqlite3_value** args) {
  if (Sqlite().value_type(args[0]) == SQLITE_NULL || Sqlite().value_type(args[1]) == SQLITE_NULL ||
      (count == 3 && Sqlite().value_type(args[2]) == SQLITE_NULL)) {
    Sqlite().result_null(context);
    return;
  }
  auto text = [&](int k) {
    const auto* bytes = reinterpret_cast<const char*>(Sqlite().value_text(args[k]));
    return std::string_view(bytes ? bytes : "", static_cast<size_t>(Sqlite().value_bytes(args[k])));
  };
  int escape = -1;
  if (count == 3) {
    const std::string_view e = text(2);
    if (e.size() != 1) {
      Sqlite().result_error(context, "ESCAPE expression must be a single character", -1);
      return;
    }
    escape = static_cast<unsigned char>(e[0]);
  }
  Sqlite().result_int(context, LikeMatches(text(0), text(1), escape) ? 1 : 0);
}

void InstallLike(sqlite3* handle) {
  for (const int count : {2, 3})
    Sqlite().create_function_v2(handle, "like", count, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                &Like, nullptr, nullptr, nullptr);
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
    if (Sqlite().open(path_.c_str(), &handle_) != SQLITE_OK) {
      DbConsole("*** cannot connect to sqlite database %s\n", path_.c_str());
      Sqlite().close(handle_);
      handle_ = nullptr;
      return 0;
    }
    Sqlite().extended_result_codes(handle_, 1);
    Sqlite().busy_timeout(handle_, static_cast<int>(kBusyPatienceMs));
    InstallLike(handle_);
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path_, error);
    file_ = error ? path_ : canonical.string();
    writer_lock_ = &WriterLock(file_);
    startup_ = DbSetting("SQLiteStartup", "PRAGMA synchronous = OFF");
    // Before the startup statements, so that a wal_autocheckpoint among them wins.
    Sqlite().wal_hook(handle_, &SqliteBackend::LogGrew, this);
    if (!startup_.empty()) Execute(startup_, false);
    return 1;
  }

  int BeginTransaction() override {
    if (!handle_ || transaction_.owns_lock()) return 0;
    transaction_ = std::unique_lock<std::recursive_mutex>(*writer_lock_);
    if (Execute("BEGIN IMMEDIATE", false)) return 1;
    transaction_.unlock();
    return 0;
  }

  // A COMMIT that fails (a deferred constraint, a full disk) leaves SQLite inside the
  // transaction with the file locked: it is rolled back before the writer turn is given up.
  int CommitTransaction() override {
    if (!transaction_.owns_lock()) return 0;
    const bool committed = Run("COMMIT", false) != 0;
    if (!committed) Run("ROLLBACK", false);
    transaction_.unlock();
    return committed ? 1 : 0;
  }

  int BeginRollbackTransaction(std::string_view) override { return BeginTransaction(); }
  int CommitRollbackTransaction() override { return CommitTransaction(); }
  int RollbackTransaction() override {
    if (!transaction_.owns_lock()) return 0;
    const bool rolled_back = Run("ROLLBACK", false) != 0;
    transaction_.unlock();
    return rolled_back ? 1 : 0;
  }

  void Close() override {
    if (transaction_.owns_lock()) CommitTransaction();
    rows_.clear();
    statements_.Clear();
    if (handle_) Sqlite().close(handle_);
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

  std::optional<bool> TableHasKey(std::string_view table) override {
    const std::string statement = "SELECT 1 FROM pragma_index_list(" +
                                  QuoteSqlLiteral(table, Dialect(), CurrentSqlTextFlags()) +
                                  ") WHERE origin = 'pk'";
    if (!Execute(statement, true)) return std::nullopt;
    std::vector<ResultCell> row;
    return FetchRow(row);
  }

  bool Execute(std::string_view statement, bool want_rows) override {
    rows_.clear();
    next_row_ = 0;
    if (!handle_) return false;
    if (auto lifted = LiftLiterals(statement)) {
      if (sqlite3_stmt* prepared = Prepared(lifted->text)) {
        for (size_t i = 0; i < lifted->values.size(); ++i)
          Sqlite().bind_text(prepared, static_cast<int>(i + 1), lifted->values[i].data(),
                             static_cast<int>(lifted->values[i].size()), SQLITE_STATIC);
        const int step = StepAll(prepared, want_rows);
        Sqlite().reset(prepared);
        Sqlite().clear_bindings(prepared);
        if (IsDuplicateKey(step)) ++db_.DuplicateKeys;
        if (step != SQLITE_DONE && !IsDuplicateKey(step)) return Failed(step);
        if (!want_rows) rows_.clear();
        return true;
      }
    }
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
      Sqlite().finalize(prepared);
      if (IsDuplicateKey(step)) ++db_.DuplicateKeys;
      if (step != SQLITE_DONE && !IsDuplicateKey(step)) return Failed(step);
    }
    if (!want_rows) rows_.clear();
    return true;
  }

 private:
  // The cached statement for a lifted text, prepared on first use; null when it
  // does not compile as one statement (the caller then runs the text itself,
  // which reports the failure).
  sqlite3_stmt* Prepared(const std::string& text) {
    if (sqlite3_stmt* cached = statements_.Find(text)) return cached;
    sqlite3_stmt* prepared = nullptr;
    const char* rest = nullptr;
    if (PrepareWithPatience(text.c_str(), &prepared, &rest, SQLITE_PREPARE_PERSISTENT) !=
            SQLITE_OK ||
        !prepared)
      return nullptr;
    while (rest && std::isspace(static_cast<unsigned char>(*rest))) ++rest;
    if (rest && *rest) {
      Sqlite().finalize(prepared);
      return nullptr;
    }
    statements_.Add(text, prepared);
    return prepared;
  }

  int PrepareWithPatience(const char* text, sqlite3_stmt** prepared, const char** rest,
                          unsigned flags = 0) {
    const std::uint64_t deadline = platform::TickCountMs() + kBusyPatienceMs;
    long long pause = 1;
    while (true) {
      const int code = Sqlite().prepare_v3(handle_, text, -1, flags, prepared, rest);
      if (!IsBusy(code) || platform::TickCountMs() > deadline) return code;
      platform::Sleep(std::chrono::milliseconds(pause));
      pause = std::min<long long>(pause * 2, 50);
    }
  }

  // Steps a statement to its end, keeping its rows; a busy file is retried
  // from the start until the patience runs out.
  int StepAll(sqlite3_stmt* prepared, bool want_rows) {
    std::unique_lock<std::recursive_mutex> writer;
    if (!Sqlite().stmt_readonly(prepared) && !transaction_.owns_lock())
      writer = std::unique_lock<std::recursive_mutex>(*writer_lock_);
    const std::uint64_t deadline = platform::TickCountMs() + kBusyPatienceMs;
    long long pause = 1;
    while (true) {
      const int code = Sqlite().step(prepared);
      if (code == SQLITE_ROW) {
        if (want_rows) KeepRow(prepared);
        continue;
      }
      if (!IsBusy(code) || platform::TickCountMs() > deadline) return code;
      Sqlite().reset(prepared);
      rows_.clear();
      platform::Sleep(std::chrono::milliseconds(pause));
      pause = std::min<long long>(pause * 2, 50);
    }
  }

  void KeepRow(sqlite3_stmt* prepared) {
    const int columns = Sqlite().column_count(prepared);
    std::vector<std::optional<std::string>> row(static_cast<size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      if (Sqlite().column_type(prepared, i) == SQLITE_NULL) continue;
      const auto* text = reinterpret_cast<const char*>(Sqlite().column_text(prepared, i));
      row[static_cast<size_t>(i)] =
          std::string(text ? text : "", static_cast<size_t>(Sqlite().column_bytes(prepared, i)));
    }
    rows_.push_back(std::move(row));
  }

  bool Failed(int code) {
    rows_.clear();
    (void)code;
    DbConsole("***SQLITEExec error: %s\n", Sqlite().errmsg(handle_));
    return false;
  }

  // Called after each commit in write-ahead-log mode with the log's length.
  static int LogGrew(void* self, sqlite3* handle, const char*, int pages) {
    auto& backend = *static_cast<SqliteBackend*>(self);
    if (pages >= kLogPagesBound ||
        !Checkpointer::Get().LogGrew(backend.file_, backend.startup_, pages))
      Sqlite().wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }

  std::string path_;
  std::string file_;  // the same, made absolute where possible
  std::string startup_;
  sqlite3* handle_ = nullptr;
  std::recursive_mutex* writer_lock_ = nullptr;
  std::unique_lock<std::recursive_mutex> transaction_;  // held from BEGIN to COMMIT
  std::vector<std::vector<std::optional<std::string>>> rows_;
  size_t next_row_ = 0;
  StatementCache statements_;
};

}  // namespace

std::unique_ptr<DatabaseBackend> MakeSqliteBackend(Database& owner) {
  (void)Sqlite();  // a missing library ends the program here, as for the other clients
  return std::make_unique<SqliteBackend>(owner);
}

}  // namespace tarvo
