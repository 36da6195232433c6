#include "web/database_commands.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/database.h"
#include "database/layout.h"
#include "database/schema.h"
#include "database/sql_condition.h"
#include "devices/device_dir.h"
#include "platform/error.h"
#include "platform/files.h"
#include "query/finder.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/statistics.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "store/db_common.h"
#include "uidmods/batch.h"
#include "web/escape.h"
#include "web/format.h"

namespace tarvo::web {
namespace {

// Value slots of a query row: the selected columns, repeated to fill them all.
constexpr std::size_t kSlots = 48;
constexpr long kSlotSize = 256;

// Fields of the listing commands: at most six, a further '|' stays in the last.
constexpr std::size_t kListingFields = 6;

// Says why a client's SQL text was refused.
void SayRefused(std::string_view command, std::string_view what, const SqlReading& reading) {
  ConsoleSink.Printf("*** %.*s %.*s refused: %s\n", static_cast<int>(command.size()),
                     command.data(), static_cast<int>(what.size()), what.data(),
                     reading.error.c_str());
}

bool IsEmptyField(const std::optional<std::string>& field) { return !field || field->empty(); }

// The listing target: an answer file for an empty target, one that starts with the web header
// for "cgi", else the file that the target names (and then nothing is answered). A listing whose
// format holds markup is a web page (its values escaped by MarkupValues); any other listing is
// a plain list of the values' exact bytes, which a browser must show as text, never as a page.
void WriteListing(CommandCall& call, const std::optional<std::string>& target,
                  std::string_view format, std::string_view text) {
  const std::string name = target.value_or("");
  const bool answer = name.empty() || name == "cgi";
  const std::string file = answer ? NewTempFile(".txt") : NativePath(name);
  std::string out;
  if (name == "cgi")
    out = MarkupValues(format) ? "Content-type: text/html\n\n" : "Content-type: text/plain\n\n";
  out += text;
  if (!platform::ReplaceFile(file, out, platform::FileSync::kUnsynced)) {
    ConsoleSink.Printf("*** cannot write %s: %s\n", file.c_str(),
                       platform::LastErrorText().c_str());
    return;
  }
  if (answer) call.answer_file = file;
}

// The rows of the query that `db` runs, `columns` text values each (at most kSlots bound).
std::vector<std::vector<std::string>> FetchRows(Database& db, std::size_t columns) {
  const std::size_t bound = std::min(columns, kSlots);
  std::vector<std::array<char, kSlotSize>> buffers(bound);
  for (std::size_t c = 0; c < bound; ++c)
    db.BindField(static_cast<int>(c + 1), kBindText, buffers[c].data(), kSlotSize, nullptr);
  std::vector<std::vector<std::string>> rows;
  while (true) {
    for (auto& buffer : buffers) buffer.fill(0);
    if (!db.NextRecord()) break;
    auto& row = rows.emplace_back();
    for (const auto& buffer : buffers) row.emplace_back(buffer.data());
  }
  return rows;
}

// The SQL texts of a query command, read, or nothing (said why).
struct QueryTexts {
  std::string tables, columns, where;
  std::size_t count = 0;  // selected columns
};

std::optional<QueryTexts> ReadQueryTexts(std::string_view command, const std::string& tables,
                                         const std::optional<std::string>& columns,
                                         const std::optional<std::string>& where,
                                         const Database& db) {
  const SqlReading t = ReadSqlTables(tables);
  const SqlReading c = ReadSqlColumns(columns.value_or(""));
  const SqlReading w = ReadSqlCondition(where.value_or(""), db.Dialect(), CurrentSqlTextFlags());
  for (const auto& [reading, what] :
       {std::pair{&t, "table list"}, std::pair{&c, "column list"}, std::pair{&w, "condition"}}) {
    if (*reading) continue;
    SayRefused(command, what, *reading);
    return std::nullopt;
  }
  QueryTexts texts{t.text, c.text, w.text};
  texts.count = 1 + static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), ','));
  return texts;
}

