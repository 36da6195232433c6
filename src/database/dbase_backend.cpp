// The dBase back end: a folder of dBase III table files handled by the
// built-in engine. The record and query operations read the SQL texts that
// the callers write for the other back ends and apply them to the files.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>

#include "database/backend.h"
#include "database/dbase/dbase_file.h"
#include "database/dbase/dbase_match.h"
#include "database/dbase/dbase_sql.h"
#include "database/dbase/dbase_where.h"
#include "database/environment.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "runtime/run_mode.h"
#include "runtime/statistics.h"
#include "runtime/text.h"

namespace tarvo {

namespace {

// Open skips every file past this limit with a console line, and CreateTable refuses a new table
// once the list is full. Creating a table that is already open still works at the limit, because
// it takes over its old slot.
constexpr size_t kMaxTables = 20;
constexpr size_t kIndexThreadStack = 1044480;

// Settings in force for the dBase engine, written by every dBase open.
std::atomic<bool> dbase_double_backslash{false};
// The comparison is a strict greater-than, so with 1000 a query of exactly 1000 ms is not
// reported. Open replaces the value from the LongQueryDBF setting.
std::atomic<long long> long_query_ms{1000};
// Zero means that no index is built; ReportLongQuery also reads it to choose its wording.
std::atomic<int> dbase_index_factor{10};

// The names that stand in for a patient-link field that a list lacks.
const std::vector<std::string_view>& LinkAlternatives(std::string_view field) {
  // The order inside each list is the order of preference: for a field imagepat, FindForField
  // tries patientid first and seriespat second. The lists are static because callers get a
  // reference, and kNone makes their loops run zero times for a field that is no patient link.
  static const std::vector<std::string_view> kImage{"patientid", "seriespat"};
  static const std::vector<std::string_view> kSeries{"patientid", "imagepat"};
  static const std::vector<std::string_view> kPatient{"seriespat", "imagepat"};
  static const std::vector<std::string_view> kNone;
  if (text::EqualsNoCase(field, "imagepat")) return kImage;
  if (text::EqualsNoCase(field, "seriespat")) return kSeries;
  if (text::EqualsNoCase(field, "patientid")) return kPatient;
  return kNone;
}

// A field name (at most ten characters) names a column whose name, cut to
// ten characters, equals it.
bool NamesColumn(std::string_view field, std::string_view column) {
  // Only the column is stripped and cut; the field is compared as it stands. SeriesInstanceUID is
  // cut to SeriesInst and so names a field SeriesInst. Columns that agree in their first ten
  // characters name the same field.
  return text::EqualsNoCase(field, BareColumnName(column).substr(0, 10));
}

// Index of the entry of `names` that field `field` fills, or -1.
template <typename Names, typename Get>
int FindForField(std::string_view field, const Names& names, Get get) {
  for (size_t i = 0; i < names.size(); ++i)
    if (NamesColumn(field, get(names[i]))) return static_cast<int>(i);
  for (const std::string_view alternative : LinkAlternatives(field))
    for (size_t i = 0; i < names.size(); ++i)
      if (NamesColumn(alternative, get(names[i]))) return static_cast<int>(i);
  return -1;
}

// Looking for a forward slash alone is enough for the table paths, since Open turns the
// backslashes of the folder into slashes before any path is built from it.
std::string FileNameOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The word for a match mode in the long-query report. An exact rule on the key field is called
// indexed, because only that combination gives NextMatch an index hash to search with.
std::string_view ModeWord(int mode, bool key) {
  switch (mode) {
    case kMatchExact:
      return key ? "indexed" : "exact";
    case kMatchSubstring:
      return "substring";
    case kMatchStarting:
      return "starting";
    case kMatchLower:
      return ">=";
    case kMatchUpper:
      return "<=";
    case kMatchRange:
      return "range";
    case kMatchList:
      return "multiple";
    default:
      return "unknown";
  }
}

// An object holds one current query at a time. Query prepares either the rule cursor
// (query_table_, rules_, position_) or a finished list of joined rows, and joined_ tells FetchRow
// and TextWidth which one is in force. Updates, deletes and extracts select their records through
// the same rule cursor, so each of them replaces a query that is still being fetched.
class DBaseBackend final : public DatabaseBackend {
 public:
  using DatabaseBackend::DatabaseBackend;
  ~DBaseBackend() override { Close(); }

  // Returns 1 when the folder is in use and 0 when a table file could not be opened. The settings
  // are read before the tables, since packing and indexing at the end depend on them; the last two
  // arguments are not used.
  int Open(std::string_view data_source, std::string_view, std::string_view) override {
    std::string folder(data_source);
    std::replace(folder.begin(), folder.end(), '\\', '/');
    if (folder.back() != '/') folder += '/';
    folder_ = folder;
    dbase_double_backslash = DbSettingInt("DoubleBackSlashToDB", "0") != 0;
    const int run_mode = tarvo::RunMode.load();
    int pack = DbSettingInt("PackDBF", "0");
    // The run mode overrides the PackDBF setting: modes 2, 4 and 5 never pack, mode 3 always does,
    // and other modes follow the setting.
    if (run_mode == 2 || run_mode == 4 || run_mode == 5) pack = 0;
    if (run_mode == 3) pack = 1;
    int factor = DbSettingInt("IndexDBF", "10");
    // From run mode 2 on the factor is at least 20, even if the setting is 0: 0 and 10 both become
    // 20, while 50 stays 50. The test for the database kind without index must come after this, as
    // it sets factor and pack back to 0 whatever the mode.
    if (run_mode >= 2 && factor <= 20) factor = 20;
    if (db_.Kind == kDatabaseDBaseNoIndex) factor = pack = 0;
    dbase_index_factor = factor;
    long_query_ms = DbSettingInt("LongQueryDBF", "1000");

    const std::vector<std::string> names = ListTableFiles();
    if (names.empty()) return 1;  // an empty folder is an empty database
    for (const std::string& name : names) {
      // The loop goes on instead of stopping, so that each surplus file is named on the console.
      if (tables_.size() == kMaxTables) {
        DbConsole("***Too many dBase tables in %s: %s not opened\n", folder_.c_str(), name.c_str());
        continue;
      }
      DBaseHandle table;
      const std::string path = folder_ + name;
      const int code = dbase_open(path, table);
      // One file that cannot be opened fails the whole open. The tables opened so far are dropped,
      // so that no query runs on part of the folder.
      if (code < 0) {
        DbConsole("*** Open dbase %s error code %d\n", path.c_str(), code);
        tables_.clear();
        return 0;
      }
      // Slot is the table's position in tables_. It has to be set before the handle is moved into
      // the list, and CreateTable keeps the same rule.
      table->Slot = static_cast<int>(tables_.size());
      tables_.push_back(std::move(table));
      // Every slot is taken now: said as it always was, without a line end.
      if (tables_.size() == kMaxTables) {
        std::fputs("ERROR DB HANDLES", stdout);
        std::fflush(stdout);
      }
    }
    if (run_mode != 0) PackAndIndex(pack != 0, factor, run_mode);
    tarvo::RunMode = 0;  // later opens of this run neither pack nor index
    return 1;
  }

