// The null back end: accepts everything and stores nothing.
#include "database/backend.h"
#include "database/environment.h"

namespace tarvo {

namespace {

// Stands in for a database by answering each call with a fixed result, holding no connection and
// no data of its own. Changes report 1, and a query also succeeds but its first FetchRow already
// returns false, so callers see an empty result. The answers do not depend on Open or on any order
// of calls.
class NullBackend final : public DatabaseBackend {
 public:
  using DatabaseBackend::DatabaseBackend;

  int Open(std::string_view, std::string_view, std::string_view) override { return 1; }
  void Close() override {}
  SqlDialect Dialect() const override { return SqlDialect::kNull; }
  int Exec(std::string_view) override { return 1; }
  int Query(std::string_view, std::string_view, std::string_view, std::string_view, bool,
            bool) override {
    return 1;
  }
  std::optional<long long> TextWidth(int) override { return 4; }
  bool FetchRow(std::vector<ResultCell>&) override { return false; }
  void PrintLastError() override { DbDebug("***Error: I fell into a black hole\n"); }
  int AddRecord(std::string_view, std::string_view, std::string_view) override { return 1; }
  int UpdateRecords(std::string_view, std::string_view, std::string_view) override { return 1; }
  int DeleteRecord(std::string_view, std::string_view) override { return 1; }
  int DeleteTable(std::string_view) override { return 1; }
  int CreateTable(std::string_view, std::string_view) override { return 1; }
  int CreateIndex(std::string_view table, std::string_view index, std::string_view columns,
                  bool unique) override {
    // A plain index succeeds silently; only a unique one goes on to build its statement text,
    // which serves the message alone.
    if (!unique) return 1;
    // A unique index has no null path: it reports the statement as failed.
    DbDebug("***Failed SQLExecDirect : %.1000s\n",
            StrPrintf("CREATE UNIQUE INDEX %s ON %s (%s)", std::string(index).c_str(),
                      std::string(table).c_str(), std::string(columns).c_str())
                .c_str());
    PrintLastError();
    return 0;
  }
  // Unlike the other record calls this reports 0, so a caller never takes it that records were
  // extracted.
  int ExtractRecords(std::string_view, std::string_view, std::string_view) override { return 0; }
  int CreateDatabase(std::string_view, std::string_view, std::string_view) override { return 1; }
  // A definite no, as opposed to the empty optional, with which the ODBC back end reports a lookup
  // that failed.
  std::optional<bool> TableExists(std::string_view) override { return false; }
};

}  // namespace

std::unique_ptr<DatabaseBackend> MakeNullBackend(Database& owner) {
  return std::make_unique<NullBackend>(owner);
}

}  // namespace tarvo