// query: table|columns|where|fmt|file and query2: table|columns|where|fmt|max|file
void RunQuery(CommandCall& call, bool sampled) {
  const std::string_view command = sampled ? "query2:" : "query:";
  const auto fields = CutFields(call.arguments, '|', kListingFields);
  const auto target = FieldAt(fields, sampled ? 5 : 4);
  call.answer_text = "1";
  ++Statistics().QueryFromGui;
  Database db;
  if (!OpenImageDatabase(db)) return;
  const auto texts = ReadQueryTexts(command, fields[0], FieldAt(fields, 1), FieldAt(fields, 2), db);
  if (!texts) return;

  std::string format;
  if (const auto given = FieldAt(fields, 3); !IsEmptyField(given)) {
    format = *given;
  } else {
    for (std::size_t i = 0; i < texts->count; ++i) format += "%s ";
  }
  const bool starred = !format.empty() && format.back() == '*';
  if (starred)
    format.pop_back();
  else
    format += '\n';
  const FormatFilter filter = MarkupValues(format);

  std::vector<std::vector<std::string>> rows;
  if (db.Query(texts->tables, texts->columns, texts->where)) rows = FetchRows(db, texts->count);
  db.Close();

  // query2: prints at most max rows, spread evenly over the result, the first always among them.
  std::size_t step = 1;
  if (sampled) {
    const int max = LeadingNumber(FieldAt(fields, 4).value_or(""));
    if (max > 0 && static_cast<std::size_t>(max) < rows.size())
      step = (rows.size() + static_cast<std::size_t>(max) - 1) / static_cast<std::size_t>(max);
  }
  std::string out;
  bool printed = false;
  for (std::size_t r = 0; r < rows.size(); r += step) {
    std::vector<FormatValue> slots;
    for (std::size_t s = 0; s < kSlots; ++s) slots.emplace_back(rows[r][s % rows[r].size()]);
    if (starred && printed) out += '*';
    out += FormatValues(format, slots, filter);
    printed = true;
  }
  WriteListing(call, target, format, out);
  if (printed) call.answer_text = "0";
}

// The finders: server|search|fmt|file
void RunFinder(CommandCall& call, std::string_view level, std::string_view default_format) {
  const auto fields = CutFields(call.arguments, '|', kListingFields);
  const auto given = FieldAt(fields, 2);
  const std::string format = (IsEmptyField(given) ? std::string(default_format) : *given) + "\n";
  const auto target = FieldAt(fields, 3);
  std::string out;
  (void)RunFinderQuery(fields[0], FieldAt(fields, 1).value_or(""), format, out, level,
                       MarkupValues(format));
  WriteListing(call, target, format, out);
}

// The format of a lister: "%s*" by default, a line end added unless it starts with '$' or
// ends with '*'.
std::string ListerFormat(const std::optional<std::string>& given) {
  std::string format = IsEmptyField(given) ? std::string("%s*") : *given;
  if (format.front() != '$' && format.back() != '*') format += '\n';
  return format;
}

// ---- dBase copies ----

const std::string_view kCopyDefinitions =
    ", AccessTime int, qTimeStamp int, qFlags int, qSpare varchar(64)";
const std::string_view kCopyColumns = ", AccessTime, qTimeStamp, qFlags, qSpare";
const std::string_view kImageDefinitions = ", ObjectFile varchar(255), DeviceName varchar(32)";
const std::string_view kImageColumns = ", ObjectFile, DeviceName";

// Copies the rows of `table` that `where` selects, in `order`, into a new table `copy` of
// `into`, with the layout's columns and the fixed ones. With `max` non-zero copying stops
// after max + 2 rows.
void CopyTable(Database& from, Database& into, const std::string& copy, const std::string& table,
               const DBENTRY* layout, std::string_view where, std::string_view order = {},
               int max = 0) {
  const bool image = layout == ImageLayout;
  std::string definitions, columns;
  MakeColumnDefinitions(layout, definitions, 1);
  MakeColumnList(layout, columns);
  definitions += kCopyDefinitions;
  columns += kCopyColumns;
  if (image) {
    definitions += kImageDefinitions;
    columns += kImageColumns;
  }
  if (!into.CreateTable(copy, definitions)) return;
  if (!from.Query(table, columns, where, order)) return;
  const std::size_t count =
      1 + static_cast<std::size_t>(std::count(columns.begin(), columns.end(), ','));
  std::vector<std::array<char, kSlotSize>> buffers(count);
  for (std::size_t c = 0; c < count; ++c)
    from.BindField(static_cast<int>(c + 1), kBindText, buffers[c].data(), kSlotSize, nullptr);
  const SqlTextFlags flags = CurrentSqlTextFlags();
  int copied = 0;
  while (true) {
    for (auto& buffer : buffers) buffer.fill(0);
    if (!from.NextRecord()) break;
    std::string values;
    for (const auto& buffer : buffers) {
      if (!values.empty()) values += ", ";
      values += QuoteSqlLiteral(buffer.data(), into.Dialect(), flags);
    }
    into.AddRecord(copy, columns, values);
    if (max != 0 && copied++ > max) break;
  }
}