  // query_table_ points into a handle owned by tables_, so it must be cleared along with them. The
  // destructor calls this too.
  void Close() override {
    tables_.clear();
    query_table_ = nullptr;
    joined_ = false;
    joined_rows_.clear();
  }

  SqlDialect Dialect() const override { return SqlDialect::kDBase; }
  // Free SQL text is not carried out here: the call returns 0 without reading it.
  int Exec(std::string_view) override { return 0; }

  // A query of one table whose condition the field rules express in full runs on the rules
  // (and the table's index); any other query, several tables or a condition of another
  // shape, runs as a joined query. ORDER BY is applied by neither.
  int Query(std::string_view tables, std::string_view columns, std::string_view where,
            std::string_view, bool distinct, bool parent_lookup) override {
    // Cleared first so that a joined result of the previous query cannot be fetched as the result
    // of this one.
    joined_ = false;
    // The rules deliver records, not a total, so a single count column goes to the joined query
    // even for one table.
    if (SplitSqlList(tables).size() > 1 || CountColumn(columns))
      return JoinedQuery(tables, columns, where, distinct);
    // The rules are set up before the choice is made, because only SetUp finds out whether they
    // cover the whole condition. If they do not, JoinedQuery drops this cursor and starts afresh
    // from the same texts. An empty condition selects every record and stays with the rules.
    if (!RuleQuery(tables, columns, where, parent_lookup)) return 0;
    if (!text::Trim(where).empty() && !condition_complete_)
      return JoinedQuery(tables, columns, where, distinct);
    return 1;
  }

  std::optional<long long> TextWidth(int column) override {
    // A joined query keeps one width per selected column. A column number outside the list gives
    // 0, and so does a negative one, because the cast makes it larger than any size.
    if (joined_) {
      const auto c = static_cast<size_t>(column);
      return c < joined_widths_.size() ? joined_widths_[c] : 0;
    }
    if (!query_table_) return 0;
    // The table maps field to column, so the search runs backwards: the first field that fills the
    // column gives the width. A column that no field fills has width 0.
    for (size_t f = 0; f < field_of_column_.size(); ++f)
      if (field_of_column_[f] == column) return query_table_->Fields[f].width;
    return 0;
  }

  bool FetchRow(std::vector<ResultCell>& row) override {
    if (joined_) {
      // Joined rows were completed when the query ran, so fetching only moves an index. The rows
      // stay in joined_rows_ until the next joined query or Close. An empty optional becomes a
      // cell that is not present.
      if (joined_next_ >= joined_rows_.size()) return false;
      const auto& cells = joined_rows_[joined_next_++];
      row.assign(cells.size(), ResultCell{{}, false, false});
      for (size_t c = 0; c < cells.size(); ++c)
        if (cells[c]) row[c] = ResultCell{*cells[c], false, true};
      return true;
    }
    const long long n = NextMatch();
    if (n < 0) return false;
    std::vector<std::string_view> texts;
    if (dbase_read_record(*query_table_, n, texts) < 0) return false;
    // The texts that dbase_read_record gives point into the table's handle, so they are copied to
    // cells_ first. The list gets its full size at once and does not grow while the row is filled
    // from it in the second loop. A column without a field keeps its cell marked as not present.
    cells_.assign(column_count_, std::string());
    row.assign(column_count_, ResultCell{{}, false, false});
    for (size_t f = 0; f < field_of_column_.size(); ++f) {
      const int c = field_of_column_[f];
      if (c < 0 || row[static_cast<size_t>(c)].present) continue;
      cells_[static_cast<size_t>(c)] = std::string(texts[f]);
    }
    for (size_t f = 0; f < field_of_column_.size(); ++f) {
      const int c = field_of_column_[f];
      if (c < 0 || row[static_cast<size_t>(c)].present) continue;
      row[static_cast<size_t>(c)] = ResultCell{cells_[static_cast<size_t>(c)], false, true};
    }
    return true;
  }

  // The engine reports each failure where it happens and keeps no last error, so this prints a
  // fixed zero and blanks.
  void PrintLastError() override { DbDebug("***Error: %d: %s: %s\n", 0, "", ""); }

  // Appends one record. Column names and values are paired by position, every value is read before
  // the file is touched, and the index entry is made only after the write succeeded.
  int AddRecord(std::string_view table_name, std::string_view columns,
                std::string_view values) override {
    if (ReadOnlyDuringIndexing("AddRecord")) return 0;
    DBaseFile* table = StatementTable(table_name);
    if (!table) return 0;
    const std::vector<std::string> names = SplitSqlList(columns);
    const std::vector<std::string> items = SplitSqlList(values);
    if (names.size() != items.size()) {
      DbConsole("***AddRecord: %zu columns but %zu values for %s\n", names.size(), items.size(),
                FileNameOf(table->FileName).c_str());
      return 0;
    }
    std::vector<std::optional<std::string>> texts(table->Fields.size());
    // The loop runs over the table's fields and not over the given columns. A column that names no
    // field is therefore dropped without a message, a field that gets no value stays nullopt, and
    // a missing link field can take its value from an alternative column such as patientid.
    for (size_t f = 0; f < texts.size(); ++f) {
      const int i = FindForField(table->Fields[f].name, names,
                                 [](const std::string& s) -> std::string_view { return s; });
      if (i < 0) continue;
      const auto value = ReadSqlValue(items[static_cast<size_t>(i)], dbase_double_backslash);
      if (!value) {
        DbConsole("***AddRecord: cannot read the value of %s\n",
                  names[static_cast<size_t>(i)].c_str());
        return 0;
      }
      // Longer values are cut to 511 characters, here and in UpdateRecords.
      texts[f] = value->substr(0, 511);
    }
    // Records are numbered from 0, so the current count is the number of the next new record. With
    // 5 records the new one is number 5; after the write the count is 6, and count minus 1 gives
    // the same number to the index.
    const long long n = table->RecordCount();
    if (dbase_write_record(*table, n, texts, false) < 0) return 0;
    dbase_index_record(*table, table->RecordCount() - 1, DBaseKeyField(*table));
    return 1;
  }

