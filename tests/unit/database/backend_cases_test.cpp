// One table of cases, run on every back end: SQLite, the dBase engine, a real
// PostgreSQL and a real MariaDB (each started here in a temporary folder on a
// free loopback port) and ODBC through the SQLite ODBC driver. A server that
// cannot start fails its cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "database/database.h"
#include "database/environment.h"
#include "database/schema.h"
#include "database/sql_text.h"
#include "database/sql_value.h"
#include "support/database_environment.h"
#include "support/database_servers.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

using test_support::ServerInfo;
using test_support::UniqueSuffix;

// How one back end is reached.
struct Target {
  // Base settings of the back end. Install copies them and lays a test's own settings on top, so
  // this map keeps what SetUp put there.
  std::map<std::string, std::string> settings;
  // Stays empty for SQLite, dBase and ODBC. The two servers get theirs from ServerInfo, and the
  // login tests overwrite it to point at a dead port.
  std::string sql_host;
  // What data_source holds depends on the back end: a file path for SQLite, a folder with a
  // trailing slash for dBase, a section name of odbc.ini for ODBC and a database name for the
  // servers.
  std::string data_source, user, password;
};

// The parameter names the back end and selects the branch in SetUp; it also becomes part of the
// folder and table names. GoogleTest builds a new fixture for each test, so folder_, target_ and
// log_ start afresh every time, while a test that loops over settings keeps the same data source
// for all its rounds.
class BackendCases : public ::testing::TestWithParam<std::string> {
 protected:
  // Fills target_ first and installs it last, since Install reads target_. A server that did not
  // start fails the assertion here; GoogleTest then skips the test body but still runs TearDown.
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvo_cases_" + GetParam() + "_" + UniqueSuffix());
    fs::create_directories(folder_);
    const std::string kind = GetParam();
    if (kind == "sqlite") {
      target_.settings["SqLite"] = "1";
      target_.data_source = (folder_ / "cases.db").string();
    } else if (kind == "dbase") {
      target_.data_source = folder_.string() + "/";
      target_.settings["IndexDBF"] = "10";
    } else if (kind == "odbc") {
      const fs::path ini = folder_ / "odbc.ini";
      // The temporary stream closes at the end of this statement, so the file is complete on disk
      // before ODBCINI points at it.
      std::ofstream(ini) << "[tarvo_cases]\nDriver=SQLite3\nDatabase="
                         << (folder_ / "odbc.db").string() << "\nTimeout=60000\n";
      // The environment belongs to the whole process. Overwriting matters because an earlier ODBC
      // test left the variable pointing into its own folder, which TearDown has removed.
      setenv("ODBCINI", ini.c_str(), 1);
      target_.data_source = "tarvo_cases";
    } else {
      const ServerInfo& server = test_support::DatabaseServerInfo(kind);
      ASSERT_TRUE(server.failure.empty()) << kind << " server could not start: " << server.failure;
      // Any name not matched above lands in this branch, and any but "postgres" gets the "Mysql"
      // key, so "mariadb" runs under that setting.
      target_.settings[kind == "postgres" ? "Postgres" : "Mysql"] = "1";
      target_.sql_host = server.host;
      target_.data_source = server.database;
      target_.user = server.user;
      target_.password = server.password;
    }
    // Every test starts with the plain settings in force. A test that needs others calls Install
    // again before it opens a Database.
    Install({});
  }

  void TearDown() override {
    // The error_code overload reports a failed removal through its argument instead of throwing,
    // so leftovers in the folder do not fail a test.
    std::error_code error;
    fs::remove_all(folder_, error);
  }

  // Installs the back end's settings plus `extra`.
  void Install(std::map<std::string, std::string> extra, int debug_level = 0) {
    // Works on a copy, so extras do not pile up from call to call: after UTF8ToDB is installed in
    // one round, a round that does not name it gets target_.settings alone. Where both name a key,
    // the extra wins.
    auto settings = target_.settings;
    for (auto& [key, value] : extra) settings[key] = value;
    test_support::InstallDatabaseEnvironment(settings, log_, target_.sql_host, debug_level);
  }

  bool Open(Database& db) {
    return db.Open(target_.data_source, target_.user, target_.password, "ignored") == 1;
  }

  std::string TableName(const std::string& stem) { return stem + "_" + GetParam(); }

  // Being a void function lets it use ASSERT_EQ, but a failure returns from this helper alone and
  // the calling test goes on to its next statement.
  void MakeTable(Database& db, const std::string& table) {
    // The result is ignored because on first use there is no table to delete. The call is needed
    // for tests that loop over settings: they make the same table again on the same data source,
    // and rows of the last round would spoil the counts.
    db.DeleteTable(table);
    // The widths bound what tests may store: 16 characters of key, 64 of value, 10 in N. The
    // primary key is what makes a second row with the same K a duplicate on the back ends that
    // have keys.
    ASSERT_EQ(db.CreateTable(table,
                             "K  varchar(16) PRIMARY KEY not null, V  varchar(64), N  varchar(10)"),
              1)
        << log_->Text();
  }

  // Rows of `table` matching `where`, as key -> value.
  std::map<std::string, std::string> Rows(Database& db, const std::string& table,
                                          const std::string& where) {
    // Rows that share a key collapse into one entry, so the size of the map counts distinct keys,
    // not records.
    std::map<std::string, std::string> rows;
    // EXPECT is used here because ASSERT needs a function returning void. A failed query is
    // recorded and the function carries on.
    EXPECT_EQ(db.Query(table, "K, V", where, ""), 1) << where << "\n" << log_->Text();
    char key[32], value[128];
    long long key_length = 0, value_length = 0;
    // Columns are bound once, after the query and before the first fetch. Each NextRecord refills
    // the same two buffers, so the loop copies them into strings before it fetches again.
    EXPECT_EQ(db.BindField(1, kBindText, key, sizeof key, &key_length), 1);
    EXPECT_EQ(db.BindField(2, kBindText, value, sizeof value, &value_length), 1);
    while (db.NextRecord()) rows[key] = value;
    return rows;
  }

  // Counts records rather than keys, unlike Rows. It selects AccessTime, so it suits tables that
  // have that column, and returns -1 when the query fails, which keeps a missing table apart from
  // an empty one.
  int Count(Database& db, const std::string& table) {
    int count = 0;
    if (!db.Query(table, "AccessTime", "", "")) return -1;
    char cell[32];
    db.BindField(1, kBindText, cell, sizeof cell, nullptr);
    while (db.NextRecord()) ++count;
    return count;
  }

  // Pads to two digits: Key(3) is "k03" and Key(12) is "k12". Tests that write such keys as
  // literals depend on this form.
  std::string Key(int i) { return (i < 10 ? "k0" : "k") + std::to_string(i); }

  std::string Log() { return log_->Text(); }

  fs::path folder_;
  Target target_;
  // Shared with the installed environment, which writes to it, while the tests read it through
  // Log() for their checks and failure messages.
  std::shared_ptr<test_support::DatabaseLog> log_ = std::make_shared<test_support::DatabaseLog>();
};

