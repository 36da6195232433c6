// SQL text from outside, as server commands and web pages hand it to the database: table
// lists, column lists, sort orders, conditions and value lists. The first byte chooses the
// reader and the back end's dialect; the rest is the text.
//
// Besides crashes, checked: what a reader accepts it writes out so that reading that again
// gives the same text (standard quoting), and an accepted condition, order or column list run
// against the SQLite database of the fuzz sandbox leaves its tables as they were.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "database/database.h"
#include "database/sql_condition.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "sandbox.h"

using namespace tarvo;

namespace {

using tarvo::Database;
using tarvo::SqlDialect;
using tarvo::SqlReading;
using tarvo::SqlTextFlags;

std::string PatientTable() { return tarvo::CurrentSettings()->PatientTableName; }

long long Rows(Database& db) { return FuzzTableRows(db, PatientTable()); }

SqlReading Read(int reader, std::string_view text, SqlDialect dialect) {
  const SqlTextFlags flags;
  switch (reader) {
    case 0:
      return tarvo::ReadSqlTables(text);
    case 1:
      return tarvo::ReadSqlColumns(text);
    case 2:
      return tarvo::ReadSqlSort(text);
    case 3:
      return ReadSqlValues(text, dialect, flags);
    default:
      return ReadSqlCondition(text, dialect, flags);
  }
}

constexpr SqlDialect kDialects[] = {SqlDialect::kSqlite,   SqlDialect::kSqlServer,
                                    SqlDialect::kPostgres, SqlDialect::kMySql,
                                    SqlDialect::kDBase,    SqlDialect::kNull};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QuietSandbox();
  MakeFuzzTables();
  Database& db = FuzzDatabase();
  Check(db.Exec("INSERT INTO " + PatientTable() + " (PatientID) VALUES ('P1')"));
  Check(Rows(db) == 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 1 << 12) return 0;
  const int reader = data[0] % 5;
  const SqlDialect dialect = kDialects[(data[0] / 5) % std::size(kDialects)];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const SqlReading first = Read(reader, text, dialect);
  if (!first) return 0;
  if (dialect == SqlDialect::kSqlite) {
    const SqlReading again = Read(reader, first.text, dialect);
    Check(again && again.text == first.text);

    Database& db = FuzzDatabase();
    switch (reader) {
      case 1:
        (void)db.Query(PatientTable(), first.text);
        break;
      case 2:
        (void)db.Query(PatientTable(), "PatientID", {}, first.text);
        break;
      case 4:
        (void)db.Query(PatientTable(), "PatientID", first.text);
        break;
      default:
        break;
    }
    Check(Rows(db) == 1);
  }
  return 0;
}