  int UpdateRecords(std::string_view table_name, std::string_view updates,
                    std::string_view where) override {
    if (ReadOnlyDuringIndexing("UpdateRecords")) return 0;
    // The new values are parsed before the condition is set up, so an unreadable update list ends
    // the call before any record is searched.
    const auto assignments = ParseUpdateList(updates, dbase_double_backslash);
    if (!assignments) {
      DbConsole("***UpdateRecords: cannot read the updates %.1000s\n",
                std::string(updates).c_str());
      return 0;
    }
    // No result columns are needed here. The last argument allows the parent lookup, so a
    // condition on a study or series can use the patient index for writes as well.
    if (!RuleQuery(table_name, "", where, true)) return 0;
    if (!ConditionUnderstood("UpdateRecords", where)) return 0;
    DBaseFile& table = *query_table_;
    // One entry per field; the fields that the update does not name stay nullopt and only the
    // assigned ones carry a text.
    std::vector<std::optional<std::string>> texts(table.Fields.size());
    const int key = DBaseKeyField(table);
    bool key_changed = false;
    for (size_t f = 0; f < texts.size(); ++f) {
      const int i =
          FindForField(table.Fields[f].name, *assignments,
                       [](const SqlAssignment& a) -> std::string_view { return a.column; });
      if (i < 0) continue;
      texts[f] = (*assignments)[static_cast<size_t>(i)].value.substr(0, 511);
      if (static_cast<int>(f) == key) key_changed = true;
    }
    int result = 1;
    // NextMatch steps past each record it returns, so a record is visited at most once even if its
    // new values still meet the condition. A failed write ends the loop with result 0, and the
    // records written before it keep their new values.
    for (long long n = NextMatch(); n >= 0; n = NextMatch()) {
      if (dbase_write_record(table, n, texts, false) < 0) {
        result = 0;
        break;
      }
      dbase_index_record(table, n, key);
    }
    // Remembered start positions are stored by key text. Once the key field of some record has
    // changed, a stored position may no longer be the first match, so those of this table are
    // dropped, also when the loop ended early.
    if (key_changed) DBaseLookupDropTable(table.FileName);
    return result;
  }

  // Marks at most one record, the first that matches. No match counts as success. Unlike
  // UpdateRecords and ExtractRecords it accepts an empty condition, which then selects the first
  // record found.
  int DeleteRecord(std::string_view table_name, std::string_view where) override {
    if (ReadOnlyDuringIndexing("DeleteRecord")) return 0;
    if (!RuleQuery(table_name, "", where, true)) return 0;
    if (!text::Trim(where).empty() && !ConditionUnderstood("DeleteRecord", where)) return 0;
    const long long n = NextMatch();
    if (n < 0) return 1;
    // All entries are nullopt, so no field receives a new text; the true passed as last argument,
    // which the other writes pass as false, is what makes this a deletion.
    const std::vector<std::optional<std::string>> keep(query_table_->Fields.size());
    return dbase_write_record(*query_table_, n, keep, true) < 0 ? 0 : 1;
  }

  // This call and the next two report success without doing anything. The file of a table to be
  // deleted stays in the folder, and a later CreateTable of the same name takes over its path and
  // slot.
  int DeleteTable(std::string_view) override { return 1; }
  int CreateIndex(std::string_view, std::string_view, std::string_view, bool) override { return 1; }
  int CreateDatabase(std::string_view, std::string_view, std::string_view) override { return 1; }

  // Creates the file and opens it as a table, in place of one with the same path. All column
  // definitions are checked before any handle or file is touched, so a bad definition leaves an
  // existing table as it was.
  int CreateTable(std::string_view table_name, std::string_view definitions) override {
    const std::vector<std::string> items = SplitSqlList(definitions);
    if (items.size() > static_cast<size_t>(kDBaseMaxFields)) {
      DbConsole("***CreateTable: %s has more than 99 columns\n", std::string(table_name).c_str());
      return 0;
    }
    std::vector<std::string> specs;
    for (const std::string& item : items) {
      const auto spec = FieldSpec(item.substr(0, 255));
      if (!spec) {
        DbConsole("***CreateTable: cannot store column %s in a dBase table\n", item.c_str());
        return 0;
      }
      specs.push_back(*spec);
    }
    const std::string path = TablePath(table_name);
    // The list size stands for a new slot at the end; a table already open under the same path, in
    // any letter case, gives its own slot instead.
    size_t slot = tables_.size();
    for (size_t i = 0; i < tables_.size(); ++i)
      if (tables_[i] && text::EqualsNoCase(tables_[i]->FileName, path)) slot = i;
    if (slot == tables_.size() && slot >= kMaxTables) return 0;
    // The handle is about to be released. A current query on this table would otherwise keep a
    // pointer to a table that no longer exists.
    if (query_table_ && slot < tables_.size() && query_table_ == tables_[slot].get())
      query_table_ = nullptr;
    // The old handle goes before the new file is created at the same path. If that creation fails
    // the slot stays empty, which is why the searches through tables_ test each handle for null.
    if (slot < tables_.size()) tables_[slot].reset();
    DBaseHandle table;
    if (dbase_create(path, specs, table) < 0) return 0;
    // The index and the remembered positions hold record numbers of the former file and would
    // mislead queries on the new one.
    DBaseIndexDrop(path);
    DBaseLookupDropTable(path);
    table->Slot = static_cast<int>(slot);
    if (slot == tables_.size())
      tables_.push_back(std::move(table));
    else
      tables_[slot] = std::move(table);
    return 1;
  }

  // Copies the selected records to a new table file with the same fields. An empty condition is
  // refused with 0, so this cannot be used to copy a whole table.
  int ExtractRecords(std::string_view table_name, std::string_view where,
                     std::string_view file_name) override {
    if (text::Trim(where).empty()) return 0;
    if (!RuleQuery(table_name, "", where, true)) return 0;
    if (!ConditionUnderstood("ExtractRecords", where)) return 0;
    std::string path(file_name);
    std::replace(path.begin(), path.end(), '\\', '/');
    // The copy is not added to tables_; its handle lives only as long as this call, so the new
    // file cannot be queried through this object.
    DBaseHandle copy = dbase_create_like(path, *query_table_);
    if (!copy) return 0;
    std::vector<std::string_view> texts;
    for (long long n = NextMatch(); n >= 0; n = NextMatch()) {
      if (dbase_read_record(*query_table_, n, texts) < 0) break;
      // Every field is given a value, also the blank ones, so that each record of the copy is
      // written in full.
      std::vector<std::optional<std::string>> values(texts.begin(), texts.end());
      if (dbase_write_record(*copy, copy->RecordCount(), values, false) < 0) return 0;
    }
    return 1;
  }

