#include "query/match.h"

#include <algorithm>
#include <vector>

#include "database/sql_text.h"
#include "database/sql_value.h"
#include "dicomlib/data/dictionary.h"
#include "query/query_log.h"

namespace tarvo {

namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The upper end of a range made inclusive of the whole unit it names, for a comparison as text:
// a time 0830 reaches to 08:30:59.999999 (083099.999999), a fraction 083000.5 to 083000.599999,
// a date-time likewise, a partial date to its last day. A full date, an end with a wildcard and
// anything that is not written in digits stay as they are.
std::string InclusiveUpperEnd(std::string_view high, uint16_t vr) {
  const size_t digits = vr == vrtype::TM ? 6 : vr == vrtype::DT ? 14 : vr == vrtype::DA ? 8 : 0;
  const size_t point = high.find('.');
  const std::string_view whole = high.substr(0, point);
  const std::string_view decimals =
      point == std::string_view::npos ? std::string_view() : high.substr(point + 1);
  if (digits == 0 || !AllDigits(whole) || (!decimals.empty() && !AllDigits(decimals)) ||
      (vr == vrtype::DA && point != std::string_view::npos))
    return std::string(high);
  std::string out(high);
  if (point == std::string_view::npos && whole.size() < digits)
    out.append(digits - whole.size(), '9');
  if (vr == vrtype::DA) return out;
  if (point == std::string_view::npos) out += '.';
  if (decimals.size() < 6) out.append(6 - decimals.size(), '9');
  return out;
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
                           uint16_t vr, SqlDialect dialect, const SqlTextFlags& flags) {
  const std::string_view low = value.substr(0, dash);
  const std::string extended = InclusiveUpperEnd(value.substr(dash + 1), vr);
  const std::string_view high = extended;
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

// A field whose values are stored joined by backslashes, against the key's values (also
// joined by backslashes): the whole field equals one of them, or one of its stored values does.
std::string MultiValueCondition(const std::string& column, std::string_view value,
                                SqlDialect dialect, const SqlTextFlags& flags) {
  // With DoubleBackSlashToDB the stored separator is two backslashes, except
  // where the back end itself reads a backslash as an escape.
  const std::string sep = flags.double_backslash && dialect != SqlDialect::kMySql ? "\\\\" : "\\";
  std::string out = "(";
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find('\\', start);
    if (end == std::string_view::npos) end = value.size();
    const std::string v(value.substr(start, end - start));
    start = end + 1;
    if (v.empty() && out.size() > 1) continue;
    if (out.size() > 1) out += " or ";
    const std::string first = v + sep;
    const std::string last = std::string(sep).append(v);
    const std::string inner = std::string(last).append(sep);
    out.append(MakeCondition(column, QuoteSqlLiteral(v, dialect, flags)))
        .append(" or ")
        .append(MatchCondition(column, first + "*", dialect, flags))
        .append(" or ")
        .append(MatchCondition(column, "*" + inner + "*", dialect, flags))
        .append(" or ")
        .append(MatchCondition(column, "*" + last, dialect, flags));
  }
  return out + ")";
}

// A key of only '*' and blanks matches every record, those whose column is empty or NULL
// included, just as an empty key does; a LIKE '%' would leave out the NULL ones.
bool IsUniversalKey(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) { return c == '*' || c == ' '; });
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
  if (value.empty() || (!exact && IsUniversalKey(value))) return {};
  const SqlDialect dialect = db.Dialect();
  const SqlTextFlags flags = CurrentSqlTextFlags();
  const std::string column = ColumnReference(table, row);
  const bool dbase = dialect == SqlDialect::kDBase;
  if (exact) return column + " = " + QuoteSqlLiteral(value, dialect, flags);

  switch (row.DICOMType) {
    case DT_DATE:  // also DT_TIME
      if (const size_t dash = value.find('-'); dash != std::string_view::npos)
        return RangeCondition(column, value, dash,
                              GlobalDictionary.GetTypeCode(row.Group, row.Element), dialect, flags);
      break;
    case DT_UI:
      if (value.find('\\') != std::string_view::npos)
        return UidListCondition(column, value, dialect, flags);
      break;
    case DT_MSTR:
      if (!dbase && !HasDicomWildcard(value))
        return MultiValueCondition(column, value, dialect, flags);
      if (dbase && !HasDicomWildcard(value))
        query_log::Console(
            "warning: query for this multi-valued item (%s) will not test individual values\n",
            row.Column.c_str());
      break;
    case DT_ISTR: {
      std::string upper(value);
      for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      return MatchCondition("UPPER(" + column + ")", upper, dialect, flags);
    }
    default:
      break;
  }
  return MatchCondition(column, value, dialect, flags);
}

}  // namespace tarvo