// Opens a dBase folder without indexing and packing.
bool OpenCopyFolder(Database& into, const std::string& folder) {
  return into.Open(folder, "", "", "") != 0;
}

// Replaces the first `from` in `text` by `to` (of the same length).
void ReplaceFirst(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
}

// The layout of a configured table name.
const DBENTRY* LayoutOf(const std::string& table) {
  if (table == WorkListTable()) return WorkListLayout;
  if (table == ImageTable()) return ImageLayout;
  if (table == SeriesTable()) return SeriesLayout;
  if (table == StudyTable()) return StudyLayout;
  if (table == PatientTable()) return PatientLayout;
  return nullptr;
}

void OpenAndClose(int mode) {
  tarvo::RunMode = mode;
  Database db;
  if (OpenImageDatabase(db)) db.Close();
}

}  // namespace

void QueryCommand(CommandCall& call) { RunQuery(call, false); }
void Query2Command(CommandCall& call) { RunQuery(call, true); }

void PatientFinderCommand(CommandCall& call) { RunFinder(call, "PATIENT", "%s %s"); }
void StudyFinderCommand(CommandCall& call) { RunFinder(call, "STUDY", "%s %s %s %s %s"); }
void SeriesFinderCommand(CommandCall& call) { RunFinder(call, "SERIES", "%s %s %s %s %s %s %s"); }
void ImageFinderCommand(CommandCall& call) { RunFinder(call, "IMAGE", "%s %s %s %s %s %s %s"); }

// serieslister: server|patid|studyuid|fmt|file
void SeriesListerCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, '|', kListingFields);
  const std::string format = ListerFormat(FieldAt(fields, 3));
  const auto target = FieldAt(fields, 4);
  std::string out;
  (void)RunSeriesLister(fields[0], FieldAt(fields, 1).value_or(""), FieldAt(fields, 2).value_or(""),
                        format, out, MarkupValues(format));
  WriteListing(call, target, format, out);
}

// imagelister: server|patid|seriesuid|fmt|file
void ImageListerCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, '|', kListingFields);
  const std::string format = ListerFormat(FieldAt(fields, 3));
  const auto target = FieldAt(fields, 4);
  std::string out;
  (void)ListImagesToFile(fields[0], FieldAt(fields, 1).value_or(""), "",
                         FieldAt(fields, 2).value_or(""), "", format, out, MarkupValues(format));
  WriteListing(call, target, format, out);
}

// extract: where
void ExtractCommand(CommandCall& call) {
  call.answer_text = "1";
  ++Statistics().ExtractFromGui;
  Database db;
  if (!OpenImageDatabase(db)) return;
  const SqlReading reading = ReadSqlCondition(call.arguments, db.Dialect(), CurrentSqlTextFlags());
  if (!reading) return SayRefused("extract:", "condition", reading);
  std::string where = reading.text;
  const std::array tables = {PatientTable(), StudyTable(), SeriesTable(), ImageTable()};
  if (db.ExtractsRecords() && !where.empty()) {
    for (const std::string& table : tables)
      (void)db.ExtractRecords(table, where, db.DataSource() + "X" + table + ".DBF");
    call.answer_text = "0";
    return;
  }
  const std::string folder = DeviceFolder("MAG0") + "dbase/";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  Database into(kDatabaseDBaseNoIndex);
  if (OpenCopyFolder(into, folder)) {
    CopyTable(db, into, "XA" + tables[0], tables[0], PatientLayout, "");
    if (!where.empty()) {
      const std::array layouts = {PatientLayout, StudyLayout, SeriesLayout, ImageLayout};
      for (std::size_t i = 0; i < tables.size(); ++i) {
        // The series and image tables name their patient column so; the condition keeps the
        // change for the tables after.
        if (layouts[i] == SeriesLayout) ReplaceFirst(where, "PatientID", "SeriesPat");
        if (layouts[i] == ImageLayout) {
          ReplaceFirst(where, "SeriesPat", "ImagePat ");
          ReplaceFirst(where, "PatientID", "ImagePat ");
        }
        CopyTable(db, into, "X" + tables[i], tables[i], layouts[i], where);
      }
    }
  }
  call.answer_text = "0";
}