  // Answers from the open handles, not from the folder: a file that Open skipped counts as
  // missing.
  std::optional<bool> TableExists(std::string_view table) override {
    return FindTable(table) != nullptr;
  }

  std::vector<DBaseTableInfo> Tables() const override {
    std::vector<DBaseTableInfo> out;
    for (const auto& table : tables_)
      if (table) out.push_back({FileNameOf(table->FileName), table->RecordCount()});
    return out;
  }

 private:
  // A name needs at least five characters, one before the extension, and files whose name begins
  // with x are passed over. Sorting makes the slots, and the choice of tables when there are too
  // many, independent of the order in which the system lists the folder. A folder that cannot be
  // listed gives an empty list, which Open takes for an empty database.
  std::vector<std::string> ListTableFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
      const std::string name = entry.path().filename().string();
      if (!entry.is_regular_file(error) || name.size() < 5) continue;
      if (!text::EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".dbf")) continue;
      if (name[0] == 'x' || name[0] == 'X') continue;
      names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The table file of `table_name`: an existing file of any letter case, else
  // a new ".DBF".
  std::string TablePath(std::string_view table_name) const {
    // The spelling found on disk is returned. On a file system that distinguishes letter case, a
    // new table would otherwise stand beside the old one under a second name.
    const std::string wanted = std::string(table_name) + ".dbf";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
      const std::string name = entry.path().filename().string();
      if (text::EqualsNoCase(name, wanted)) return folder_ + name;
    }
    return folder_ + std::string(table_name) + ".DBF";
  }

  // Runs at the end of Open, when every slot holds a table. Each table is packed before its index
  // is built, because packing removes deleted records and so changes the record numbers that an
  // index refers to.
  void PackAndIndex(bool pack, int factor, int run_mode) {
    // Remembered start positions are record numbers as well, so they are forgotten before any
    // table is packed.
    DBaseLookupClear();
    long long total = 0;
    // Summed over all tables in advance, because the builder of each single index is told the
    // total.
    for (const auto& table : tables_) total += table->RecordCount();
    for (const auto& table : tables_) {
      if (pack) {
        DbConsole("Packing database %s\n", FileNameOf(table->FileName).c_str());
        dbase_pack(*table);
      }
      if (factor == 0) continue;
      // The builder gets its own description of the table, so a background thread does not share
      // the table object with the queries of this back end. The thread's function holds the shared
      // pointer, which keeps the copy alive after Open has returned or Close has dropped the
      // tables.
      auto copy = std::make_shared<DBaseFile>();
      copy->FileName = table->FileName;
      copy->Fields = table->Fields;
      copy->FieldCount = table->FieldCount;
      copy->HeaderLength = table->HeaderLength;
      copy->RecordLength = table->RecordLength;
      std::copy(std::begin(table->Header), std::end(table->Header), copy->Header);
      copy->AllTablesRecords = total;
      copy->IndexFactor = factor;
      copy->Slot = table->Slot;
      // In modes 2 and 5, or without threads, the index is built before Open returns, and
      // NumIndexing is not raised.
      if (run_mode == 2 || run_mode == 5 || DbNonThreaded()) {
        DBaseBuildIndex(*copy);
      } else {
        ++NumIndexing;  // counted before the open returns, so writes wait for it
        const bool started = platform::StartDetachedThread(
            [copy] {
              DBaseBuildIndex(*copy);
              --NumIndexing;
            },
            kIndexThreadStack);
        // If no thread could be started, its function never ran. The index is then built here, and
        // the count taken in advance has to be given back here too, or every later write would be
        // refused.
        if (!started) {
          DBaseBuildIndex(*copy);
          --NumIndexing;
        }
      }
    }
  }

  bool ReadOnlyDuringIndexing(const char* operation) const {
    // NumIndexing counts the index threads still running. Reading goes on during that time, but
    // adding, updating and deleting return 0 until the last one has finished.
    if (NumIndexing.load() <= 0) return false;
    DbConsole("*** %s: DbaseIII read only during indexing\n", operation);
    return true;
  }

  // A write must not reach records that its condition did not select: a
  // condition the engine cannot read in full changes nothing.
  bool ConditionUnderstood(const char* operation, std::string_view where) const {
    // At least one rule is required as well, so an empty condition does not pass. The patient rule
    // that LookUpParent adds is not counted, so it cannot stand in for a condition that the caller
    // left out.
    if (condition_complete_ && rule_count_ > 0) return true;
    DbConsole("***%s: dBase cannot apply the condition %.1000s\n", operation,
              std::string(where).c_str());
    return false;
  }

  DBaseFile* FindTable(std::string_view tables) const {
    // For a list of tables only the first name counts. The rest of a FROM list is handled by
    // JoinedQuery, which looks up each name by itself.
    std::string_view name = tables.substr(0, tables.find(','));
    name = text::Trim(name);
    const std::string wanted = std::string(name) + ".dbf";
    for (const auto& table : tables_)
      if (table && text::EqualsNoCase(FileNameOf(table->FileName), wanted)) return table.get();
    return nullptr;
  }

  // The table for a statement, or nullptr after saying that the folder lacks it: without that
  // line the first one a missing table gives would be its caller's (a name taken, no rows).
  DBaseFile* StatementTable(std::string_view tables) const {
    DBaseFile* table = FindTable(tables);
    if (!table) {
      const std::string name(text::Trim(tables.substr(0, tables.find(','))));
      DbConsole("***dBase table %s is missing: no %s.dbf in %s\n", name.c_str(), name.c_str(),
                folder_.c_str());
    }
    return table;
  }

  // A query of one table served by the field rules; `condition_complete_` says whether
  // they express the whole condition.
  int RuleQuery(std::string_view tables, std::string_view columns, std::string_view where,
                bool parent_lookup) {
    // LookUpParent fetches a row of its own through FetchRow, which must read from the rule cursor
    // and not from old joined rows.
    joined_ = false;
    if (!SetUp(tables, columns, where)) return 0;
    // The lookup is worth its extra search only if the table has a key field that the condition
    // does not already fix; an empty condition gives nothing to look up.
    if (parent_lookup && !text::Trim(where).empty() && key_field_ >= 0 &&
        !rules_[static_cast<size_t>(key_field_)].active)
      LookUpParent(tables, columns, where);
    return 1;
  }

