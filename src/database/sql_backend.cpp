/*
 * Turns table operations into SQL statements and runs them. Most methods compose the statement in
 * db_.SqlText, replacing what it held, and pass it on through RunSqlText. Names, conditions and
 * values are joined in exactly as given, so a caller must have quoted literals beforehand, for
 * example with QuoteSqlLiteral. TableExists takes a separate way: it keeps its statement in a
 * local string and calls Execute itself.
 */
#include "database/backend.h"
#include "database/environment.h"
#include "runtime/log.h"

namespace tarvo {

// Returns 1 on success. On failure it logs at most the first `shown` characters of the statement,
// then the last error, and returns 0.
int SqlBackend::Run(std::string_view statement, bool want_rows, size_t shown) {
  if (Execute(statement, want_rows)) return 1;
  DbDebug(FailureFormat(), LogText(statement.substr(0, shown)).c_str());
  PrintLastError();
  return 0;
}

int SqlBackend::Exec(std::string_view statement) { return Run(statement, false); }

int SqlBackend::Query(std::string_view tables, std::string_view columns, std::string_view where,
                      std::string_view order, bool distinct, bool) {
  // The arguments must not be views into db_.SqlText, which is overwritten before they are
  // appended.
  std::string& sql = db_.SqlText;
  sql = distinct ? "SELECT DISTINCT " : "SELECT ";
  sql.append(columns).append(" FROM ").append(tables);
  if (!where.empty()) sql.append(" WHERE ").append(where);
  if (!order.empty()) {
    // A single order term goes in parentheses, unless it carries a direction
    // (PostgreSQL refuses "(x DESC)").
    if (order.find(',') != std::string_view::npos || order.find(' ') != std::string_view::npos)
      sql.append(" ORDER BY ").append(order);
    else
      sql.append(" ORDER BY (").append(order).append(")");
  }
  return RunSqlText(true);
}

int SqlBackend::AddRecord(std::string_view table, std::string_view columns,
                          std::string_view values) {
  std::string& sql = db_.SqlText;
  sql.assign("INSERT INTO ").append(table).append(" (").append(columns).append(") VALUES (");
  sql.append(values).append(")");
  return RunSqlText();
}

int SqlBackend::UpdateRecords(std::string_view table, std::string_view updates,
                              std::string_view where) {
  std::string& sql = db_.SqlText;
  // WHERE is written unconditionally, so the condition must not be empty.
  sql.assign("UPDATE ").append(table).append(" SET ").append(updates).append(" WHERE ");
  sql.append(where);
  return RunSqlText();
}

int SqlBackend::DeleteRecord(std::string_view table, std::string_view where) {
  // Without a condition the statement deletes every row of the table.
  if (where.empty())
    db_.SqlText = StrPrintf("DELETE FROM %s", std::string(table).c_str());
  else
    db_.SqlText = StrPrintf("DELETE FROM %s WHERE %s", std::string(table).c_str(),
                            std::string(where).c_str());
  return RunSqlText();
}

int SqlBackend::DeleteTable(std::string_view table) {
  // %s needs a terminated string, which a string_view does not promise, hence the temporary copy.
  db_.SqlText = StrPrintf("DROP TABLE %s", std::string(table).c_str());
  return RunSqlText();
}

int SqlBackend::CreateTable(std::string_view table, std::string_view definitions) {
  db_.SqlText = StrPrintf("CREATE TABLE  %s (%s)", std::string(table).c_str(),
                          std::string(definitions).c_str());
  return RunSqlText();
}

int SqlBackend::CreateIndex(std::string_view table, std::string_view index,
                            std::string_view columns, bool unique) {
  db_.SqlText = StrPrintf(
      unique ? "CREATE UNIQUE INDEX %s ON %s (%s)" : "CREATE INDEX %s ON %s (%s)",
      std::string(index).c_str(), std::string(table).c_str(), std::string(columns).c_str());
  return RunSqlText();
}

std::optional<bool> SqlBackend::TableExists(std::string_view table) {
  const std::string statement =
      ExistsStatement(QuoteSqlLiteral(table, Dialect(), CurrentSqlTextFlags()));
  // nullopt means that the question could not be answered, which differs from false, a query that
  // ran but gave no row.
  if (statement.empty() || !Execute(statement, true)) return std::nullopt;
  std::vector<ResultCell> row;
  return FetchRow(row);
}

}  // namespace tarvo