// Values that end a literal, escape, act as wildcards or split lists if
// handled carelessly. None differs from another only in letter case or
// accents, since some back ends compare without regard to those.
const std::vector<std::string> kValues = {
    "O'Brien",
    "back\\slash",
    "end\\",
    "\\'; DROP TABLE x; --",
    "100%",
    "1000",
    "a_b",
    "aXb",
    "[x]",
    "x",
    "a,b",
    "M\xfcller",
    "x' OR '1'='1",
    "two\\\\",
    "q''q",
    "%",
    "_",
    "\\%",
    "E'e'",
    "it's, fine",
};

// Models what a "prefix*" condition should match, so a test can work out the expected rows itself.
// Letter case is ignored, and an empty prefix matches every text.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  // Keeps the loop below from reading past the end of a text shorter than the prefix.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

TEST_P(BackendCases, ValuesComeBackAsStoredAndMatchOnlyThemselves) {
  struct Flags {
    const char* double_backslash;
    const char* escape_constants;
  };
  // Each pair is DoubleBackSlashToDB, then UseEscapeStringConstants. SQLite and ODBC run these two
  // variants; the other back ends run four, adding the two with doubled backslashes.
  std::vector<Flags> variants = {{"0", "0"}, {"0", "1"}};
  if (GetParam() != "sqlite" && GetParam() != "odbc") {
    variants.push_back({"1", "0"});
    variants.push_back({"1", "1"});
  }
  for (const Flags& flags : variants) {
    SCOPED_TRACE(std::string("DoubleBackSlashToDB=") + flags.double_backslash +
                 " UseEscapeStringConstants=" + flags.escape_constants);
    Install({{"DoubleBackSlashToDB", flags.double_backslash},
             {"UseEscapeStringConstants", flags.escape_constants}});
    Database db;
    ASSERT_TRUE(Open(db)) << Log();
    const std::string table = TableName("quoting");
    MakeTable(db, table);
    // Read after Install, so that the literals are written under the settings of this round.
    const SqlTextFlags text_flags = CurrentSqlTextFlags();
    // With DoubleBackSlashToDB on, a value holding a backslash need not come back as it was given.
    // Such values are still inserted and counted, but left out of the exact comparisons below.
    const bool lossy = *flags.double_backslash == '1';
    for (size_t i = 0; i < kValues.size(); ++i)
      ASSERT_EQ(db.AddRecord(table, "K, V",
                             QuoteSqlLiteral(Key(int(i)), db.Dialect(), text_flags) + ", " +
                                 QuoteSqlLiteral(kValues[i], db.Dialect(), text_flags)),
                1)
          << kValues[i] << "\n"
          << Log();

    const auto all = Rows(db, table, "");
    // Fatal on purpose: with all keys present, the at() calls below cannot throw.
    ASSERT_EQ(all.size(), kValues.size()) << Log();
    for (size_t i = 0; i < kValues.size(); ++i) {
      const bool backslash = kValues[i].find('\\') != std::string::npos;
      if (!(lossy && backslash)) {
        EXPECT_EQ(all.at(Key(int(i))), kValues[i]);
      }
    }
    for (size_t i = 0; i < kValues.size(); ++i) {
      const std::string& value = kValues[i];
      if (lossy && value.find('\\') != std::string::npos) continue;
      // An equality must find one row, the value's own. The list holds near neighbours for this:
      // "100%" must not find "1000", nor "a_b" find "aXb", as they would if % or _ acted as
      // wildcards.
      const auto exact =
          Rows(db, table, MakeCondition("V", QuoteSqlCondition(value, db.Dialect(), text_flags)));
      EXPECT_EQ(exact.size(), 1u) << value;
      EXPECT_EQ(exact.count(Key(int(i))), 1u) << value;

      // Expected keys for the value followed by *, the one wildcard meant here. For "x" these are
      // k09 ("x") and k12 ("x' OR '1'='1"); for "100%" it is k04 alone, since the percent sign
      // must still count as itself.
      std::set<std::string> expected;
      for (size_t j = 0; j < kValues.size(); ++j)
        if (StartsWithNoCase(kValues[j], value)) expected.insert(Key(int(j)));
      std::set<std::string> found;
      for (const auto& [key, v] :
           Rows(db, table,
                MakeCondition("V", QuoteSqlCondition(value + "*", db.Dialect(), text_flags))))
        found.insert(key);
      EXPECT_EQ(found, expected) << "pattern " << value << "*";
    }
    // Nothing a value held reached the statement itself.
    EXPECT_EQ(Rows(db, table, "").size(), kValues.size());
  }
}