  static bool CountColumn(std::string_view columns) {
    const std::vector<std::string> items = SplitSqlList(columns);
    return items.size() == 1 && text::StartsWithNoCase(items[0], "count(");
  }

  // The field of `table` that column `column` names (a link column may stand for
  // another's name, as in the rules), or -1.
  static int FieldOfColumn(const DBaseFile& table, std::string_view column) {
    for (size_t f = 0; f < table.Fields.size(); ++f)
      if (NamesColumn(table.Fields[f].name, column)) return static_cast<int>(f);
    for (size_t f = 0; f < table.Fields.size(); ++f)
      for (const std::string_view alternative : LinkAlternatives(table.Fields[f].name))
        if (NamesColumn(alternative, column)) return static_cast<int>(f);
    return -1;
  }

  // A condition the engine cannot read selects nothing: fewer rows, never rows it excludes.
  int Unreadable(std::string_view where, const std::string& what) {
    DbConsole("***dBase cannot read %s in the condition %.1000s: no rows\n", what.c_str(),
              std::string(where).c_str());
    // The result is 1 with no rows, so the caller sees an empty result and not a failed query; the
    // console line is the only sign of the cause.
    joined_rows_.clear();
    return 1;
  }

  // Every table of FROM in turn, nested: a table joined by an equality to an earlier one
  // is reached through a map of its join field, any other is read whole. Each part of
  // the condition joined by AND is tested as soon as the tables it reads are placed.
  int JoinedQuery(std::string_view tables, std::string_view columns, std::string_view where,
                  bool distinct) {
    joined_ = true;
    joined_rows_.clear();
    joined_next_ = 0;
    joined_widths_.clear();
    query_table_ = nullptr;
    const std::uint64_t started = platform::TickCountMs();
    std::vector<DBaseFile*> from;
    std::vector<std::string> names;
    for (const std::string& name : SplitSqlList(tables)) {
      DBaseFile* table = StatementTable(name);
      if (!table) return 0;
      // The texts of a record point into the table's handle until its next read. One table at two
      // places in the list would overwrite its own outer record, so it is refused.
      if (std::find(from.begin(), from.end(), table) != from.end())
        return Unreadable(where, "the table " + name + " named twice");
      from.push_back(table);
      names.push_back(name);
    }
    if (from.empty()) return StatementTable(tables) ? 1 : 0;
    // Gives a column the position of its table in FROM and its field there. A name without a table
    // goes to the first table in FROM order that has such a field; a qualified one is looked for
    // in its named table alone.
    auto resolve = [&](DBaseOperand& o) {
      for (size_t s = 0; s < from.size(); ++s) {
        if (!o.table.empty() && !text::EqualsNoCase(o.table, names[s])) continue;
        const int f = FieldOfColumn(*from[s], o.column);
        if (f >= 0) {
          o.slot = static_cast<int>(s);
          o.field = f;
          return true;
        }
        if (!o.table.empty()) return false;
      }
      return false;
    };

    const bool count = CountColumn(columns);
    std::vector<DBaseOperand> selected;
    if (!count)
      for (const std::string& item : SplitSqlList(columns)) {
        DBaseOperand o;
        o.is_column = true;
        o.column = std::string(BareColumnName(item));
        const size_t dot = item.rfind('.');
        if (dot != std::string::npos) o.table = std::string(BareColumnName(item.substr(0, dot)));
        if (!resolve(o)) o.slot = -1;  // a column no table has comes back empty
        // The widths are collected before the condition is read, so TextWidth has an answer even
        // when the condition turns out to be unreadable.
        joined_widths_.push_back(
            o.slot < 0
                ? 0
                : from[static_cast<size_t>(o.slot)]->Fields[static_cast<size_t>(o.field)].width);
        selected.push_back(std::move(o));
      }
    else
      joined_widths_.push_back(10);

    std::string error;
    auto parsed = ParseDBaseWhere(where, dbase_double_backslash, error);
    if (!parsed) return Unreadable(where, error);
    if (!ResolveDBaseWhere(*parsed, resolve, error)) return Unreadable(where, error);

    const size_t n = from.size();
    // tests[s] holds the parts that can be decided as soon as table s has a record, that is, those
    // whose highest table is s.
    std::vector<std::vector<const DBaseExpr*>> tests(n);
    std::vector<const DBaseExpr*> parts;
    // Only the parts of an outermost AND can be tested one by one. A condition of another kind is
    // a single part, and an empty one gives no parts, so every combination of records passes.
    if (parsed->kind == DBaseExpr::kAnd)
      for (const DBaseExpr& child : parsed->children) parts.push_back(&child);
    else
      parts.push_back(&*parsed);
    // How a table is reached from an earlier one: its own join field, then the place in FROM and
    // the field of the earlier column.
    struct Link {
      bool used = false;
      int field = -1, outer_slot = -1, outer_field = -1;
    };
    std::vector<Link> links(n);
    for (const DBaseExpr* part : parts) {
      // A part that reads no column has highest slot -1; it is raised to 0 and tested with the
      // first table.
      const int top = std::max(0, DBaseWhereMaxSlot(*part));
      tests[static_cast<size_t>(top)].push_back(part);
      if (part->kind != DBaseExpr::kCompare || part->op != "=" || top == 0) continue;
      const DBaseOperand& a = part->operands[0];
      const DBaseOperand& b = part->operands[1];
      if (!a.is_column || !b.is_column || a.slot == b.slot) continue;
      // The column of the later table is the inner one. With FROM A, B and A.x = B.y the part has
      // top 1, so B is linked through y to field x of slot 0, and a map of B by y is built below.
      const DBaseOperand& inner = a.slot == top ? a : b;
      const DBaseOperand& outer = a.slot == top ? b : a;
      Link& link = links[static_cast<size_t>(top)];
      // Only the first suitable equality becomes the link. The others, and the link's own
      // equality, remain in tests and are checked for each candidate, so the map only narrows the
      // search.
      if (!link.used) link = {true, inner.field, outer.slot, outer.field};
    }
    std::vector<std::unordered_map<std::string, std::vector<long long>>> maps(n);
    std::vector<std::string_view> texts;
    // The first table is never linked, as nothing comes before it. Record numbers are added in
    // rising order, so a linked table yields its matches in the same order as a full reading
    // would.
    for (size_t s = 1; s < n; ++s) {
      if (!links[s].used) continue;
      DBaseFile& table = *from[s];
      const long long records = table.RecordCount();
      for (long long r = 0; r < records; ++r)
        if (dbase_read_record(table, r, texts) == 0)
          maps[s][DBaseEqualityKey(texts[static_cast<size_t>(links[s].field)])].push_back(r);
    }

    const std::vector<DBaseRule> first_rules = FirstTableRules(*from[0], parts);
    // Each table's texts point into its handle until its next read, which comes only after
    // the deeper tables are done with them.
    std::vector<std::vector<std::string_view>> bound(n);
    auto cell = [&bound](int slot, int field) -> std::string_view {
      return bound[static_cast<size_t>(slot)][static_cast<size_t>(field)];
    };
    std::set<std::vector<std::optional<std::string>>> seen;
    long long counted = 0;
    // Reads record r of table s and checks the parts that became decidable with it. It relies on
    // the tables before s still holding their current records in bound, which the nesting of walk
    // ensures.
    auto place = [&](size_t s, long long r) {
      if (dbase_read_record(*from[s], r, bound[s]) != 0) return false;
      for (const DBaseExpr* test : tests[s])
        if (!EvalDBaseWhere(*test, cell)) return false;
      return true;
    };
    // Each level of the recursion stands for one table. Level n is reached only with a record in
    // every table and all parts passed, and there the combination is counted or stored.
    std::function<void(size_t)> walk = [&](size_t s) {
      if (s == n) {
        if (count) {
          ++counted;
          return;
        }
        std::vector<std::optional<std::string>> row;
        row.reserve(selected.size());
        for (const DBaseOperand& o : selected)
          row.push_back(o.slot < 0 ? std::nullopt
                                   : std::optional<std::string>(cell(o.slot, o.field)));
        // Whole rows are compared, exactly as their text stands, with missing columns equal to
        // each other. The first of equal rows is kept, in the order found.
        if (distinct && !seen.insert(row).second) return;
        joined_rows_.push_back(std::move(row));
        return;
      }
      if (links[s].used) {
        const Link& link = links[s];
        // The outer slot is always lower than s, so its record is already in place. A key that the
        // map lacks ends this branch without reading table s.
        const auto found = maps[s].find(DBaseEqualityKey(cell(link.outer_slot, link.outer_field)));
        if (found == maps[s].end()) return;
        for (const long long r : found->second)
          if (place(s, r)) walk(s + 1);
        return;
      }
      const long long records = from[s]->RecordCount();
      for (long long r = 0; r < records; ++r)
        if (place(s, r)) walk(s + 1);
    };
    if (first_rules.empty()) {
      walk(0);
    } else {
      // The field rules find the first table's candidates; the whole condition still decides.
      const int key = DBaseKeyField(*from[0]);
      uint16_t hash_key = 0;
      if (key >= 0 && first_rules[static_cast<size_t>(key)].active) {
        std::string_view key_text = first_rules[static_cast<size_t>(key)].value;
        // The value is cut to the field width and stripped of trailing blanks exactly as in
        // NextMatch, so that both give the same hash for the same key.
        key_text = key_text.substr(
            0, static_cast<size_t>(from[0]->Fields[static_cast<size_t>(key)].width));
        while (!key_text.empty() && key_text.back() == ' ') key_text.remove_suffix(1);
        hash_key = DBaseIndexHash(key_text);
      }
      for (long long position = 0; position >= 0; ++position) {
        dbase_match_record(*from[0], position, first_rules, hash_key);
        // dbase_match_record moves position to the next candidate or makes it negative. The loop
        // must be left before the increment: -1 would become 0 and the table would be searched
        // again from its start.
        if (position < 0) break;
        if (place(0, position)) walk(1);
      }
    }
    // A count always gives one row once the condition could be read, holding 0 if nothing matched.
    if (count) joined_rows_.push_back({std::to_string(counted)});

    const auto elapsed = static_cast<long long>(platform::TickCountMs() - started);
    tarvo::Statistics().QueryTime += static_cast<int>(elapsed);
    if (elapsed > long_query_ms.load())
      DbConsole("Joined query in %s took long: %d ms\n", std::string(tables).c_str(),
                static_cast<int>(elapsed));
    return 1;
  }

