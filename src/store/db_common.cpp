/*
 * Words the parts of a query that the store's database code has in common, from the current
 * settings and the column layouts. Settings are read anew on each call, and the only state kept
 * here is the mutex of RowWorkLock.
 */
#include "store/db_common.h"

#include "dicomlib/data/vr.h"
#include "runtime/settings.h"

namespace tarvo {

int OpenImageDatabase(Database& db) {
  const auto s = CurrentSettings();
  return db.Open(s->SQLServer, s->Username, s->Password, s->SQLHost);
}

std::string ImageTable() { return CurrentSettings()->ImageTableName; }
std::string SeriesTable() { return CurrentSettings()->SeriesTableName; }
std::string StudyTable() { return CurrentSettings()->StudyTableName; }
std::string PatientTable() { return CurrentSettings()->PatientTableName; }
std::string WorkListTable() { return CurrentSettings()->WorkListTableName; }

bool IsEntry(const DBENTRY& entry, Tag t) {
  return entry.Group == t.group && entry.Element == t.element;
}

bool LayoutHas(const DBENTRY* layout, Tag t) {
  // The entry whose Element is 0 ends a layout; a null layout has no columns.
  for (int i = 0; layout && layout[i].Element != 0; ++i)
    if (IsEntry(layout[i], t)) return true;
  return false;
}

bool HasPatientColumn(const DBENTRY* layout) { return LayoutHas(layout, tag::PatientID); }

std::string Literal(std::string_view text, const Database& db) {
  return QuoteSqlLiteral(text, db.Dialect(), CurrentSqlTextFlags());
}

std::string ValueText(const VR* vr, std::size_t max) {
  if (!vr || vr->empty()) return {};
  std::string_view t = vr->text();
  t = t.substr(0, t.find('\0'));
  return std::string(t.substr(0, max));
}

std::mutex& RowWorkLock() {
  // A std::mutex is not recursive: a thread holding it must not call code that takes it again.
  static std::mutex lock;
  return lock;
}

}  // namespace tarvo
