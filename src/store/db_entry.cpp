#include "store/db_entry.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/sql_value.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"
#include "store/db_common.h"

namespace tarvo {

namespace {

struct Column {
  const DBENTRY* entry = nullptr;
  int index = 0;
  std::string value;    // the text written (before quoting)
  std::string literal;  // the quoted literal
};

bool IsSequenceEntry(const DBENTRY& e) {
  return e.DICOMType == DT_STARTSEQUENCE || e.DICOMType == DT_ENDSEQUENCE;
}

std::string TrimBlanks(const char* text) { return std::string(text::TrimRight(text, " ")); }

bool ItemOf(const std::string& list, const std::string& item) {
  return ("\\" + list + "\\").find("\\" + item + "\\") != std::string::npos;
}

// The value text of one included entry, cut to its column.
std::string EntryValue(const DBENTRY& e, const VR* vr, const std::string& file,
                       const std::string& allow_truncate) {
  std::string value = e.SQLType == kSqlTypeDate ? DateText(vr) : TypedText(vr);
  if (e.Length > 0 && vr->Length > static_cast<uint32_t>(e.Length) &&
      value.size() > static_cast<std::size_t>(e.Length)) {
    const bool allowed = allow_truncate.find(e.Column + ",") != std::string::npos;
    ConsoleSink.Printf(allowed ? "Truncated %s from %d to %d chars in file: %s\n"
                               : "***Truncated %s from %d to %d chars in file: %s\n",
                       e.Column.c_str(), static_cast<int>(vr->Length), e.Length, file.c_str());
    value.resize(static_cast<std::size_t>(e.Length));
    if (!value.empty() && value.back() == ' ') value.pop_back();
  }
  return value;
}

void LogInconsistent(bool starred, const char* column, const std::string& table,
                     const std::string& patient, const std::string& key, const std::string& old,
                     const std::string& now) {
  LogSink& sink = starred ? ConsoleSink : TroubleLogSink;
  sink.Printf(starred ? "***Inconsistent %s in %s: PatientID = '%s' %s, Old='%s', New='%s'\n"
                      : "Inconsistent %s in %s: PatientID = '%s' %s, Old='%s', New='%s'\n",
              column, table.c_str(), LogText(patient).c_str(), LogText(key).c_str(),
              LogText(old).c_str(), LogText(now).c_str());
}

bool SameOverStored(const std::string& now, const std::string& stored) {
  return text::EqualsNoCase(now.substr(0, stored.size()), stored);
}

// The dBase engine refuses every write while it builds its indexes, which the first open
// of the process starts on threads of their own; on a fresh archive the server can be
// listening before they end. An image that arrives meanwhile waits for them (within a
// bound) rather than being refused.
constexpr auto kIndexBuildWait = std::chrono::seconds(30);

void AwaitIndexBuilds(const Database& db) {
  if (!db.IndexBuildsRefuseWrites()) return;
  const auto deadline = std::chrono::steady_clock::now() + kIndexBuildWait;
  while (db.IndexBuildsRefuseWrites() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int LastDBEntryIndex(const DBENTRY* layout) { return std::max(0, LayoutSize(layout) - 1); }

unsigned RoundedTime() { return AccessTimeNow(); }

namespace {

// What a level's statements take from its layout alone: the columns the look-up reads and its
// select text, and the insert's column lists for the sets of columns objects have brought.
// Made once for each layout (and whether AccessTime is read) and kept for the process, as the
// layouts themselves are.
struct LevelShape {
  std::string select;           // the stored columns 0 to N, and AccessTime where it is read
  std::vector<int> read_index;  // the layout entries of the select's columns
  int last = 0;                 // LastDBEntryIndex of the layout
  int compared = 0;             // the last entry compared with the stored row (at most 50)

  struct Names {
    std::vector<int> present;  // the layout entries written
    bool file = false, device = false;
    std::string text;
  };
  mutable std::mutex lock;
  mutable std::vector<std::unique_ptr<Names>> names;  // a few, then built per object
};

constexpr std::size_t kKeptInsertLists = 16;

// One level's row as the object gives it, built before the row work starts: the values,
// their literals and the statement texts that do not depend on the stored row.
struct LevelRow {
  const DBENTRY* layout = nullptr;
  std::string table;
  bool image_level = false;
  bool study = false;
  const std::string* modality = nullptr;
  std::vector<Column> columns;
  std::string key;                    // the WHERE text of the row
  const LevelShape* shape = nullptr;  // the select text and what it reads
  std::string extra;                  // ", AccessTime = ..., ObjectFile = ..., DeviceName = ..."
  std::string now;                    // the AccessTime written
  bool read_access_time = false;      // the select ends with AccessTime
  bool patient_table = false;
  bool insert_first = false;                  // known to be absent: inserted without a look-up
  const std::string* shared_names = nullptr;  // the insert's column list, kept by the shape
  std::string insert_names, insert_values;    // insert_names only where none is kept
  std::string cached_update;  // the update cache's text of the row as the object gives it
  bool refused = false;       // the object contradicts the stored row (CheckStoredValues)

  const std::string& InsertNames() const { return shared_names ? *shared_names : insert_names; }
};

void AppendUpdateText(std::string& out, const LevelRow& row) {
  bool first = true;
  for (const Column& c : row.columns) {
    if (!first) out.append(", ");
    first = false;
    out.append(c.entry->Column).append(" = ").append(c.literal);
  }
  out.append(row.extra);
}

std::string UpdateText(const LevelRow& row) {
  std::string update;
  update.reserve(256);
  AppendUpdateText(update, row);
  return update;
}

// The update cache's text for the row's update as it stands.
std::string CacheText(const LevelRow& row) {
  std::string text;
  text.reserve(320);
  text.append(row.table).append(":");
  AppendUpdateText(text, row);
  text.append(" WHERE ").append(row.key);
  return text;
}

// The row's columns with the values the object (or the level's modality list, or the patient
// ID that stands in for an empty one) gives; false, logged, when the key column has none.
bool CollectColumns(LevelRow& row, const DICOMDataObject& object, const std::string& file,
                    const std::string& patient) {
  const auto settings = CurrentSettings();
  row.columns.reserve(static_cast<std::size_t>(row.shape->last) + 1);
  for (int i = 0; row.layout && row.layout[i].Element != 0; ++i) {
    const DBENTRY& e = row.layout[i];
    if (IsSequenceEntry(e)) continue;
    const VR* vr = object.GetVR(e.Group, e.Element);
    Column c{&e, i, {}, {}};
    if (IsEntry(e, tag::ModalitiesInStudy) && row.modality) {
      c.value = *row.modality;
    } else if (vr && vr->Length > 0) {
      c.value = EntryValue(e, vr, file, settings->AllowTruncate);
    } else if (settings->AllowEmptyPatientID && IsEntry(e, tag::PatientID) && !patient.empty()) {
      c.value = patient;
    } else {
      continue;
    }
    row.columns.push_back(std::move(c));
  }
  if (row.columns.empty() || row.columns.front().index != 0) {
    ConsoleSink.Printf("***[SaveToDB] object has no %s for %s; not entered: %s\n",
                       row.layout && row.layout[0].Element ? row.layout[0].Column.c_str() : "key",
                       row.table.c_str(), file.c_str());
    return false;
  }
  return true;
}

// The WHERE text of the row: its key column, and below the study level the patient ID too.
std::string RowKey(const LevelRow& row) {
  std::string key = row.columns.front().entry->Column + " = " + row.columns.front().literal;
  if (!row.study) {
    for (const Column& c : row.columns)
      if (c.index > 0 && IsEntry(*c.entry, tag::PatientID))
        key += " AND " + c.entry->Column + " = " + c.literal;
  }
  return key;
}

// The stored columns 0 to N that the look-up reads, and AccessTime where it tells whether an
// update would change the row.
std::unique_ptr<LevelShape> MakeShape(const DBENTRY* layout, bool read_access_time) {
  auto shape = std::make_unique<LevelShape>();
  shape->last = LastDBEntryIndex(layout);
  shape->compared = std::min(shape->last, 50);
  for (int i = 0; layout && layout[i].Element != 0 && i <= shape->compared; ++i) {
    if (IsSequenceEntry(layout[i])) continue;
    if (!shape->select.empty()) shape->select += ",";
    shape->select += layout[i].Column;
    shape->read_index.push_back(i);
  }
  if (read_access_time) shape->select += ",AccessTime";
  return shape;
}

const LevelShape& ShapeOf(const DBENTRY* layout, bool read_access_time) {
  static auto* lock = new std::mutex;
  static auto* shapes = new std::map<std::pair<const DBENTRY*, bool>, std::unique_ptr<LevelShape>>;
  std::lock_guard hold(*lock);
  auto& shape = (*shapes)[{layout, read_access_time}];
  if (!shape) shape = MakeShape(layout, read_access_time);
  return *shape;
}

void SetSelect(const Database& db, LevelRow& row) {
  // A patient, study or series row that would be written with what it holds already is left
  // alone; its AccessTime tells whether the update would change that.
  row.read_access_time = !row.image_level && db.ReadsBackAsWritten();
  row.shape = &ShapeOf(row.layout, row.read_access_time);
}

std::string InsertNamesText(const LevelRow& row, bool file, bool device) {
  std::string names;
  for (const Column& c : row.columns) {
    if (!names.empty()) names += ", ";
    names += c.entry->Column;
  }
  names += ", AccessTime";
  if (file) names += ", ObjectFile";
  if (device) names += ", DeviceName";
  return names;
}

// The insert's column list: the shape's own where it has one for these columns.
void SetInsertNames(LevelRow& row, bool file, bool device) {
  const LevelShape& shape = *row.shape;
  auto same = [&](const LevelShape::Names& n) {
    if (n.file != file || n.device != device || n.present.size() != row.columns.size())
      return false;
    for (std::size_t k = 0; k < row.columns.size(); ++k)
      if (n.present[k] != row.columns[k].index) return false;
    return true;
  };
  std::lock_guard hold(shape.lock);
  for (const auto& n : shape.names)
    if (same(*n)) {
      row.shared_names = &n->text;
      return;
    }
  if (shape.names.size() >= kKeptInsertLists) {
    row.insert_names = InsertNamesText(row, file, device);
    return;
  }
  auto n = std::make_unique<LevelShape::Names>();
  for (const Column& c : row.columns) n->present.push_back(c.index);
  n->file = file;
  n->device = device;
  n->text = InsertNamesText(row, file, device);
  row.shared_names = &n->text;
  shape.names.push_back(std::move(n));
}

// The column and value lists of the row's insert, and the columns every write adds
// (AccessTime, and where given ObjectFile and DeviceName).
void SetWriteTexts(LevelRow& row, const std::string& file_literal,
                   const std::string& device_literal) {
  row.now = std::to_string(RoundedTime());
  row.extra = ", AccessTime = " + row.now;
  if (!file_literal.empty()) row.extra += ", ObjectFile = " + file_literal;
  if (!device_literal.empty()) row.extra += ", DeviceName = " + device_literal;
  for (const Column& c : row.columns) {
    if (!row.insert_values.empty()) row.insert_values += ", ";
    row.insert_values += c.literal;
  }
  row.insert_values.append(", ").append(row.now);
  if (!file_literal.empty()) row.insert_values.append(", ").append(file_literal);
  if (!device_literal.empty()) row.insert_values.append(", ").append(device_literal);
  SetInsertNames(row, !file_literal.empty(), !device_literal.empty());
}

bool PrepareLevel(Database& db, LevelRow& row, const DBENTRY* layout, const std::string& table,
                  DICOMDataObject& object, std::string_view file, std::string_view device,
                  const std::string& patient, const std::string* modality, bool study) {
  const SqlDialect dialect = db.Dialect();
  const SqlTextFlags flags = CurrentSqlTextFlags();
  auto literal = [&](std::string_view text) { return QuoteSqlLiteral(text, dialect, flags); };
  row.layout = layout;
  row.table = table;
  row.image_level = layout == ImageLayout;
  row.patient_table = table == PatientTable();
  row.study = study;
  row.modality = modality;
  SetSelect(db, row);
  if (!CollectColumns(row, object, std::string(file), patient)) return false;
  for (Column& c : row.columns) c.literal = literal(c.value);
  row.key = RowKey(row);
  const bool with_file = row.image_level && !file.empty();
  SetWriteTexts(row, with_file ? literal(file) : std::string(),
                device.empty() ? std::string() : literal(device));
  if (!row.image_level) row.cached_update = CacheText(row);
  return true;
}

// The stored row of a level, columns 0 to N (and AccessTime where it is read).
struct StoredRow {
  std::vector<std::array<char, 256>> buffers;
  std::vector<long long> lengths;
  const LevelRow* row = nullptr;

  // The stored text of layout entry `index`, trailing blanks cut; empty when not read.
  std::string Value(int index) const {
    const std::vector<int>& read = row->shape->read_index;
    for (std::size_t k = 0; k < read.size(); ++k)
      if (read[k] == index) return TrimBlanks(buffers[k].data());
    return {};
  }
  std::string_view AccessTime() const { return buffers[row->shape->read_index.size()].data(); }
};

// Looks for the stored row: 1 found, 0 none, -1 the query failed.
int ReadStoredRow(Database& db, const LevelRow& row, StoredRow& stored) {
  const std::size_t read = row.shape->read_index.size() + (row.read_access_time ? 1 : 0);
  stored.row = &row;
  stored.buffers.assign(read, {});
  stored.lengths.assign(read, 0);
  if (!db.Query(row.table, row.shape->select, row.key)) return -1;
  for (std::size_t k = 0; k < read; ++k)
    if (!db.BindField(static_cast<int>(k + 1), kBindText, stored.buffers[k].data(), 255,
                      &stored.lengths[k]))
      return -1;
  return db.NextRecord() != 0 ? 1 : 0;
}

int InsertRow(Database& db, const LevelRow& row, int& added) {
  ++Statistics().AddedDatabase;
  if (!db.AddRecord(row.table, row.InsertNames(), row.insert_values)) {
    DebugSink.Printf("***Unable to DB.Add()\n");
    DebugSink.Printf("***SQL: %.1000s\n", db.SqlText.c_str());
    db.PrintLastError();
    ClearUpdateCache();
    return 0;
  }
  added = 1;
  return 1;
}

// The study's modality list: the new modality goes first.
void MergeModality(Database& db, LevelRow& row, const StoredRow& stored) {
  if (!row.modality) return;
  for (Column& c : row.columns) {
    if (!IsEntry(*c.entry, tag::ModalitiesInStudy)) continue;
    const std::string s = stored.Value(c.index);
    if (!s.empty() && !c.value.empty()) {
      c.value = ItemOf(s, c.value) ? s : c.value + "\\" + s;
      c.literal = Literal(c.value, db);
    } else if (c.value.empty()) {
      c.value = s;
      c.literal = Literal(c.value, db);
    }
  }
}

// Compares the object's values with the stored ones: a differing link to the level above
// refuses the object (false); other differences are logged and overwritten. `relink` is set
// for a study stored with an empty patient ID that now gets one.
bool CheckStoredValues(const LevelRow& row, const StoredRow& stored, const std::string& patient,
                       bool allow_empty_patient, bool& relink) {
  const int N = row.shape->compared;
  const int last = row.shape->last;
  const bool patient_table = row.patient_table;
  for (const Column& c : row.columns) {
    if (c.index == 0 || c.index > N) continue;
    const DBENTRY& e = *c.entry;
    const std::string s = stored.Value(c.index);
    const bool is_patient_id = IsEntry(e, tag::PatientID);
    if (allow_empty_patient && is_patient_id && s.empty() && row.table == StudyTable())
      relink = true;
    if (s.empty()) continue;
    if (!patient_table && c.index == last) {
      // The link to the level above is compared whole: a study never moves to another patient.
      if (text::EqualsNoCase(c.value, s)) continue;
      ConsoleSink.Printf(
          "***Refused to enter inconsistent link %s into %s: PatientID = '%s' %s, Old='%s', "
          "Refused='%s'\n",
          e.Column.c_str(), row.table.c_str(), patient.c_str(), row.key.c_str(), s.c_str(),
          c.value.c_str());
      return false;
    }
    if (SameOverStored(c.value, s)) continue;
    const bool birth = IsEntry(e, tag::PatientBirthDate);
    const bool sex = IsEntry(e, tag::PatientSex);
    if (patient_table && c.value.empty()) continue;
    if (patient_table && birth) {
      if (std::atoi(s.c_str()) % 10000 == 101 || std::atoi(c.value.c_str()) % 10000 != 101)
        LogInconsistent(true, e.Column.c_str(), row.table, patient, row.key, s, c.value);
      continue;
    }
    if (patient_table && sex) {
      const char f = c.value.empty() ? 0 : c.value[0];
      if (f == 'M' || f == 'm' || f == 'F' || f == 'f')
        LogInconsistent(false, e.Column.c_str(), row.table, patient, row.key, s, c.value);
      continue;
    }
    LogInconsistent(birth, e.Column.c_str(), row.table, patient, row.key, s, c.value);
  }
  return true;
}

// Nothing would change: every value written equals the stored one, letter for letter (an
// empty value may stand for a NULL, which the update would change), and so does AccessTime.
bool UpdateChangesNothing(const LevelRow& row, const StoredRow& stored, bool relink) {
  if (!row.read_access_time || relink || stored.AccessTime() != row.now) return false;
  const int N = row.shape->compared;
  for (const Column& c : row.columns) {
    const std::string_view value = text::TrimRight(c.value, " ");
    if (value.empty() || c.index > N || stored.Value(c.index) != value) return false;
  }
  return true;
}

// Gives the series and images of a study stored without patient ID the study's new one.
void RelinkToPatient(Database& db, const LevelRow& row, const std::string& patient) {
  const std::string p = Literal(patient, db);
  const Column& key = row.columns.front();
  const std::string study_key = key.entry->Column + " = " + key.literal;
  const std::string series_update =
      "UPDATE " + SeriesTable() + " SET SeriesPat = " + p + " WHERE " + study_key;
  const std::string image_update = "UPDATE " + ImageTable() + " SET ImagePat = " + p +
                                   " WHERE SeriesInst IN (SELECT SeriesInst FROM " + SeriesTable() +
                                   " WHERE " + study_key + ")";
  ConsoleSink.Printf("%s\n", series_update.c_str());
  db.Exec(series_update);
  ConsoleSink.Printf("%s\n", image_update.c_str());
  db.Exec(image_update);
}

// Inserts the row or updates the stored one; the caller holds RowWorkLock.
int ApplyLevel(Database& db, LevelRow& row, const std::string& patient, int& added) {
  added = 0;
  if (!row.image_level && FindInUpdateCache(row.cached_update)) {
    ++Statistics().SkippedCachedUpdates;
    return 1;
  }
  if (row.insert_first) {
    const long long duplicates = db.DuplicateKeys;
    if (!InsertRow(db, row, added)) return 0;
    if (db.DuplicateKeys == duplicates) return 1;
    // Its key was taken after all: looked up and entered as any other.
    added = 0;
    --Statistics().AddedDatabase;
  }
  StoredRow stored;
  const int found = ReadStoredRow(db, row, stored);
  if (found < 0) return 0;
  if (found == 0) return InsertRow(db, row, added);

  MergeModality(db, row, stored);
  const bool allow_empty_patient = CurrentSettings()->AllowEmptyPatientID;
  bool relink = false;
  if (!CheckStoredValues(row, stored, patient, allow_empty_patient, relink)) {
    row.refused = true;
    return 0;
  }
  if (row.study && db.NextRecord()) {
    ConsoleSink.Printf("***Duplicate found in %s WHERE %s\n", row.table.c_str(), row.key.c_str());
    return 0;
  }
  if (UpdateChangesNothing(row, stored, relink)) {
    ++Statistics().SkippedCachedUpdates;
    AddToUpdateCache(CacheText(row));
    return 1;
  }
  const std::string update = UpdateText(row);
  if (!db.UpdateRecords(row.table, update, row.key)) {
    DebugSink.Printf("***Unable to update record\n");
    DebugSink.Printf("***SQL: %.1000s\n", db.SqlText.c_str());
    db.PrintLastError();
    ClearUpdateCache();
    return 0;
  }
  ++Statistics().UpdateDatabase;
  if (!row.image_level) AddToUpdateCache(CacheText(row));
  if (relink && allow_empty_patient) RelinkToPatient(db, row, patient);
  return 1;
}

struct Level {
  const DBENTRY* layout;
  std::string table;
  LevelRow row;
  int added = 0;
};

// One object's row work, waiting for the connection that enters it.
struct RowJob {
  Level* levels;
  const std::string* patient;
  const std::string* source;                   // the database it belongs to
  const std::function<bool()>* before_commit;  // may be empty
  bool ok = false;
  bool done = false;
  std::condition_variable wake;  // its thread waits on it: entered, or its turn to enter
};

// Objects of several threads that wait while one thread's connection enters them together.
struct RowQueue {
  std::mutex lock;
  std::vector<RowJob*> waiting;
  bool entering = false;
};

RowQueue& Queue() {
  static auto* queue = new RowQueue;
  return *queue;
}

bool ReadyToCommit(const std::function<bool()>& before_commit) {
  return !before_commit || before_commit();
}

// The object's four levels, and then whether its rows may be committed.
bool ApplyLevels(Database& db, const RowJob& job) {
  for (int i = 0; i < 4; ++i)
    if (!ApplyLevel(db, job.levels[i].row, *job.patient, job.levels[i].added)) return false;
  return ReadyToCommit(*job.before_commit);
}

// Enters a group of objects in one transaction. With more than one, each goes inside a
// savepoint of its own: one that fails leaves no row, and the others still stand.
void EnterGroup(Database& db, const std::vector<RowJob*>& group) {
  std::lock_guard hold(RowWorkLock());
  AllOrNothing transaction(db);
  bool failed = !transaction.Active();
  for (RowJob* job : group) {
    if (!transaction.Active()) break;
    if (group.size() == 1) {
      job->ok = ApplyLevels(db, *job);
    } else {
      const bool saved = db.Exec("SAVEPOINT object_rows") != 0;
      job->ok = saved && ApplyLevels(db, *job);
      if (saved && !job->ok) db.Exec("ROLLBACK TO object_rows");
      if (saved && !db.Exec("RELEASE object_rows")) {
        job->ok = false;
        transaction.Rollback();  // the savepoint is in an unknown state: nothing is kept
      }
    }
    failed = failed || !job->ok;
  }
  if (group.size() == 1 && !group.front()->ok) transaction.Rollback();
  if (!transaction.Active() || !transaction.Commit()) {
    failed = true;
    for (RowJob* job : group) job->ok = false;
  }
  if (failed) ClearUpdateCache();
}

// Waits until this object's rows are entered, by this thread's connection or by that of
// another thread that took it into its group. The objects of one group share one commit.
// Only the threads whose objects were entered are woken, and the first of those still
// waiting, whose turn it is to enter.
bool EnterTogether(Database& db, RowJob& job) {
  RowQueue& queue = Queue();
  std::unique_lock hold(queue.lock);
  if (queue.entering || !queue.waiting.empty()) {
    // Another thread's connection may enter this object: it comes ready to be committed, so
    // that no group waits for it. An object that finds the queue idle enters itself first.
    hold.unlock();
    if (!ReadyToCommit(*job.before_commit)) return false;
    hold.lock();
  }
  queue.waiting.push_back(&job);
  while (!job.done) {
    if (queue.entering) {
      job.wake.wait(hold);
      continue;
    }
    queue.entering = true;
    std::vector<RowJob*> group, others;
    for (RowJob* waiting : queue.waiting)
      (*waiting->source == *job.source ? group : others).push_back(waiting);
    queue.waiting.swap(others);
    hold.unlock();
    EnterGroup(db, group);
    hold.lock();
    for (RowJob* entered : group) {
      entered->done = true;
      if (entered != &job) entered->wake.notify_one();
    }
    queue.entering = false;
    if (!queue.waiting.empty()) queue.waiting.front()->wake.notify_one();
  }
  return job.ok;
}

}  // namespace

int DeleteRowsOfObject(Database& db, const DBENTRY* layout, const std::string& table,
                       const DICOMDataObject& object, bool all_columns) {
  std::string where;
  for (int i = 0; layout && layout[i].Element != 0; ++i) {
    const VR* vr = object.GetVR(layout[i].Group, layout[i].Element);
    if (!vr || IsSequenceEntry(layout[i])) continue;
    std::string literal;
    QuoteSQLValue(vr, literal, db);
    if (!where.empty()) where += " and ";
    where += " " + layout[i].Column + " = " + literal + " ";
    if (!all_columns) break;
  }
  if (!where.empty()) db.DeleteRecord(table, where);
  return 1;
}

void SettlePatientID(DICOMDataObject& object) {
  if (CurrentSettings()->AllowEmptyPatientID) return;
  const VR* id = object.GetVR(tag::PatientID);
  if (id && id->Length > 0) return;
  std::string made = ValueText(object.GetVR(tag::PatientName), 64) +
                     ValueText(object.GetVR(tag::InstanceCreationDate), 64);
  made.resize(std::min<std::size_t>(made.size(), 62));
  if (made.size() < 2) made = std::string("0") + '\0';
  made.resize(made.size() & ~std::size_t{1});
  object.SetStringVR(tag::PatientID, made, vrtype::LO, false);
}

namespace {

// Whether the SQLite image table refuses a second row of one key: a row inserted without a
// look-up relies on it (tables made plain by -i have no key). Asked once per database file.
bool ImageRowsKeyed(Database& db) {
  static auto* lock = new std::mutex;
  static auto* known = new std::map<std::string, bool>;
  const std::string source = db.DataSource();
  {
    std::lock_guard hold(*lock);
    if (const auto found = known->find(source); found != known->end()) return found->second;
  }
  const int keyed = db.TableHasKey(ImageTable());
  if (keyed < 0) return false;  // not known: look first
  std::lock_guard hold(*lock);
  return known->insert_or_assign(source, keyed == 1).first->second;
}

// Why rows that were not entered were not: refused when a level contradicted its stored row.
// The flag travels with the levels, so it is right whichever thread's connection entered them.
RowOutcome OutcomeOfFailed(const Level (&levels)[4]) {
  for (const Level& l : levels)
    if (l.row.refused) return RowOutcome::kRefused;
  return RowOutcome::kFailed;
}

}  // namespace

RowOutcome SaveToDB(Database& db, DICOMDataObject& object, std::string_view file,
                    std::string_view device, bool image_row_absent,
                    const std::function<bool()>& before_commit) {
  const auto settings = CurrentSettings();
  if (!object.GetVR(tag::PatientID)) object.SetStringVR(tag::PatientID, "", vrtype::LO);
  SettlePatientID(object);
  std::string patient = ValueText(object.GetVR(tag::PatientID), 64);
  if (!patient.empty() && patient.back() == ' ') patient.pop_back();
  std::string modality(text::TrimRight(ValueText(object.GetVR(tag::Modality), 16), " "));
  {
    std::string sop;
    QuoteSQLValue(object.GetVR(tag::SOPInstanceUID), sop, db);
    UpdateSink.Printf("%s", sop.c_str());
  }

  Level levels[] = {{ImageLayout, ImageTable(), {}},
                    {SeriesLayout, SeriesTable(), {}},
                    {StudyLayout, StudyTable(), {}},
                    {PatientLayout, PatientTable(), {}}};
  // The rows are built before the row work, unless the patient ID is still to be taken from
  // the study's stored row.
  const bool patient_from_study = patient.empty() && settings->AllowEmptyPatientID;
  // Every level is given the file name: a value cut to its column names the file it came from.
  auto prepare = [&](int i) {
    return PrepareLevel(db, levels[i].row, levels[i].layout, levels[i].table, object, file,
                        i == 0 ? device : std::string_view{}, patient, i == 2 ? &modality : nullptr,
                        i == 2);
  };
  if (!patient_from_study)
    for (int i = 0; i < 4; ++i)
      if (!prepare(i)) return RowOutcome::kFailed;
  levels[0].row.insert_first = image_row_absent && db.CountsDuplicateKeys() && ImageRowsKeyed(db);

  // SQLite has one writer: the rows of objects that arrive on several associations at once
  // are entered together, one commit for all of them.
  if (db.HasSingleWriter() && !patient_from_study) {
    const std::string source = db.DataSource();
    RowJob job{levels, &patient, &source, &before_commit, false, false, {}};
    return EnterTogether(db, job) ? RowOutcome::kEntered : OutcomeOfFailed(levels);
  }

  AwaitIndexBuilds(db);
  std::lock_guard hold(RowWorkLock());
  AllOrNothing transaction(db);
  // Without a transaction each row stands once written: nothing is written before it may be.
  if (!transaction.Active() && !ReadyToCommit(before_commit)) return RowOutcome::kFailed;
  if (patient_from_study) {
    std::string study;
    QuoteSQLValue(object.GetVR(tag::StudyInstanceUID), study, db);
    if (db.Query(StudyTable(), "PatientID", "StudyInsta = " + study)) {
      char buffer[129] = {};
      long long length = 0;
      if (db.BindField(1, kBindText, buffer, 129, &length) && db.NextRecord()) {
        patient = std::string(buffer).substr(0, 64);
        if (!patient.empty())
          ConsoleSink.Printf("Empty patient ID in object, but database will use: %s\n",
                             patient.c_str());
      }
    }
  }

  bool ok = true;
  int done = 0;
  for (; done < 4 && ok; ++done) {
    Level& l = levels[done];
    if (done == 3 && patient.empty() && settings->AllowEmptyPatientID) break;
    ok = (!patient_from_study || prepare(done)) && ApplyLevel(db, l.row, patient, l.added) != 0;
  }
  const bool transactional = transaction.Active();
  if (ok && transactional) ok = ReadyToCommit(before_commit);
  if (ok && transaction.Commit()) return RowOutcome::kEntered;
  transaction.Rollback();
  ClearUpdateCache();
  if (transactional) return OutcomeOfFailed(levels);
  // Without a transaction, take out the lower rows this call added.
  for (int i = std::min(done, 4) - 1; i >= 0; --i)
    if (levels[i].added) DeleteRowsOfObject(db, levels[i].layout, levels[i].table, object, true);
  return OutcomeOfFailed(levels);
}

}  // namespace tarvo
