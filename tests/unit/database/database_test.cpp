// The connection class without servers: the null back end, the choice of
// back end, SQLite specifics, element values, the update ring and the
// schema texts.
#include "database/database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "database/environment.h"
#include "database/layout.h"
#include "database/schema.h"
#include "database/sql_value.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvo_db_" + std::to_string(std::random_device{}()) +
                                           std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    Settings({});
  }
  void TearDown() override { fs::remove_all(folder_); }

  void Settings(std::map<std::string, std::string> values, int debug_level = 0) {
    settings_ = values;
    DatabaseEnvironment environment;
    environment.setting = [values](std::string_view key, std::string_view fallback) {
      const auto found = values.find(std::string(key));
      return found == values.end() ? std::string(fallback) : found->second;
    };
    environment.log = [this](DbLogTarget target, std::string_view text) {
      std::lock_guard<std::mutex> hold(log_lock_);
      (target == DbLogTarget::kConsole ? console_ : debug_).append(text);
    };
    environment.debug_level = [debug_level] { return debug_level; };
    SetDatabaseEnvironment(environment);
  }

  // SQLite in write-ahead-log mode, as the shipped configuration runs it.
  void SettingsForWal() {
    Settings({{"SqLite", "1"},
              {"SQLiteStartup", "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"}});
  }

  void LoadShippedLayout() {
    ASSERT_EQ(LoadKFactorFile(std::string(std::getenv("TARVO_SOURCE_DIR")) + "/config/dicom.sql"),
              1);
  }

  fs::path folder_;
  std::map<std::string, std::string> settings_;
  std::mutex log_lock_;
  std::string console_, debug_;
};

TEST_F(DatabaseTest, NullBackEndAcceptsEverythingAndStoresNothing) {
  Settings({{"SqLite", "1"}, {"Postgres", "0"}});
  Database db;
  EXPECT_EQ(db.Kind, kDatabaseSqlite);
  ASSERT_EQ(db.Open("", "user", "pw", ""), 1);
  EXPECT_EQ(db.Kind, kDatabaseNull);
  EXPECT_EQ(db.Exec("anything"), 1);
  EXPECT_EQ(db.AddRecord("T", "A", "'x'"), 1);
  EXPECT_EQ(db.UpdateRecords("T", "A = 'y'", ""), 0);
  EXPECT_EQ(db.Query("T", "A", "", ""), 1);
  char cell[8];
  long long length = 0;
  EXPECT_EQ(db.BindField(1, kBindText, cell, sizeof cell, &length), 1);
  EXPECT_EQ(length, 4);
  EXPECT_EQ(db.NextRecord(), 0);
  EXPECT_EQ(db.ExtractRecords("T", "A = 'x'", "f"), 0);
  EXPECT_EQ(db.CreateUniqueIndex("T", "i", "A"), 0);
  EXPECT_NE(debug_.find("***Error: I fell into a black hole"), std::string::npos);
}

TEST_F(DatabaseTest, SqliteSpecifics) {
  const std::string file = (folder_ / "a\\b.db").string();  // backslashes: still a file
  Settings({{"SqLite", "1"}, {"DoubleBackSlashToDB", "1"}});
  {
    Database db;
    EXPECT_EQ(db.Open(file, "", "", ""), 0);
    EXPECT_NE(console_.find("*** cannot use DoubleBackSlashToDB=1 with sqlite database"),
              std::string::npos);
  }
  Settings({{"SqLite", "1"}}, 4);
  Database db;
  ASSERT_EQ(db.Open(file, "", "", ""), 1);
  EXPECT_EQ(db.Kind, kDatabaseSqlite);
  ASSERT_TRUE(fs::exists(file));
  ASSERT_EQ(db.CreateTable("T", "A  varchar(8), B  varchar(8)"), 1);
  EXPECT_NE(debug_.find("Create Table: T\n"), std::string::npos);
  ASSERT_EQ(db.AddRecord("T", "A, B", "'b', '1'"), 1);
  ASSERT_EQ(db.AddRecord("T", "A, B", "'a', '2'"), 1);
  // A single order term is put in parentheses, one with a direction is not.
  ASSERT_EQ(db.Query("T", "A", "", "A DESC"), 1);
  EXPECT_NE(db.SqlText.find("ORDER BY A DESC"), std::string::npos);
  char cell[8];
  db.BindField(1, kBindText, cell, sizeof cell, nullptr);
  ASSERT_EQ(db.NextRecord(), 1);
  EXPECT_STREQ(cell, "b");
  ASSERT_EQ(db.QueryDistinct("T", "A", "B <> ''", "A"), 1);
  EXPECT_EQ(db.SqlText, "SELECT DISTINCT A FROM T WHERE B <> '' ORDER BY (A)");
  // A failure is logged with the statement; the connection stays usable.
  EXPECT_EQ(db.Exec(std::string(1200, ' ') + "bad"), 0);
  EXPECT_NE(debug_.find("***Failed SQLITEExec : " + std::string(1000, ' ') + "\n"),
            std::string::npos);
  EXPECT_EQ(db.DeleteRecord("T"), 1);
  EXPECT_EQ(db.CreateDatabase("x; DROP TABLE T", "u", "p"), 0);
  EXPECT_EQ(db.CreateDatabase("tarvo", "u", "secret"), 1);
  EXPECT_EQ(debug_.find("secret"), std::string::npos);
}