TEST_P(BackendCases, Utf8ToDbWritesLatin1ValuesAsUtf8) {
  Install({{"UTF8ToDB", "1"}});
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("utf8");
  MakeTable(db, table);
  const SqlTextFlags flags = CurrentSqlTextFlags();
  ASSERT_EQ(
      db.AddRecord(table, "K, V", "'k1', " + QuoteSqlLiteral("M\xfcller", db.Dialect(), flags)), 1)
      << Log();
  // The condition is built from the same Latin-1 text as the stored value, so the row is found
  // only if conditions are converted in the same way as values.
  const auto rows =
      Rows(db, table, MakeCondition("V", QuoteSqlCondition("M\xfcller", db.Dialect(), flags)));
  ASSERT_EQ(rows.size(), 1u) << Log();
  // Nothing converts the text back on reading: the single byte FC went in, and its UTF-8 form, the
  // two bytes C3 BC, comes out.
  EXPECT_EQ(rows.begin()->second, "M\xc3\xbcller");
}

TEST_P(BackendCases, DuplicateKeysSucceedOtherFailuresDoNot) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("dup");
  MakeTable(db, table);
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'first'"), 1) << Log();
  // A row whose key is already there counts as stored, so the call returns 1 although 'second' is
  // dropped where keys exist.
  EXPECT_EQ(db.AddRecord(table, "K, V", "'k1', 'second'"), 1) << Log();
  const auto rows = Rows(db, table, "K = 'k1'");
  if (GetParam() != "dbase") {  // the dBase engine has no keys: it keeps both
    EXPECT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.begin()->second, "first");
    // A NOT NULL violation is a failure, not a duplicate.
    EXPECT_EQ(db.AddRecord(table, "K, V", "NULL, 'v'"), 0);
    // Three asterisks mark an error line in the log, so the refused NULL must have left one.
    EXPECT_NE(Log().find("***"), std::string::npos);
    EXPECT_EQ(db.Exec("SELECT nonsense FROM " + table), 0);
  } else {
    // The dBase engine refuses a plain SELECT given to Exec.
    EXPECT_EQ(db.Exec("SELECT 1"), 0);
  }
  EXPECT_EQ(db.AddRecord(TableName("missing"), "K", "'x'"), 0);
}

TEST_P(BackendCases, UpdatesAndDeletesTouchOnlyTheirRows) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("upd");
  MakeTable(db, table);
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(db.AddRecord(table, "K, V, N", "'" + Key(i) + "', 'v" + std::to_string(i) + "', '7'"),
              1);
  const SqlTextFlags flags = CurrentSqlTextFlags();
  // Pasted into the statement without quoting, this text would end the literal for V and add a
  // second assignment that changes N. Quoted properly, it is just the new value of V and N keeps
  // its '7'.
  const std::string sneaky = "x', N = 'hacked";
  ASSERT_EQ(
      db.UpdateRecords(table, "V = " + QuoteSqlLiteral(sneaky, db.Dialect(), flags), "K = 'k03'"),
      1)
      << Log();
  auto rows = Rows(db, table, "");
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows["k03"], sneaky);
  EXPECT_EQ(rows["k02"], "v2");
  EXPECT_TRUE(Rows(db, table, "N = 'hacked'").empty());
  EXPECT_EQ(db.UpdateRecords(table, "V = 'all'", ""), 0);  // an empty condition is refused

  ASSERT_EQ(db.DeleteRecord(table, "K = 'k01'"), 1) << Log();
  rows = Rows(db, table, "");
  EXPECT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows.count("k01"), 0u);
  // Here the quoted text stands in a condition: it must find the k03 row that holds it and no
  // other, which leaves three of the five rows.
  ASSERT_EQ(db.DeleteRecord(table, "V = " + QuoteSqlLiteral(sneaky, db.Dialect(), flags)), 1);
  EXPECT_EQ(Rows(db, table, "").count("k03"), 0u);
  EXPECT_EQ(Rows(db, table, "").size(), 3u);
}