// todbf: folder|table|where|sort|max
void ToDbfCommand(CommandCall& call) {
  call.answer_text = "1";
  if (call.arguments.find('|') == std::string::npos) return;
  ++Statistics().ExtractFromGui;
  const auto fields = CutFields(call.arguments, '|', 5);
  Database db;
  if (!OpenImageDatabase(db)) return;
  const SqlReading table = ReadSqlTables(FieldAt(fields, 1).value_or(""));
  if (!table) return SayRefused("todbf:", "table", table);
  const DBENTRY* layout = LayoutOf(table.text);
  if (!layout) return SayRefused("todbf:", "table", {{}, "one table is copied at a time"});
  const SqlReading where =
      ReadSqlCondition(FieldAt(fields, 2).value_or(""), db.Dialect(), CurrentSqlTextFlags());
  if (!where) return SayRefused("todbf:", "condition", where);
  const SqlReading sort = ReadSqlSort(FieldAt(fields, 3).value_or(""));
  if (!sort) return SayRefused("todbf:", "sort order", sort);
  Database into(kDatabaseDBaseNoIndex);
  const std::string folder = NativePath(fields[0]);
  if (!platform::IsFolder(folder) || !OpenCopyFolder(into, folder)) {
    ConsoleSink.Printf("*** todbf: cannot write into folder %s\n", folder.c_str());
    return;
  }
  CopyTable(db, into, table.text, table.text, layout, where.text, sort.text,
            LeadingNumber(FieldAt(fields, 4).value_or("")));
  call.answer_text = "0";
}

// addrecord: table|columns|values
void AddRecordCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, '|', 3);
  Database db;
  if (!OpenImageDatabase(db)) return;
  const SqlReading table = ReadSqlTables(fields[0]);
  if (!table) return SayRefused("addrecord:", "table", table);
  const SqlReading columns = ReadSqlColumns(FieldAt(fields, 1).value_or(""));
  if (!columns) return SayRefused("addrecord:", "column list", columns);
  const SqlReading values =
      ReadSqlValues(FieldAt(fields, 2).value_or(""), db.Dialect(), CurrentSqlTextFlags());
  if (!values) return SayRefused("addrecord:", "value list", values);
  (void)db.AddRecord(table.text, columns.text, values.text);
}

// deleterecord: table,where (without a comma every row goes)
void DeleteRecordCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  Database db;
  if (!OpenImageDatabase(db)) return;
  const SqlReading table = ReadSqlTables(fields[0]);
  if (!table) return SayRefused("deleterecord:", "table", table);
  const SqlReading where =
      ReadSqlCondition(FieldAt(fields, 1).value_or(""), db.Dialect(), CurrentSqlTextFlags());
  if (!where) return SayRefused("deleterecord:", "condition", where);
  (void)db.DeleteRecord(table.text, where.text);
}

void PackDbfCommand(CommandCall&) { OpenAndClose(3); }
void IndexDbfCommand(CommandCall&) { OpenAndClose(4); }

// initializetables: [kind]
void InitializeTablesCommand(CommandCall& call) {
  (void)InitializeTables(LeadingNumber(call.arguments));
}

// clonedb: AE
void CloneDbCommand(CommandCall& call) { CloneDBForPatient(call.arguments); }

}  // namespace tarvo::web