// Statements of one shape share a prepared statement; each must still do what its own
// text says, whatever its literals hold.
TEST_F(DatabaseTest, SqliteStatementsOfOneShapeDoWhatTheirTextsSay) {
  Settings({{"SqLite", "1"}});
  Database db;
  ASSERT_EQ(db.Open((folder_ / "s.db").string(), "", "", ""), 1);
  ASSERT_EQ(db.CreateTable("T", "A  varchar(16) PRIMARY KEY not null, B  varchar(16)"), 1);
  const auto all = [&](const std::string& where) {
    std::string out;
    if (db.Query("T", "A, B", where, "A") != 1) return std::string("failed");
    char a[32], b[32];
    db.BindField(1, kBindText, a, sizeof a, nullptr);
    db.BindField(2, kBindText, b, sizeof b, nullptr);
    while (db.NextRecord()) out += std::string(a) + "=" + b + ";";
    return out;
  };
  const struct {
    const char* values;  // inserted as "A, B"
    const char* a;       // what column A must then hold
  } inserts[] = {
      {"'it''s', '1'", "it's"},        {"'x;y', '2'", "x;y"},   {"'?', '3'", "?"},
      {"':n @m $o', '4'", ":n @m $o"}, {"'--', '5'", "--"},     {"x'41', '6'", "A"},
      {"'a_b', '7'", "a_b"},           {"'a\\b', '8'", "a\\b"}, {"'', '9'", ""},
  };
  for (const auto& c : inserts) {
    ASSERT_EQ(db.AddRecord("T", "A, B", c.values), 1) << c.values;
    const std::string b(std::strchr(c.values, ',') + 3, 1);
    EXPECT_EQ(all("B = '" + b + "'"), std::string(c.a) + "=" + b + ";") << c.values;
  }
  // A repeated key is a success that adds nothing; the next statement of that shape binds
  // its own values, not the last ones.
  EXPECT_EQ(db.AddRecord("T", "A, B", "'it''s', 'z'"), 1);
  EXPECT_EQ(all("A = 'it''s'"), "it's=1;");
  EXPECT_EQ(all("A = 'x;y'"), "x;y=2;");
  EXPECT_EQ(all("A LIKE 'a\\_b' ESCAPE '\\'"), "a_b=7;");
  EXPECT_EQ(all("A LIKE 'a_b' AND B <> '8'"), "a_b=7;");
  EXPECT_EQ(db.UpdateRecords("T", "B = 'u'", "A = '?' OR A = '--'"), 1);
  EXPECT_EQ(all("B = 'u'"), "--=u;?=u;");
  EXPECT_EQ(db.Exec("DELETE FROM T WHERE B = 'u'; DELETE FROM T WHERE A = 'A';"), 1);
  EXPECT_EQ(all("B = 'u' OR A = 'A'"), "");

  // A prepared statement whose table went away fails and says so; it works again once the
  // table is back.
  ASSERT_EQ(db.DeleteTable("T"), 1);
  EXPECT_EQ(all("A = 'x;y'"), "failed");
  EXPECT_NE(console_.find("no such table: T"), std::string::npos) << console_;
  ASSERT_EQ(db.CreateTable("T", "A  varchar(16), B  varchar(16)"), 1);
  ASSERT_EQ(db.AddRecord("T", "A, B", "'n', 'm'"), 1);
  EXPECT_EQ(all("A = 'n'"), "n=m;");
}