  // Exact rules on the first table's fields that the condition fixes to a quoted value,
  // itself or through equalities with other columns; empty when it fixes none. They select
  // at least the records the condition does.
  static std::vector<DBaseRule> FirstTableRules(const DBaseFile& first,
                                                const std::vector<const DBaseExpr*>& parts) {
    // Maps a column, as slot and field, to the text that the condition requires of it.
    std::map<std::pair<int, int>, std::string> fixed;
    for (const DBaseExpr* part : parts) {
      if (part->kind != DBaseExpr::kCompare || part->op != "=") continue;
      const DBaseOperand& a = part->operands[0];
      const DBaseOperand& b = part->operands[1];
      // Exactly one side must be a column. A bare number is left out below, so x = 5 gives no rule
      // and is decided by the test alone. If two literals are given for one column, the first
      // makes the rule and the tests still check both.
      if (a.is_column == b.is_column) continue;
      const DBaseOperand& column = a.is_column ? a : b;
      const DBaseOperand& literal = a.is_column ? b : a;
      if (!literal.number) fixed.emplace(std::pair{column.slot, column.field}, literal.value);
    }
    // Spreads the known values along column equalities until nothing new is learned. From B.y =
    // 'p7' and A.x = B.y follows A.x = 'p7', a rule for table A. Each gain fixes one more column
    // and a pair with both or neither side known is skipped, so the loop ends.
    for (bool grew = true; grew;) {
      grew = false;
      for (const DBaseExpr* part : parts) {
        if (part->kind != DBaseExpr::kCompare || part->op != "=") continue;
        const DBaseOperand& a = part->operands[0];
        const DBaseOperand& b = part->operands[1];
        if (!a.is_column || !b.is_column) continue;
        const std::pair x{a.slot, a.field}, y{b.slot, b.field};
        const auto fx = fixed.find(x);
        const auto fy = fixed.find(y);
        if ((fx == fixed.end()) == (fy == fixed.end())) continue;
        if (fx != fixed.end())
          fixed.emplace(y, fx->second);
        else
          fixed.emplace(x, fy->second);
        grew = true;
      }
    }
    std::vector<DBaseRule> rules;
    for (const auto& [at, value] : fixed) {
      // Values for other tables served only to reach the first one. The list is sized when the
      // first value for slot 0 turns up, so an empty list means that no field is fixed.
      if (at.first != 0) continue;
      if (rules.empty()) rules.resize(first.Fields.size());
      rules[static_cast<size_t>(at.second)] = DBaseRule{true, kMatchExact, value};
    }
    return rules;
  }