TEST_P(BackendCases, EightWritersAtOnceLoseNoRow) {
  const std::string table = TableName("writers");
  {
    // The inner scope closes this connection before the writers start.
    Database db;
    ASSERT_TRUE(Open(db)) << Log();
    MakeTable(db, table);
  }
  constexpr int kThreads = 8;
  constexpr int kRows = 25;
  // Writers count failures here instead of asserting, and the main thread checks the total once
  // they have all been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int r = 0; r < kRows; ++r) {
        Database db;  // each operation owns its connection
        if (!Open(db) ||
            db.AddRecord(table, "K, V",
                         "'t" + std::to_string(t) + "r" + std::to_string(r) + "', 'w'") != 1)
          ++failures;
      }
    });
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(failures.load(), 0) << Log();
  Database db;
  ASSERT_TRUE(Open(db));
  // 8 writers times 25 rows gives 200 distinct keys.
  EXPECT_EQ(Rows(db, table, "").size(), static_cast<size_t>(kThreads * kRows));
  EXPECT_EQ(Log().find("busy"), std::string::npos) << Log();
}

TEST_P(BackendCases, BoundBuffersNeverOverflow) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("bind");
  MakeTable(db, table);
  ASSERT_EQ(db.AddRecord(table, "K, V, N", "'k1', 'abcdefgh', '42'"), 1);
  ASSERT_EQ(db.Query(table, "V, N", "K = 'k1'", ""), 1);
  // Filled with '#' and no terminator, so the comparison below passes only if the fetch wrote the
  // terminating zero itself.
  char small[4] = {'#', '#', '#', '#'};
  uint32_t number = 0;
  // A length no fetch would report, so a value left untouched would show.
  long long length = -7;
  ASSERT_EQ(db.BindField(1, kBindText, small, sizeof small, &length), 1);
  // Column N is text; binding it as kBindULong asks for '42' to be converted to the number 42.
  ASSERT_EQ(db.BindField(2, kBindULong, &number, sizeof number, nullptr), 1);
  ASSERT_EQ(db.NextRecord(), 1);
  // The 4-byte buffer takes three characters of "abcdefgh" and the terminator. The length reported
  // is the 3 that were copied, not the 8 that are stored.
  EXPECT_STREQ(small, "abc");
  EXPECT_EQ(length, 3);
  EXPECT_EQ(number, 42u);
  EXPECT_EQ(db.NextRecord(), 0);
}

TEST_P(BackendCases, SchemaFromTheShippedLayoutStoresAnObject) {
  // The layout has to be loaded before InitializeTables and MakeInsertValues use it.
  // TARVO_SOURCE_DIR must name the source folder that contains config/dicom.sql.
  ASSERT_EQ(LoadKFactorFile(std::string(std::getenv("TARVO_SOURCE_DIR")) + "/config/dicom.sql"), 1);
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  InitializeTables(kSchemaWithIndexes, db);
  // In this test db is opened again after every InitializeTables call, before its next query.
  ASSERT_TRUE(Open(db)) << Log();
  EXPECT_EQ(db.TableExists("DICOMImages"), 1) << Log();
  EXPECT_EQ(db.TableExists("NoSuchTable"), 0) << Log();

  DICOMDataObject object;
  object.SetStringVR(0x0008, 0x0018, "1.2.3.4.5", vrtype::UI, false);
  // The quote and the final backslash must survive the quoting done by MakeInsertValues, and are
  // compared exactly further down.
  object.SetStringVR(0x0010, 0x0020, "PID'7\\", vrtype::LO);
  object.SetStringVR(0x0020, 0x000E, "1.2.3.9", vrtype::UI, false);
  object.SetStringVR(0x0020, 0x0013, "12 ", vrtype::IS);
  // A US value is a 16-bit binary number, so its two bytes are pushed as they are in memory; the
  // column is expected to hold the text "512".
  uint16_t rows = 512;
  object.Push(VR::Copy(0x0028, 0x0010, std::as_bytes(std::span(&rows, 1)), vrtype::US));
  object.SetStringVR(0x0008, 0x0023, "2024.01.31", vrtype::DA);
  const std::string file = "MAG0\\p\\x.dcm", device = "MAG0";
  ASSERT_EQ(MakeInsertValues(db, ImageLayout, "DICOMImages", object, &file, &device), 1) << Log();
  // Sending the same object again succeeds, as a duplicate does in AddRecord. That no second row
  // was stored is checked after the first fetch below.
  EXPECT_EQ(MakeInsertValues(db, ImageLayout, "DICOMImages", object, &file, &device), 1);

  std::string key;
  // Writes the UID into key as a finished SQL literal, quotes included, so it can be appended
  // directly to the condition.
  QuoteSQLValue(object.GetVR(0x0008, 0x0018), key, db);
  ASSERT_EQ(db.Query("DICOMImages",
                     "ImagePat, ImageNumbe, ImgRows, ImageDate, ObjectFile, DeviceName, AccessTime",
                     "SOPInstanc = " + key, ""),
            1)
      << Log();
  // One buffer per selected column, in the order of the query's list: cells[3] is ImageDate and
  // cells[6] is AccessTime.
  char cells[7][80] = {};
  for (int c = 0; c < 7; ++c) ASSERT_EQ(db.BindField(c + 1, kBindText, cells[c], 80, nullptr), 1);
  ASSERT_EQ(db.NextRecord(), 1) << Log();
  EXPECT_STREQ(cells[0], "PID'7\\");
  // The trailing blank of "12 " is gone, and the date below has lost its dots: 2024.01.31 is
  // stored as 20240131.
  EXPECT_STREQ(cells[1], "12");
  EXPECT_STREQ(cells[2], "512");
  EXPECT_STREQ(cells[3], "20240131");
  EXPECT_STREQ(cells[4], file.c_str());
  EXPECT_STREQ(cells[5], "MAG0");
  // AccessTime must be a multiple of 32, which means its low five bits are zero.
  EXPECT_EQ(std::atoll(cells[6]) % 32, 0);
  if (GetParam() != "dbase") {  // the dBase engine keeps no keys
    EXPECT_EQ(db.NextRecord(), 0) << "a resent object is not stored twice";
  }

  // A worklist that holds data survives a re-initialisation, except of kind 2.
  ASSERT_EQ(db.AddRecord("DICOMWorkList", "AccessionN, PatientID", "'A1', 'P1'"), 1) << Log();
  InitializeTables(kSchemaWithIndexes, db);
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Count(db, "DICOMWorkList"), 1);
  // Zero, not -1: the image table is there again and can be queried, but its row is gone, while
  // the worklist kept its own.
  EXPECT_EQ(Count(db, "DICOMImages"), 0);
  InitializeTables(kSchemaWorkListOnly, db);
  ASSERT_TRUE(Open(db));
  EXPECT_EQ(Count(db, "DICOMWorkList"), 0);
}