// In write-ahead-log mode the log is folded back into the database file (by a thread of its
// own, not inside the writers' transactions) while the connections stay open.
TEST_F(DatabaseTest, SqliteLogIsFoldedBackWhileTheWritersStayOpen) {
  const fs::path file = folder_ / "w.db";
  SettingsForWal();
  Database db;
  ASSERT_EQ(db.Open(file.string(), "", "", ""), 1);
  ASSERT_EQ(db.CreateTable("T", "K  varchar(16) PRIMARY KEY not null, V  varchar(3000)"), 1);
  const auto before = fs::file_size(file);
  const std::string value(3000, 'v');
  for (int i = 0; i < 1500; ++i) {
    db.BeginTransaction();
    ASSERT_EQ(db.AddRecord("T", "K, V", "'" + std::to_string(i) + "', '" + value + "'"), 1);
    db.CommitTransaction();
  }
  // The rows reach the database file while this connection stays open and idle.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::file_size(file) < before + 1000 * 3000 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(fs::file_size(file), before + 1000 * 3000);
  ASSERT_EQ(db.Query("T", "K", "K = '1499'", ""), 1);
  char cell[8];
  db.BindField(1, kBindText, cell, sizeof cell, nullptr);
  EXPECT_EQ(db.NextRecord(), 1);
}

// Makes table T with `columns` in the SQLite database `file`, on a connection of its own.
void MakeTableT(const std::string& file, const std::string& columns) {
  Database db;
  ASSERT_EQ(db.Open(file, "", "", ""), 1);
  ASSERT_EQ(db.CreateTable("T", columns), 1);
}

// The rows of table T in the SQLite database `file`; -1 when it cannot be read.
int RowsOfT(const std::string& file) {
  Database db;
  if (db.Open(file, "", "", "") != 1 || db.Query("T", "K", "", "") != 1) return -1;
  int rows = 0;
  char cell[32];
  db.BindField(1, kBindText, cell, sizeof cell, nullptr);
  while (db.NextRecord()) ++rows;
  return rows;
}

