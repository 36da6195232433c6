#include "query/match.h"

#include <vector>

#include "database/sql_text.h"
#include "database/sql_value.h"
#include "query/query_log.h"

namespace {

bool HasWildcard(std::string_view text) {
  return text == "**" || text.find_first_of("*?") != std::string_view::npos;
}

// A range bound: the DICOM wildcards become their SQL characters, but the
// bound is compared with >= or <=, so it stays a plain literal.
std::string Bound(std::string_view piece, SqlDialect dialect, const SqlTextFlags& flags) {
  std::string text(piece);
  for (char& c : text) {
    if (c == '*') c = '%';
    if (c == '?') c = '_';
  }
  return QuoteSqlLiteral(text, dialect, flags);
}

std::string RangeCondition(const std::string& column, std::string_view value, size_t dash,
                           SqlDialect dialect, const SqlTextFlags& flags) {
  const std::string_view low = value.substr(0, dash);
  const std::string_view high = value.substr(dash + 1);
  if (low.empty() && high.empty()) return column + " >= ''";
  if (high.empty()) return column + " >= " + Bound(low, dialect, flags);
  if (low.empty()) return column + " <= " + Bound(high, dialect, flags);
  return column + " >= " + Bound(low, dialect, flags) + " and " + column +
         " <= " + Bound(high, dialect, flags);
}

std::string UidListCondition(const std::string& column, std::string_view value, SqlDialect dialect,
                             const SqlTextFlags& flags) {
  std::string out = column + " in (";
  bool first = true;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('\\', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view uid = value.substr(start, end - start);
    if (!uid.empty()) {
      if (!first) out += ',';
      out += QuoteSqlLiteral(uid, dialect, flags);
      first = false;
    }
    start = end + 1;
  }
  if (first) out += "''";
  out += ')';
  return out;
}

// One value of a field whose values are stored joined by backslashes.
std::string MultiValueCondition(const std::string& column, std::string_view value,
                                SqlDialect dialect, const SqlTextFlags& flags) {
  // With DoubleBackSlashToDB the stored separator is two backslashes, except
  // where the back end itself reads a backslash as an escape.
  const std::string sep = flags.double_backslash && dialect != SqlDialect::kMySql ? "\\\\" : "\\";
  const std::string v(value);
  return "(" + MakeCondition(column, QuoteSqlLiteral(v, dialect, flags)) + " or " +
         MakeCondition(column, QuoteSqlCondition(v + sep + "*", dialect, flags)) + " or " +
         MakeCondition(column, QuoteSqlCondition("*" + sep + v + sep + "*", dialect, flags)) +
         " or " + MakeCondition(column, QuoteSqlCondition("*" + sep + v, dialect, flags)) + ")";
}

}  // namespace

std::string VRValueText(const VR* vr) { return TypedText(vr); }

std::string ColumnReference(std::string_view table, const DBENTRY& row) {
  std::string out(table);
  out += '.';
  out += row.Column;
  return out;
}

bool IsBareColumnName(std::string_view name) {
  if (name.empty() || name.size() > 64 || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

std::string MakeQueryCondition(const Database& db, const DBENTRY& row, std::string_view table,
                               std::string_view value, bool exact) {
  if (value.empty()) return {};
  const SqlDialect dialect = db.Dialect();
  const SqlTextFlags flags = CurrentSqlTextFlags();
  const std::string column = ColumnReference(table, row);
  const bool dbase = dialect == SqlDialect::kDBase;
  if (exact) return column + " = " + QuoteSqlLiteral(value, dialect, flags);

  switch (row.DICOMType) {
    case DT_DATE:  // also DT_TIME
      if (const size_t dash = value.find('-'); dash != std::string_view::npos)
        return RangeCondition(column, value, dash, dialect, flags);
      break;
    case DT_UI:
      if (value.find('\\') != std::string_view::npos)
        return UidListCondition(column, value, dialect, flags);
      break;
    case DT_MSTR:
      if (!dbase && !HasWildcard(value)) return MultiValueCondition(column, value, dialect, flags);
      if (dbase && !HasWildcard(value))
        query_log::Console(
            "warning: query for this multi-valued item (%s) will not test individual values\n",
            row.Column.c_str());
      break;
    case DT_ISTR: {
      std::string upper(value);
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      return MakeCondition("UPPER(" + column + ")", QuoteSqlCondition(upper, dialect, flags));
    }
    default:
      break;
  }
  return MakeCondition(column, QuoteSqlCondition(value, dialect, flags));
}
