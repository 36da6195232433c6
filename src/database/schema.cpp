/*
 * Turns the DBENTRY layouts into SQL column text and uses that text to drop and create the image
 * database's tables. A layout is walked up to the entry whose Element is 0, and a null layout
 * counts as empty. InitializeTables reads the table names from the settings, checks the worklist
 * for rows before anything is dropped, then creates the tables and, if asked, their indexes. The
 * kind argument decides between the worklist alone, plain tables, tables with primary keys, and
 * keys plus indexes.
 */
#include "database/schema.h"

#include <cstdio>
#include <cstdlib>

#include "database/environment.h"
#include "database/sql_value.h"
#include "runtime/exit.h"

namespace tarvo {

namespace {

// Starts with a comma because it is appended to a layout's columns; TableDefinitions strips that
// comma when nothing precedes it.
constexpr char kFixedColumns[] =
    ", AccessTime  int, qTimeStamp   int, qFlags       int, qSpare       varchar(64)";
constexpr char kUidModsColumns[] =
    "MODTime int, OldUID varchar(64), MODType varchar(32), NewUID varchar(64), Stage varchar(32), "
    "Annotation varchar(64)";

// Only the sequence's start and end entries are passed over; entries between them still become
// columns.
bool IsMarker(const DBENTRY& entry) {
  return entry.DICOMType == DT_STARTSEQUENCE || entry.DICOMType == DT_ENDSEQUENCE;
}

void Progress(const char* text) { std::fputs(text, stderr); }

// Two entries, A as char of length 64 and B as date, give "A  varchar(64) PRIMARY KEY not null, B
// char(8) " when a key is wanted. An SQL type other than these two ends the program.
std::string Definitions(const DBENTRY* layout, bool primary_key) {
  std::string out;
  bool first = true;
  for (int i = 0; layout && layout[i].Element != 0; ++i) {
    const DBENTRY& entry = layout[i];
    if (IsMarker(entry)) continue;
    if (!first) out += ", ";
    out += entry.Column;
    if (entry.SQLType == kSqlTypeChar) {
      out += StrPrintf("  varchar(%d)", entry.Length);
    } else if (entry.SQLType == kSqlTypeDate) {
      out += " char(8) ";
    } else {
      DbDebug("Unknown SQL Type: %d\n", entry.SQLType);
      tarvo::ExitProgram(1);
    }
    // The first real column carries the key: skipped markers leave `first` set, so a leading
    // marker does not use it up.
    if (first && primary_key) out += " PRIMARY KEY not null";
    first = false;
  }
  return out;
}

// Definitions plus the fixed columns; a layout without columns gets the
// fixed columns alone.
std::string TableDefinitions(const DBENTRY* layout, bool primary_key) {
  std::string out = Definitions(layout, primary_key) + kFixedColumns;
  if (out.rfind(", ", 0) == 0) out.erase(0, 2);
  return out;
}

// A MaxFieldLength of 64 gives varchar(64), while 0 or 300 gives varchar(255).
std::string ObjectFileColumn() {
  const int limit = DbSettingInt("MaxFieldLength", "0");
  return StrPrintf(", ObjectFile  varchar(%d)", limit != 0 && limit <= 255 ? limit : 255);
}

// True when the worklist must be kept: it holds a row, or it cannot be told
// whether it exists (a failed query is not proof of an empty table).
bool WorkListHoldsData(Database& db, const std::string& table) {
  if (db.TableExists(table) == 0) return false;
  if (db.Query(table, table + ".PatientID", "", "")) {
    char value[256];
    long long length = 0;
    // The value itself is not used, only whether a row arrives, but the buffer must stay alive
    // until NextRecord has run.
    db.BindField(1, kBindText, value, sizeof value, &length);
    return db.NextRecord() == 1;
  }
  return db.TableExists(table) != 0;
}

// Drops `table` unless the catalog says it is not there, so that a fresh database logs no
// failed drops. A back end that cannot tell gets the drop.
void DropTable(Database& db, const std::string& table) {
  if (db.TableExists(table) != 0) db.DeleteTable(table);
}

}  // namespace

// Leaves out the fixed columns. Only a no_primary_key of exactly 1 suppresses the key, and the
// worklist layout, recognised by its address, gets none in either case.
int MakeColumnDefinitions(const DBENTRY* layout, std::string& out, int no_primary_key) {
  out = Definitions(layout, no_primary_key != 1 && layout != WorkListLayout);
  return 1;
}

// Skips the same markers in the same order as Definitions, so names and defined columns correspond
// one to one.
int MakeColumnList(const DBENTRY* layout, std::string& out) {
  out.clear();
  for (int i = 0; layout && layout[i].Element != 0; ++i) {
    if (IsMarker(layout[i])) continue;
    if (!out.empty()) out += ", ";
    out += layout[i].Column;
  }
  return 1;
}

int InitializeTables(int kind) {
  Database db;
  if (!db.Open(DbSetting("SQLServer", "DATAPX2"), DbSetting("Username", "Administrator"),
               DbSetting("Password", ""), DbSqlHost()))
    return 0;
  return InitializeTables(kind, db);
}

// Closes the caller's database before returning, so db must be opened again for further use.
int InitializeTables(int kind, Database& db) {
  ClearUpdateCache();
  const std::string worklist = DbSetting("WorkListTableName", "DICOMWorkList");
  const std::string patients = DbSetting("PatientTableName", "DICOMPatients");
  const std::string studies = DbSetting("StudyTableName", "DICOMStudies");
  const std::string series = DbSetting("SeriesTableName", "DICOMSeries");
  const std::string images = DbSetting("ImageTableName", "DICOMImages");
  const bool keys = kind != kSchemaPlain;
  const bool indexes = kind == kSchemaWithIndexes;

  const bool worklist_data = WorkListHoldsData(db, worklist);
  Progress("Dropping Existing tables (if-any)\n");
  Progress(worklist_data ? "Worklist contains data\n" : "Worklist is empty\n");
  // A worklist with rows survives a full rebuild and is then not created again; only the
  // worklist-only kind drops it regardless.
  const bool drop_worklist = !worklist_data || kind == kSchemaWorkListOnly;
  if (drop_worklist) {
    Progress("Dropping worklist\n");
    DropTable(db, worklist);
  }
  if (kind != kSchemaWorkListOnly) {
    Progress("Dropping other tables\n");
    for (const std::string& table : {patients, studies, series, images, std::string("UIDMODS")})
      DropTable(db, table);
  }
  if (drop_worklist && LayoutSize(WorkListLayout) > 0) {
    Progress("WorkList Database\n");
    db.CreateTable(worklist, TableDefinitions(WorkListLayout, false));
  }
  if (kind == kSchemaWorkListOnly) {
    db.Close();
    return 0;
  }
  Progress("Patient Database\n");
  db.CreateTable(patients, TableDefinitions(PatientLayout, keys));

  Progress("Study Database\n");
  db.CreateTable(studies, TableDefinitions(StudyLayout, keys));
  if (indexes) db.CreateIndex(studies, "study_lnk", LastDBColumnName(StudyLayout));

  Progress("Series Database\n");
  const std::string series_definitions = TableDefinitions(SeriesLayout, keys);
  db.CreateTable(series, series_definitions);
  if (indexes) {
    db.CreateIndex(series, "series_lnk", LastDBColumnName(SeriesLayout));
    // The spaces make this match a whole column name: Definitions puts one before each column
    // after the first, and one or two after it.
    if (series_definitions.find(" SeriesPat ") != std::string::npos)
      db.CreateIndex(series, "series_pat", "SeriesPat");
  }

  Progress("Image Database\n");
  const std::string image_definitions =
      TableDefinitions(ImageLayout, keys) + ObjectFileColumn() + ", DeviceName  varchar(32)";
  if (!db.CreateTable(images, image_definitions)) db.PrintLastError();
  if (indexes) {
    db.CreateIndex(images, "images_lnk", LastDBColumnName(ImageLayout));
    if (image_definitions.find(" ImagePat ") != std::string::npos)
      db.CreateIndex(images, "images_pat", "ImagePat");
    // Every store asks whether its file name already belongs to another image; without
    // this index that question reads the whole image table.
    db.CreateIndex(images, "images_file", "ObjectFile");
  }

  // Has neither a primary key nor the fixed columns, and its name does not come from the settings.
  db.CreateTable("UIDMODS", kUidModsColumns);
  if (indexes) {
    db.CreateIndex("UIDMODS", "mods_old", "OldUID");
    db.CreateIndex("UIDMODS", "mods_stage", "Stage");
    db.CreateIndex("UIDMODS", "mods_joint", "OldUID,Stage");
    db.CreateIndex("UIDMODS", "mods_back", "NewUID,Stage");
  }
  db.Close();
  return 0;
}

}  // namespace tarvo