// Past 4,000 pages of log the checkpoint thread completes the log with the process's writers
// held back; writers that keep committing meanwhile neither fail nor lose rows.
TEST_F(DatabaseTest, SqliteLogIsCompletedBesideWritersThatKeepCommitting) {
  const std::string file = (folder_ / "c.db").string();
  SettingsForWal();
  ASSERT_NO_FATAL_FAILURE(
      MakeTableT(file, "K  varchar(16) PRIMARY KEY not null, V  varchar(3000)"));
  constexpr int kWriters = 4, kCommits = 600;  // well past 4,000 pages of log
  const std::string value(3000, 'v');
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t)
    threads.emplace_back([&, t] {
      Database db;
      if (!db.Open(file, "", "", "")) ++failures;
      for (int c = 0; c < kCommits; ++c) {
        db.BeginTransaction();
        const std::string key = std::to_string(t) + "-" + std::to_string(c);
        if (db.AddRecord("T", "K, V", "'" + key + "', '" + value + "'") != 1) ++failures;
        db.CommitTransaction();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << console_;
  EXPECT_EQ(RowsOfT(file), kWriters * kCommits);
}

TEST_F(DatabaseTest, SqliteTransactionsOfEightWriters) {
  const std::string file = (folder_ / "t.db").string();
  SettingsForWal();
  ASSERT_NO_FATAL_FAILURE(MakeTableT(file, "K  varchar(16) PRIMARY KEY not null"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < 20; ++r) {
        Database db;
        if (!db.Open(file, "", "", "")) ++failures;
        db.BeginTransaction();
        for (int s = 0; s < 3; ++s)
          if (db.AddRecord("T", "K",
                           "'" + std::to_string(t) + "-" + std::to_string(r) + "-" +
                               std::to_string(s) + "'") != 1)
            ++failures;
        if (db.Query("T", "K", "K = 'none'", "") != 1) ++failures;
        db.CommitTransaction();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0) << console_;
  EXPECT_EQ(RowsOfT(file), 8 * 20 * 3);
}

// AllOrNothing keeps every statement or none: a failed statement and a failed COMMIT (a
// deferred foreign key) both leave the table as it was and the file free for other writers.
TEST_F(DatabaseTest, SqliteAllOrNothingKeepsAllOrNone) {
  const std::string file = (folder_ / "a.db").string();
  Settings({{"SqLite", "1"}, {"SQLiteStartup", "PRAGMA foreign_keys = ON"}});
  ASSERT_NO_FATAL_FAILURE(MakeTableT(file, "K  varchar(16) PRIMARY KEY not null"));
  Database db;
  ASSERT_EQ(db.Open(file, "", "", ""), 1);
  ASSERT_EQ(db.CreateTable("P", "K varchar(16) PRIMARY KEY not null"), 1);
  ASSERT_EQ(db.CreateTable("C", "K varchar(16) REFERENCES P(K) DEFERRABLE INITIALLY DEFERRED"), 1);
  {
    AllOrNothing transaction(db);
    ASSERT_TRUE(transaction.Active());
    ASSERT_EQ(db.AddRecord("T", "K", "'1'"), 1);
    ASSERT_EQ(db.Exec("INSERT INTO T (K) VALUES (NULL)"), 0);
  }  // not committed: rolled back
  EXPECT_EQ(RowsOfT(file), 0);
  {
    AllOrNothing transaction(db);
    ASSERT_EQ(db.AddRecord("T", "K", "'2'"), 1);
    ASSERT_EQ(db.AddRecord("C", "K", "'nobody'"), 1);  // checked only at the commit
    EXPECT_FALSE(transaction.Commit());
  }
  EXPECT_EQ(RowsOfT(file), 0);
  Database other;
  ASSERT_EQ(other.Open(file, "", "", ""), 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(other.AddRecord("T", "K", "'3'"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  {
    AllOrNothing transaction(db);
    ASSERT_EQ(db.AddRecord("T", "K", "'4'"), 1);
    EXPECT_TRUE(transaction.Commit());
  }
  EXPECT_EQ(RowsOfT(file), 2);
}

// While one connection's AllOrNothing is open, a plain write on another connection of the
// process waits for its commit instead of holding the writer turn against it.
TEST_F(DatabaseTest, SqlitePlainWriteWaitsForAnOpenTransaction) {
  const std::string file = (folder_ / "p.db").string();
  SettingsForWal();
  ASSERT_NO_FATAL_FAILURE(MakeTableT(file, "K  varchar(16) PRIMARY KEY not null"));
  std::atomic<bool> opened{false};
  std::atomic<int> failures{0};
  std::thread rows([&] {
    Database db;
    if (!db.Open(file, "", "", "")) ++failures;
    AllOrNothing transaction(db);
    if (!transaction.Active() || db.AddRecord("T", "K", "'a'") != 1) ++failures;
    opened = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (db.AddRecord("T", "K", "'b'") != 1 || !transaction.Commit()) ++failures;
  });
  while (!opened) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto start = std::chrono::steady_clock::now();
  Database plain;
  ASSERT_EQ(plain.Open(file, "", "", ""), 1);
  EXPECT_EQ(plain.AddRecord("T", "K", "'c'"), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  rows.join();
  EXPECT_EQ(failures.load(), 0) << console_;
  EXPECT_EQ(RowsOfT(file), 3);
}

TEST_F(DatabaseTest, ElementValuesByTheirLayoutType) {
  LoadShippedLayout();
  Settings({{"SqLite", "1"}});
  Database db;
  ASSERT_EQ(db.Open((folder_ / "v.db").string(), "", "", ""), 1);
  DICOMDataObject object;
  uint16_t rows = 512;
  object.Push(VR::Copy(0x0028, 0x0010, std::as_bytes(std::span(&rows, 1)), vrtype::US));
  uint8_t one = 1;
  object.Push(
      VR::Copy(0x0028, 0x0011, std::as_bytes(std::span(&one, 1)), vrtype::US));  // padded to 2
  object.SetStringVR(0x0010, 0x0010, "O'Brien ", vrtype::PN);
  object.SetStringVR(0x0099, 0x0010, "raw ", vrtype::LO);
  std::string out;
  EXPECT_EQ(QuoteSQLValue(object.GetVR(0x0028, 0x0010), out, db), 1);
  EXPECT_EQ(out, "'512'");
  EXPECT_EQ(QuoteSQLValue(object.GetVR(0x0010, 0x0010), out, db), 1);
  EXPECT_EQ(out, "'O''Brien'");
  object.SetStringVR(0x0010, 0x0040, std::string(40, 'M'), vrtype::CS);  // PatientSex: 16
  QuoteSQLValue(object.GetVR(0x0010, 0x0040), out, db);
  EXPECT_EQ(out, "'" + std::string(16, 'M') + "'");
  EXPECT_EQ(QuoteSQLValue(nullptr, out, db), 0);
  EXPECT_EQ(out, "''");
  EXPECT_EQ(TypedText(object.GetVR(0x0099, 0x0010)), "raw ");
  VR short_number(0x0028, 0x0010, 1, VR::AllocateValue(1));  // too short for its type
  EXPECT_EQ(TypedText(&short_number), "");
  object.SetStringVR(0x0010, 0x0010, "DO?E*", vrtype::PN);
  EXPECT_EQ(QuoteSQLQueryValue(object.GetVR(0x0010, 0x0010), out, db), 1);
  EXPECT_EQ(out, "?'DO_E%'");
  std::string text = "it's";
  MakeSQLStringInPlace(text, db);
  EXPECT_EQ(text, "'it''s'");
  EXPECT_EQ(LastDBColumnName(SeriesLayout), "StudyInsta");
  EXPECT_EQ(LastDBColumnName(nullptr), "null");
  EXPECT_EQ(DBColumnNameOrNull(nullptr), "null");

  DICOMDataObject bare;
  AddUndefinedStudyUID(bare);
  EXPECT_EQ(bare.GetVR(0x0020, 0x000D)->Length, 10u);
  EXPECT_EQ(bare.GetString(0x0020, 0x000D), "undefined");
  bare.SetStringVR(0x0021, 0x1071, "1.2.3", vrtype::UI, false);
  AddUndefinedSeriesUID(bare);
  EXPECT_EQ(bare.GetString(0x0020, 0x000E), "1.2.3");
}

TEST_F(DatabaseTest, UpdateRingHoldsTheLast255Texts) {
  ClearUpdateCache();
  EXPECT_EQ(FindInUpdateCache("x"), 0);
  for (int i = 0; i < 300; ++i) AddToUpdateCache("update " + std::to_string(i));
  int found = 0;
  for (int i = 0; i < 300; ++i) found += FindInUpdateCache("update " + std::to_string(i));
  EXPECT_EQ(found, 255);
  EXPECT_EQ(FindInUpdateCache("update 44"), 0);
  EXPECT_EQ(FindInUpdateCache("update 45"), 1);
  Database db;  // null back end: a delete empties the ring
  ASSERT_EQ(db.Open("", "", "", ""), 1);
  db.DeleteRecord("T", "");
  EXPECT_EQ(FindInUpdateCache("update 299"), 0);
}

TEST_F(DatabaseTest, ColumnDefinitionsAndSchemaKinds) {
  LoadShippedLayout();
  std::string out;
  MakeColumnDefinitions(PatientLayout, out, 0);
  EXPECT_EQ(out.rfind("PatientID  varchar(64) PRIMARY KEY not null, PatientNam  varchar(64), "
                      "PatientBir char(8) ",
                      0),
            0u)
      << out;
  MakeColumnDefinitions(PatientLayout, out, 1);
  EXPECT_EQ(out.find("PRIMARY KEY"), std::string::npos);
  MakeColumnDefinitions(WorkListLayout, out, 0);
  EXPECT_EQ(out.find("PRIMARY KEY"), std::string::npos);
  EXPECT_EQ(out.find("---"), std::string::npos);  // sequence markers are no columns
  MakeColumnList(WorkListLayout, out);
  EXPECT_EQ(out.rfind("AccessionN, PatientID, PatientNam", 0), 0u);

  for (const auto& [limit, expected] :
       std::map<std::string, std::string>{{"200", "ObjectFile  varchar(200)"},
                                          {"300", "ObjectFile  varchar(255)"},
                                          {"0", "ObjectFile  varchar(255)"}}) {
    Settings({{"SqLite", "1"}, {"MaxFieldLength", limit}}, 4);
    Database db;
    ASSERT_EQ(db.Open((folder_ / ("s" + limit + ".db")).string(), "", "", ""), 1);
    InitializeTables(kSchemaPlain, db);
    EXPECT_NE(debug_.find(expected), std::string::npos) << limit;
  }
  EXPECT_EQ(debug_.find("PRIMARY KEY"), std::string::npos);   // kind 1: no keys
  EXPECT_EQ(debug_.find("Create Index"), std::string::npos);  // and no indexes
  debug_.clear();
  Settings({{"SqLite", "1"}}, 4);
  Database db;
  ASSERT_EQ(db.Open((folder_ / "k0.db").string(), "", "", ""), 1);
  InitializeTables(kSchemaWithIndexes, db);
  for (const char* index : {"study_lnk", "series_lnk", "series_pat", "images_lnk", "images_pat",
                            "images_file", "mods_old", "mods_stage", "mods_joint", "mods_back"})
    EXPECT_NE(debug_.find(std::string("Index             : ") + index), std::string::npos) << index;
  EXPECT_EQ(debug_.find("***Failed SQLITEExec : CREATE"), std::string::npos) << debug_;
}

}  // namespace

}  // namespace tarvo