// The generator turns each parameter into the last part of the test's name, so a new entry must be
// unique and made of letters, digits or underscores. It also needs a branch in SetUp, since
// unknown names are taken for servers.
INSTANTIATE_TEST_SUITE_P(AllBackEnds, BackendCases,
                         ::testing::Values("sqlite", "dbase", "postgres", "mariadb", "odbc"),
                         [](const auto& info) { return info.param; });

// A refused login and an unreachable server are reported without the password.
class ServerLogins : public BackendCases {};

TEST_P(ServerLogins, RefusedAndUnreachableGiveAnErrorLineWithoutThePassword) {
  const std::string secret = "Wr0ng-S3cret";
  {
    Database db;
    // The user is the real one and the password is wrong, so it is the server that refuses the
    // login.
    EXPECT_EQ(db.Open(target_.data_source, target_.user, secret, ""), 0);
  }
  std::string log = Log();
  EXPECT_NE(log.find("***"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  // Drops the lines of the first attempt, so that the error line looked for below must come from
  // the second.
  log_->Clear();
  target_.sql_host = "127.0.0.1:1";  // nothing listens there
  // Changing target_ has no effect by itself; Install hands the new host to the environment that
  // Open uses.
  Install({});
  {
    Database db;
    EXPECT_EQ(db.Open(target_.data_source, target_.user, target_.password, ""), 0);
  }
  log = Log();
  EXPECT_NE(log.find("***"), std::string::npos) << log;
  // Searching for an empty text always succeeds, so this check needs the server's login to have a
  // password that is not empty.
  EXPECT_EQ(log.find(target_.password), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLogins, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvo

// The client libraries and the ODBC driver keep allocations past their
// unloading, out of this program's reach; the leak check of the database
// layer's own code runs in the other database tests.
extern "C" int __lsan_is_turned_off() { return 1; }

namespace tarvo {

namespace {

// Deriving a suite reuses the fixture without its tests: the cases of BackendCases are not run
// again under this name.
class PostgresOnly : public BackendCases {};

TEST_P(PostgresOnly, CreateDatabaseMakesALoginWithAQuotedPassword) {
  // Debug level 4, where other tests use 0, so the search for the password covers what is logged
  // at that level too.
  Install({}, 4);
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string password = "p'w\\x, ok";
  ASSERT_EQ(db.CreateDatabase("made_here", "made_user", password), 1) << Log();
  // The database name is not quoted into shape but refused, and the call returns 0.
  EXPECT_EQ(db.CreateDatabase("made_here; DROP TABLE x", "made_user", password), 0);
  EXPECT_EQ(Log().find(password), std::string::npos) << Log();
  Database made;
  // Logging in with the raw password shows that the server stored exactly this text, with its
  // quote, backslash, comma and blank.
  EXPECT_EQ(made.Open("made_here", "made_user", password, ""), 1) << Log();
  EXPECT_EQ(made.CreateTable("t", "a  varchar(4)"), 1) << Log();
}

// In a transaction that a duplicate has failed, the later statements are refused with only
// "current transaction is aborted": the log names the duplicate, once.
TEST_P(PostgresOnly, ATransactionFailedByADuplicateIsLoggedWithTheDuplicatesOwnError) {
  Install({}, 4);
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("failed");
  MakeTable(db, table);
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'first'"), 1) << Log();
  ASSERT_EQ(db.Exec("BEGIN"), 1) << Log();
  // The duplicate is still reported as success, although PostgreSQL has now failed the
  // transaction. The two inserts after it have new keys and are refused only for that reason.
  EXPECT_EQ(db.AddRecord(table, "K, V", "'k1', 'again'"), 1) << Log();
  EXPECT_EQ(db.AddRecord(table, "K, V", "'k2', 'new'"), 0);
  EXPECT_EQ(db.AddRecord(table, "K, V", "'k3', 'new'"), 0);
  // PostgreSQL answers COMMIT in a failed transaction by rolling back without an error, so the
  // layer must itself turn this into a 0.
  EXPECT_EQ(db.Exec("COMMIT"), 0);
  const std::string log = Log();
  const std::size_t first = log.find("duplicate key");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("the transaction failed there; its later statements were ignored"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("duplicate key", first + 1), std::string::npos) << log;  // said once
  // The server's own words for the later statements come only after the cause.
  EXPECT_GT(log.find("current transaction is aborted"), first) << log;
  // The next transaction starts clean.
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k4', 'v'"), 1) << Log();
}

INSTANTIATE_TEST_SUITE_P(Server, PostgresOnly, ::testing::Values("postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace

namespace {

// The servers' statements: a data statement seen again on a connection goes as a prepared
// statement with its literals bound. A comment at the end keeps a statement as text, which
// is what the bound form is compared with.
class ServerStatements : public BackendCases {
 protected:
  static constexpr const char* kAsText = " /* as text */";

  // How many statements this connection has run as prepared ones.
  long long PreparedRuns(Database& db) {
    // Both tables describe the session that asks, so the query has to go through the connection
    // being counted. PostgreSQL keeps plan counters for each prepared statement, which are summed;
    // MariaDB keeps one counter of executions. Returns -1 if no number could be read.
    const bool postgres = GetParam() == "postgres";
    const std::string table =
        postgres ? "pg_prepared_statements" : "information_schema.SESSION_STATUS";
    const std::string column = postgres ? "sum(generic_plans + custom_plans)" : "VARIABLE_VALUE";
    const std::string where = postgres ? "" : "VARIABLE_NAME = 'COM_STMT_EXECUTE'";
    if (db.Query(table, column, where, "") != 1) return -1;
    char cell[32] = "";
    db.BindField(1, kBindText, cell, sizeof cell, nullptr);
    if (!db.NextRecord()) return -1;
    // Reads the result to its end before the connection is used for anything else.
    while (db.NextRecord()) {
    }
    return std::atoll(cell);
  }
};

// Values that only the literal's own escapes carry: empty, blanks, quotes, backslashes in
// every arrangement, pattern characters and the Latin-1 bytes above 127.
const std::vector<std::string> kBoundValues = {
    "",       " lead", "a  b",      "'",        "''",          "\\",
    "\\\\\\", "\\'",   "a\\_b\\%c", "\\n\\t",   "E'x'",        "$1",
    "?",      "NULL",  "\xe9t\xe9", "\xa0\xff", "/* no */ --", "x'; DROP TABLE t; --",
};

TEST_P(ServerStatements, BoundValuesReachTheServerAsTheirLiteralsDid) {
  struct Flags {
    const char* double_backslash;
    const char* escape_constants;
    const char* utf8;
  };
  for (const Flags& flags : {Flags{"0", "0", "0"}, Flags{"0", "1", "0"}, Flags{"1", "0", "1"},
                             Flags{"1", "1", "0"}, Flags{"0", "0", "1"}}) {
    SCOPED_TRACE(std::string("DoubleBackSlashToDB=") + flags.double_backslash +
                 " UseEscapeStringConstants=" + flags.escape_constants + " UTF8ToDB=" + flags.utf8);
    Install({{"DoubleBackSlashToDB", flags.double_backslash},
             {"UseEscapeStringConstants", flags.escape_constants},
             {"UTF8ToDB", flags.utf8}});
    // Each round opens its own connection, so its prepared statements start from nothing under the
    // new settings.
    Database db;
    ASSERT_TRUE(Open(db)) << Log();
    const std::string table = TableName("bound");
    MakeTable(db, table);
    const SqlTextFlags text_flags = CurrentSqlTextFlags();
    const bool lossy = text_flags.double_backslash;
    auto literal = [&](const std::string& text) {
      return QuoteSqlLiteral(text, db.Dialect(), text_flags);
    };
    // Taken before the inserts, because what matters is the rise in the counter and not its value.
    const long long runs_before = PreparedRuns(db);
    ASSERT_EQ(db.AddRecord(table, "K, V", "'warm', NULL"), 1) << Log();
    for (size_t i = 0; i < kBoundValues.size(); ++i) {
      const std::string value = literal(kBoundValues[i]);
      const std::string index = std::to_string(i);
      ASSERT_EQ(db.Exec("INSERT INTO " + table + " (K, V) VALUES ('t" + index + "', " + value +
                        ")" + kAsText),
                1)
          << Log();
      ASSERT_EQ(db.AddRecord(table, "K, V", "'p" + index + "', " + value), 1) << Log();
    }
    ASSERT_EQ(db.AddRecord(table, "K, V", "'p_null', NULL"), 1) << Log();
    // The counter must rise by at least 18, one for each value. The 't' rows, sent as text, cannot
    // account for it.
    EXPECT_GE(PreparedRuns(db) - runs_before, static_cast<long long>(kBoundValues.size()))
        << "the inserts did not run as prepared statements";

    const auto rows = Rows(db, table, "");
    // 18 rows sent as text, 18 sent through AddRecord, plus 'warm' and 'p_null' make 38.
    ASSERT_EQ(rows.size(), 2 * kBoundValues.size() + 2) << Log();
    for (size_t i = 0; i < kBoundValues.size(); ++i) {
      const std::string index = std::to_string(i);
      // The two paths are compared with each other and not with the original value, so the check
      // also holds where DoubleBackSlashToDB changes what is stored.
      EXPECT_EQ(rows.at("p" + index), rows.at("t" + index)) << kBoundValues[i];
      // An equality and a pattern find the same rows either way.
      for (const std::string& find : {kBoundValues[i], kBoundValues[i] + "*"}) {
        const std::string where =
            MakeCondition("V", QuoteSqlCondition(find, db.Dialect(), text_flags));
        const auto as_text = Rows(db, table, where + kAsText);
        EXPECT_EQ(Rows(db, table, where), as_text) << find;
        // DoubleBackSlashToDB writes a run of backslashes as one: such a value no longer
        // finds itself, on either path.
        if (!(lossy && find.find('\\') != std::string::npos)) {
          // Checks that the value's own row is among those found, not that it is alone: a pattern
          // may match others, as "'*" also matches "''".
          EXPECT_EQ(as_text.count("t" + index), 1u) << find;
        }
      }
    }
    std::map<std::string, std::string> nulls = Rows(db, table, "V IS NULL");
    // The two are 'warm' and 'p_null'. Neither the empty string nor the text "NULL" may turn into
    // a null on the way.
    EXPECT_EQ(nulls.size(), 2u);
    EXPECT_EQ(nulls.count("p_null"), 1u);
  }
}

// A server that reads backslashes otherwise than our literals are written (PostgreSQL with
// standard_conforming_strings off, MariaDB with NO_BACKSLASH_ESCAPES) still stores each value
// as written, a value ending in a backslash and a quote among them, and nothing it holds
// reaches the statement.
TEST_P(ServerStatements, ValuesAreStoredAsWrittenWhateverTheServersBackslashMode) {
  const bool postgres = GetParam() == "postgres";
  std::string restore;
  if (postgres) {
    // The PostgreSQL client library reads PGOPTIONS when it connects, so the variable is set
    // before Open and removed right after. The connection keeps the mode.
    ASSERT_EQ(setenv("PGOPTIONS", "-c standard_conforming_strings=off", 1), 0);
  } else {
    Database admin;
    ASSERT_TRUE(Open(admin)) << Log();
    ASSERT_EQ(admin.Query("DUAL", "@@GLOBAL.sql_mode", "", ""), 1) << Log();
    char mode[512] = "";
    admin.BindField(1, kBindText, mode, sizeof mode, nullptr);
    ASSERT_TRUE(admin.NextRecord());
    // Keeps the server's present mode so it can be put back; the setting is global and would
    // otherwise reach the connections of later tests.
    restore = mode;
    // A global sql_mode applies to sessions started afterwards. The connection opened next takes
    // it and keeps it when the global value is restored.
    ASSERT_EQ(admin.Exec("SET GLOBAL sql_mode = 'NO_BACKSLASH_ESCAPES'"), 1) << Log();
  }
  Database db;
  // The result is kept and asserted later, so that the mode is restored even when this Open fails.
  const bool opened = Open(db);
  if (postgres) {
    unsetenv("PGOPTIONS");
  } else {
    Database admin;
    ASSERT_TRUE(Open(admin)) << Log();
    ASSERT_EQ(admin.Exec("SET GLOBAL sql_mode = '" + restore + "'"), 1) << Log();
  }
  ASSERT_TRUE(opened) << Log();
  const std::string table = TableName("modes");
  MakeTable(db, table);
  const SqlTextFlags flags = CurrentSqlTextFlags();
  for (size_t i = 0; i < kBoundValues.size(); ++i) {
    const std::string value = QuoteSqlLiteral(kBoundValues[i], db.Dialect(), flags);
    const std::string key = "'k" + std::to_string(i) + "'";
    ASSERT_EQ(
        db.Exec("INSERT INTO " + table + " (K, V) VALUES (" + key + ", " + value + ")" + kAsText),
        1)
        << kBoundValues[i] << "\n"
        << Log();
    ASSERT_EQ(db.AddRecord(table, "K, V", "'p" + std::to_string(i) + "', " + value), 1) << Log();
  }
  const auto rows = Rows(db, table, "");
  ASSERT_EQ(rows.size(), 2 * kBoundValues.size());
  for (size_t i = 0; i < kBoundValues.size(); ++i) {
    // No backslash setting is installed here, so both rows must equal the original value exactly,
    // not merely each other.
    EXPECT_EQ(rows.at("k" + std::to_string(i)), kBoundValues[i]);
    EXPECT_EQ(rows.at("p" + std::to_string(i)), kBoundValues[i]);
  }
}

// A statement the server will not prepare runs as text, and the transaction around the
// attempt stays whole.
TEST_P(ServerStatements, AStatementTheServerWillNotPrepareLeavesTheTransactionWhole) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("refused");
  MakeTable(db, table);
  ASSERT_EQ(db.Exec("BEGIN"), 1) << Log();
  // Repeated because a statement is prepared only once it has been seen before on the connection.
  // With 'x' as a bound parameter, IS NULL gives PostgreSQL nothing to derive its type from.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(db.Exec("SELECT K FROM " + table + " WHERE 'x' IS NULL"), 1) << Log();
  // In PostgreSQL any error inside a transaction fails all that follows, so this insert and the
  // COMMIT succeed only if the refused attempt was kept from affecting the transaction.
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'v'"), 1) << Log();
  ASSERT_EQ(db.Exec("COMMIT"), 1) << Log();
  EXPECT_EQ(Rows(db, table, "").size(), 1u);
}

// A transaction whose rows the server did not keep never reports a successful commit.
TEST_P(ServerStatements, ACommitReportsSuccessOnlyWhenTheRowsWereKept) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("commit");
  MakeTable(db, table);
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'first'"), 1) << Log();
  ASSERT_EQ(db.Exec("BEGIN"), 1) << Log();
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k2', 'new'"), 1) << Log();
  EXPECT_EQ(db.AddRecord(table, "K, V", "'k1', 'again'"), 1) << Log();  // a duplicate
  // Both outcomes are accepted as long as they agree with the table. Where a duplicate undoes just
  // its own statement, the commit returns 1 and k2 is there; where it fails the whole transaction,
  // the commit returns 0 and k2 is absent.
  const int committed = db.Exec("COMMIT");
  if (!committed) db.Exec("ROLLBACK");
  EXPECT_EQ(Rows(db, table, "K = 'k2'").size(), committed ? 1u : 0u) << Log();
}

// A connection that the server ended fails its next statement; the one after makes it again,
// and its statements are prepared anew there.
TEST_P(ServerStatements, StatementsArePreparedAgainAfterTheServerEndsTheConnection) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("again");
  MakeTable(db, table);
  // Several inserts of one shape, so that the old connection holds a prepared statement when it is
  // ended.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(db.AddRecord(table, "K, V", "'k" + std::to_string(i) + "', 'it''s'"), 1) << Log();
  {
    Database killer;
    ASSERT_TRUE(Open(killer)) << Log();
    if (GetParam() == "postgres") {
      // Ends every session on this database except the one that asks, which includes the one held
      // by db.
      ASSERT_EQ(killer.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                            "datname = current_database() AND pid <> pg_backend_pid()"),
                1)
          << Log();
    } else {
      ASSERT_EQ(killer.Query("information_schema.PROCESSLIST", "ID",
                             "ID <> CONNECTION_ID() AND DB = DATABASE()", ""),
                1)
          << Log();
      char id[32];
      killer.BindField(1, kBindText, id, sizeof id, nullptr);
      // The ids are collected first, because the KILL statements go over the same connection that
      // is delivering the list.
      std::vector<std::string> ids;
      while (killer.NextRecord()) ids.push_back(id);
      ASSERT_FALSE(ids.empty());
      for (const std::string& other : ids) killer.Exec("KILL " + other);
    }
  }
  // Ending a session is a request the server carries out on its own time, so the test waits before
  // it uses the dead connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The failed insert must not be repeated behind the caller's back either: the six rows counted
  // at the end leave no room for 'lost'.
  EXPECT_EQ(db.AddRecord(table, "K, V", "'lost', 'v'"), 0) << "a false success";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the reconnect pause
  for (int i = 3; i < 6; ++i)
    ASSERT_EQ(db.AddRecord(table, "K, V", "'k" + std::to_string(i) + "', 'it''s'"), 1) << Log();
  // Both servers keep these counters per session, so a count of at least 1 must come from
  // statements run since the reconnect.
  EXPECT_GE(PreparedRuns(db), 1) << "nothing was prepared on the new connection";
  const auto rows = Rows(db, table, "");
  EXPECT_EQ(rows.size(), 6u);
  for (const auto& [key, value] : rows) EXPECT_EQ(value, "it's") << key;
}

// A table made anew with other column widths under a connection's prepared statements: at
// most the first statement of a shape fails, and the next finds the new rows.
TEST_P(ServerStatements, PreparedStatementsServeATableMadeAnew) {
  Database db;
  ASSERT_TRUE(Open(db)) << Log();
  const std::string table = TableName("anew");
  MakeTable(db, table);
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'old'"), 1) << Log();
  // Repeating the query brings it to its prepared form, with the old column widths, before the
  // table is replaced.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Rows(db, table, "K = 'k1'").size(), 1u);
  ASSERT_EQ(db.DeleteTable(table), 1) << Log();
  ASSERT_EQ(db.CreateTable(table, "K  varchar(8) PRIMARY KEY not null, V  varchar(300)"), 1)
      << Log();
  ASSERT_EQ(db.AddRecord(table, "K, V", "'k1', 'new'"), 1) << Log();
  // PostgreSQL refuses a prepared query whose result columns have changed type, so one failure is
  // allowed. The second attempt has to succeed.
  if (db.Query(table, "K, V", "K = 'k1'", "") != 1) {
    ASSERT_EQ(db.Query(table, "K, V", "K = 'k1'", ""), 1) << Log();
  }
  char key[16], value[400];
  long long width = 0;
  ASSERT_EQ(db.BindField(1, kBindText, key, sizeof key, nullptr), 1);
  ASSERT_EQ(db.BindField(2, kBindText, value, sizeof value, &width), 1);
  // Checked before the first fetch: BindField puts the column's width into this variable, and a
  // fetch replaces it with the length of the value read.
  EXPECT_EQ(width, 300);  // the new column's width
  ASSERT_TRUE(db.NextRecord());
  EXPECT_STREQ(value, "new");
  EXPECT_FALSE(db.NextRecord());
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerStatements, ::testing::Values("postgres", "mariadb"),
                         [](const auto& info) { return info.param; });

}  // namespace

}  // namespace tarvo