  // Prepares the rule cursor from the texts: the table, a rule and a result column for each field,
  // and the position back at 0. It overwrites all of this on every call, so LookUpParent has to
  // repeat it for the real query. False means that the table is missing.
  bool SetUp(std::string_view tables, std::string_view columns, std::string_view where) {
    query_table_ = StatementTable(tables);
    if (!query_table_) return false;
    const DBaseFile& table = *query_table_;
    const size_t fields = table.Fields.size();
    rules_.assign(fields, DBaseRule{});
    field_of_column_.assign(fields, -1);
    const std::vector<std::string> names = SplitSqlList(columns);
    column_count_ = names.size();
    auto name_of = [](const std::string& s) -> std::string_view { return s; };
    for (size_t f = 0; f < fields; ++f)
      field_of_column_[f] = FindForField(table.Fields[f].name, names, name_of);

    const SqlConditionParse parse = ParseCondition(where, dbase_double_backslash);
    // Starts from the parser's verdict and is only lowered afterwards: by a field whose rule holds
    // less than its conditions, or by a comparison that no rule has used.
    condition_complete_ = parse.complete;
    rule_count_ = 0;
    std::vector<bool> used(parse.comparisons.size(), false);
    auto column_of = [](const SqlComparison& c) -> std::string_view { return c.column; };
    for (size_t f = 0; f < fields; ++f) {
      const int i = FindForField(table.Fields[f].name, parse.comparisons, column_of);
      if (i < 0) continue;
      // A second condition on the field, or a pattern a rule cannot hold, is left to the
      // joined query.
      if (!MakeRule(parse.comparisons, static_cast<size_t>(i), used, rules_[f]))
        condition_complete_ = false;
      if (rules_[f].active) ++rule_count_;
    }
    for (size_t i = 0; i < used.size(); ++i)
      if (!used[i]) condition_complete_ = false;  // names no field of the table
    key_field_ = DBaseKeyField(table);
    // Position 0 also tells NextMatch that the search is new and that a remembered start may be
    // used.
    position_ = 0;
    return true;
  }

  // The rule of a field from its comparison (and, for a lower bound, an
  // upper bound on the same column: a range). False when the rule holds less
  // than the field's conditions: another condition on the column, or a
  // pattern with a wildcard inside or a single-character one.
  static bool MakeRule(const std::vector<SqlComparison>& comparisons, size_t i,
                       std::vector<bool>& used, DBaseRule& rule) {
    const SqlComparison& c = comparisons[i];
    used[i] = true;
    bool whole = !c.inner_wildcard;
    // A lower bound followed by an upper bound is no conflict, as both fit in one range rule. In
    // the other order the upper bound is the comparison at hand and the lower one makes the rule
    // incomplete: x >= 3 AND x <= 9 runs on the rules, x <= 9 AND x >= 3 as a joined query.
    for (size_t j = 0; j < comparisons.size(); ++j)  // a second condition on the column
      if (j != i && text::EqualsNoCase(comparisons[j].column, c.column) &&
          !(c.op == SqlOperator::kAtLeast && comparisons[j].op == SqlOperator::kAtMost)) {
        used[j] = true;
        whole = false;
      }
    rule.active = true;
    switch (c.op) {
      case SqlOperator::kEqual:
        rule.mode = kMatchExact;
        rule.value = c.value;
        break;
      case SqlOperator::kIn: {
        rule.mode = kMatchList;
        rule.value.clear();
        // The alternatives are joined by a bar: IN ('CT','MR') gives CT|MR.
        for (size_t k = 0; k < c.list.size(); ++k) rule.value += (k ? "|" : "") + c.list[k];
        break;
      }
      case SqlOperator::kAtMost:
        rule.mode = kMatchUpper;
        rule.value = c.value;
        break;
      case SqlOperator::kAtLeast: {
        rule.mode = kMatchLower;
        rule.value = c.value;
        for (size_t j = 0; j < comparisons.size(); ++j)
          if (comparisons[j].op == SqlOperator::kAtMost &&
              text::EqualsNoCase(comparisons[j].column, c.column)) {
            rule.mode = kMatchRange;
            // The lower bound comes first, then the character 1, then the upper bound. Only the
            // first upper bound is taken; a further one stays unused, and SetUp then marks the
            // condition as incomplete.
            rule.value = c.value + '\x01' + comparisons[j].value;
            used[j] = true;
            break;
          }
        break;
      }
      case SqlOperator::kLike: {
        std::string value = c.value;
        // One flag per character tells a wildcard from an ordinary character, so the two must be
        // shortened together. CT% becomes a starting match for CT, %CT% a substring match for CT,
        // and a value without wildcards an exact match.
        std::vector<bool> wild = c.wildcards;
        rule.mode = kMatchExact;
        if (!value.empty() && wild.front()) {
          value.erase(0, 1);
          wild.erase(wild.begin());
          rule.mode = kMatchSubstring;
        }
        if (!value.empty() && wild.back()) {
          value.pop_back();
          if (rule.mode != kMatchSubstring) rule.mode = kMatchStarting;
        }
        rule.value = value;
        break;
      }
    }
    return whole;
  }

  // The parent table's patient ID for a study or series condition, so that
  // the query can use the index on the patient field.
  void LookUpParent(std::string_view tables, std::string_view columns, std::string_view where) {
    // Runs a small query on a parent table with the same condition, takes the patient ID from its
    // first row and adds it as a rule on the key field. It uses the cursor of the real query for
    // this, so the order of the steps matters.
    const std::string image = DbSetting("ImageTableName", "DICOMImages");
    const std::string series = DbSetting("SeriesTableName", "DICOMSeries");
    const std::string study = DbSetting("StudyTableName", "DICOMStudies");
    std::vector<std::pair<std::string, std::string_view>> parents;
    // For an image query the study table is asked before the series table, each for the column
    // that holds the patient ID there. Any other table has no parents and goes on with its own
    // rules.
    if (text::StartsWithNoCase(tables, image))
      parents = {{study, "PatientID"}, {series, "SeriesPat"}};
    else if (text::StartsWithNoCase(tables, series))
      parents = {{study, "PatientID"}};
    std::optional<std::string> patient;
    for (const auto& [parent, column] : parents) {
      if (!SetUp(parent, column, where)) continue;
      // A parent helps only if the condition fixes its first field to one exact value; otherwise
      // its first match need not belong to the wanted patient. The first parent that qualifies is
      // the only one asked, even if it has no row.
      if (rules_.empty() || !rules_[0].active || rules_[0].mode != kMatchExact) continue;
      std::vector<ResultCell> row;
      if (FetchRow(row) && !row.empty() && row[0].present) patient = std::string(row[0].text);
      break;
    }
    // Brings back the caller's table, columns and rules, which the parent query replaced. The
    // patient rule must be added after this, or it would be wiped out. If no patient was found,
    // the query simply runs without the key.
    SetUp(tables, columns, where);
    if (patient && key_field_ >= 0) {
      rules_[static_cast<size_t>(key_field_)] = DBaseRule{true, kMatchExact, *patient};
    }
  }

  // The next record of the current query, or -1.
  long long NextMatch() {
    // position_ is the next record to look at, and a negative value marks the end, so further
    // calls keep returning -1.
    if (!query_table_ || position_ < 0) return -1;
    DBaseFile& table = *query_table_;
    const std::uint64_t started = platform::TickCountMs();
    uint16_t hash_key = 0;
    const DBaseRule* key_rule = key_field_ >= 0 && rules_[static_cast<size_t>(key_field_)].active
                                    ? &rules_[static_cast<size_t>(key_field_)]
                                    : nullptr;
    std::string key_text;
    if (key_rule) {
      // The text the rule compares: both bounds of a range, every alternative of a list, so
      // that two rules that differ there never share a remembered start.
      const auto width = static_cast<size_t>(table.Fields[static_cast<size_t>(key_field_)].width);
      const size_t limit = key_rule->mode == kMatchRange  ? 2 * width
                           : key_rule->mode == kMatchList ? key_rule->value.size()
                                                          : width;
      key_text = key_rule->value.substr(0, limit);
      while (!key_text.empty() && key_text.back() == ' ') key_text.pop_back();
      if (key_rule->mode == kMatchExact) hash_key = DBaseIndexHash(key_text);
    }
    bool from_lookup = false;
    if (position_ == 0 && key_rule) {
      // What is remembered is the first record that meets the key rule alone. It therefore serves
      // every later query with the same key, mode and table, whatever its other rules are.
      const long long remembered = dbase_hash_find(table.FileName, key_rule->mode, key_text);
      if (remembered > 0) {
        position_ = remembered;
        from_lookup = true;
      } else {
        // The first search uses nothing but the key rule, so that the stored position does not
        // depend on this query's other conditions. Position 0 is not stored, since a search starts
        // there anyway, and a key that is not found leaves position_ negative and ends the query.
        std::vector<DBaseRule> key_only(rules_.size());
        key_only[static_cast<size_t>(key_field_)] = *key_rule;
        dbase_match_record(table, position_, key_only, hash_key);
        if (position_ > 0) dbase_hash_insert(table.FileName, key_rule->mode, key_text, position_);
      }
    }
    // Searches on from the start found above with all rules; the record at that start can itself
    // be the match.
    if (position_ >= 0) dbase_match_record(table, position_, rules_, hash_key);
    const auto elapsed = static_cast<long long>(platform::TickCountMs() - started);
    tarvo::Statistics().QueryTime += static_cast<int>(elapsed);
    if (elapsed > long_query_ms.load()) ReportLongQuery(table, elapsed, hash_key != 0, from_lookup);
    if (position_ < 0) return -1;
    // Returns the match and steps past it. The position is then at least 1, so the lookup above
    // takes place only at the start of a query.
    return position_++;
  }

  void ReportLongQuery(const DBaseFile& table, long long elapsed, bool hashed,
                       bool from_lookup) const {
    // Lists the active rules by field number, for example (fields: 0-indexed; 3-range;).
    std::string rules = "(fields:";
    for (size_t f = 0; f < rules_.size(); ++f)
      if (rules_[f].active)
        rules += StrPrintf(
            " %d-%s;", static_cast<int>(f),
            std::string(ModeWord(rules_[f].mode, static_cast<int>(f) == key_field_)).c_str());
    rules += ")";
    // With indexes on, a search by hash or from a remembered start is called Indexed; with the
    // index factor at 0 only a remembered start is named, as Hashed.
    const char* kind = dbase_index_factor.load() != 0
                           ? (hashed || from_lookup ? "Indexed" : "Normal ")
                           : (from_lookup ? "Hashed " : "Normal ");
    DbConsole("%s query in %s %s took long: %d ms\n", kind, FileNameOf(table.FileName).c_str(),
              rules.c_str(), static_cast<int>(elapsed));
  }

  // A column definition as a field spec "NAME:Cwidth", or nullopt.
  static std::optional<std::string> FieldSpec(std::string item) {
    // Modality varchar(16) becomes Modality:C16, and a column of type int becomes a text field of
    // width 10. The blank in front of each type word keeps a name that begins with such letters
    // from being taken for the type.
    item = std::string(text::Trim(item));
    const std::string lower = text::LowerAscii(item);
    const size_t int_at = lower.find(" int");
    if (int_at != std::string::npos) return item.substr(0, int_at) + ":C10";
    size_t cut = lower.find(" varchar");
    if (cut == std::string::npos) cut = lower.find(" char");
    if (cut == std::string::npos) return std::nullopt;
    // The width is 255 if no parenthesis is given. A text that is not a number reads as 0 and is
    // refused, as is anything above 255.
    int width = 255;
    const size_t open = item.find('(');
    if (open != std::string::npos) width = std::atoi(item.c_str() + open + 1);
    if (width < 1 || width > 255) return std::nullopt;
    return StrPrintf("%s:C%d", item.substr(0, cut).c_str(), width);
  }

  std::string folder_;
  // A table's index here equals its Slot. An entry can be null after CreateTable has failed to
  // replace a table.
  std::vector<DBaseHandle> tables_;
  // Borrowed from tables_, never owned; null when no rule query is set up.
  DBaseFile* query_table_ = nullptr;
  std::vector<DBaseRule> rules_;
  // For each field the number of the result column it fills, or -1.
  std::vector<int> field_of_column_;
  // Counts the columns asked for, including those that no field fills.
  size_t column_count_ = 0;
  std::vector<std::string> cells_;
  int key_field_ = -1;
  // Next record to examine, negative at the end or before the first query.
  long long position_ = -1;
  bool condition_complete_ = true;
  int rule_count_ = 0;
  // The rows of a joined query, made whole when it runs.
  bool joined_ = false;
  // An empty optional stands for a column that none of the tables has.
  std::vector<std::vector<std::optional<std::string>>> joined_rows_;
  size_t joined_next_ = 0;
  std::vector<long long> joined_widths_;
};

}  // namespace

// The class sits in an unnamed namespace, so code elsewhere gets it only through this function.
// The folder is not touched until Open is called.
std::unique_ptr<DatabaseBackend> MakeDBaseBackend(Database& owner) {
  return std::make_unique<DBaseBackend>(owner);
}

}  // namespace tarvo
