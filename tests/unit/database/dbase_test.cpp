// The dBase engine: its files, locks, matching and the SQL texts it reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "database/database.h"
#include "database/dbase/dbase_file.h"
#include "database/dbase/dbase_lock.h"
#include "database/dbase/dbase_match.h"
#include "database/environment.h"
#include "platform/process.h"
#include "runtime/run_mode.h"

namespace tarvo {

namespace {

namespace fs = std::filesystem;

// Gives a test its own table folder and an installed environment whose log text gathers in log_.
// SetUp installs default settings and clears RunMode, which is a global that an earlier test may
// have changed; TearDown removes the folder with its tables.
class DBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("tarvo_dbase_" + std::to_string(std::random_device{}()) +
                                           std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
    Settings({});
    tarvo::RunMode = 0;  // no packing or indexing unless a test asks
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The lambda keeps its own copy of the values, so it stays valid after this call returns. A key
  // that is not in the map yields the caller's fallback, which makes Settings({}) mean defaults
  // throughout.
  void Settings(std::map<std::string, std::string> values) {
    DatabaseEnvironment environment;
    environment.setting = [values](std::string_view key, std::string_view fallback) {
      const auto found = values.find(std::string(key));
      return found == values.end() ? std::string(fallback) : found->second;
    };
    // The target is ignored, so console and debug text end up in one string and a test can search
    // log_ without knowing where a message went. The lock keeps appends from different threads
    // apart.
    environment.log = [this](DbLogTarget, std::string_view text) {
      std::lock_guard<std::mutex> hold(log_lock_);
      log_.append(text);
    };
    environment.non_threaded = [] { return true; };
    SetDatabaseEnvironment(environment);
  }

  // Ends in a slash because callers append file names to it directly, as in Folder() + "T99.dbf".
  std::string Folder() const { return folder_.string() + "/"; }

  // Returns void because ASSERT_EQ can only be used in a void function; the log is printed with a
  // failure to show which table was refused.
  void Open(Database& db) { ASSERT_EQ(db.Open(Folder(), "", "", ""), 1) << log_; }

  // Values of `column` for the rows matching `where`, in record order.
  std::vector<std::string> Select(Database& db, const std::string& table, const std::string& column,
                                  const std::string& where) {
    std::vector<std::string> out;
    // A failed query yields one marker string instead of an empty list. A test that expects {}
    // therefore also checks that the query itself succeeded.
    if (!db.Query(table, column, where, "")) return {"(query failed)"};
    char cell[300];
    // Bound once, before the first fetch; NextRecord then refills the same buffer for each row,
    // which is why the loop copies it into a string.
    db.BindField(1, kBindText, cell, sizeof cell, nullptr);
    while (db.NextRecord()) out.push_back(cell);
    return out;
  }

  // Column order matters to the tests: counted from zero, ImagePat is field 2. There is no
  // PatientID column here, and AccessTime is the only numeric one.
  void MakeImages(Database& db) {
    ASSERT_EQ(
        db.CreateTable("DICOMImages",
                       "SOPInstanc  varchar(64) PRIMARY KEY not null, ImageNumbe  varchar(12), "
                       "ImagePat  varchar(64), SeriesInst  varchar(64), AccessTime  int"),
        1);
  }

  fs::path folder_;
  std::mutex log_lock_;
  std::string log_;
};

// Checks the written file with an independent reader, so an error shared by this engine's writer
// and reader would still show. It needs /usr/bin/python3 with the dbfread module.
TEST_F(DBaseTest, DbfreadReadsOurTables) {
  Database db;
  Open(db);
  MakeImages(db);
  ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImageNumbe, PatientID, SeriesInst, AccessTime",
                         "'1.2.3', '7', 'P,1', '1.2.9', 1234"),
            1);
  // Columns left out of the list stay blank, and the doubled quote in the literal is stored as
  // one.
  ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat", "'1.2.4', 'O''Brien'"), 1);
  // Closed first, because the file is now read from outside this connection.
  db.Close();
  ASSERT_TRUE(fs::exists(folder_ / "DICOMImages.DBF"));
  const fs::path out = folder_ / "dbfread.out";
  platform::ProcessOptions options;
  options.output_file = out;
  // The table path is passed as an argument, sys.argv[1], and not pasted into the script, so its
  // characters need no Python quoting. Strict decoding makes a stray byte an error instead of a
  // replaced character.
  const auto code = platform::RunProcess(
      {"/usr/bin/python3", "-c",
       "import sys, dbfread\n"
       "t = dbfread.DBF(sys.argv[1], encoding='latin-1', char_decode_errors='strict')\n"
       "print([f.name for f in t.fields])\n"
       "for r in t: print('|'.join(str(v) for v in r.values()))\n",
       (folder_ / "DICOMImages.DBF").string()},
      std::chrono::seconds(30), options);
  // Must come before the uses of *code below, since reading an empty optional is undefined.
  ASSERT_TRUE(code.has_value());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(*code, 0) << text;
  // The file holds the field names in capitals although the table was created with mixed case.
  EXPECT_NE(text.find("['SOPINSTANC', 'IMAGENUMBE', 'IMAGEPAT', 'SERIESINST', 'ACCESSTIME']"),
            std::string::npos)
      << text;
  // ImagePat took the PatientID value; the comma inside the literal stayed in it.
  EXPECT_NE(text.find("1.2.3|7|P,1|1.2.9|1234"), std::string::npos) << text;
  // The searched text stops before AccessTime, so it does not matter how the reader prints a
  // number that was not set.
  EXPECT_NE(text.find("1.2.4||O'Brien||"), std::string::npos) << text;
}

// A table file's bytes with another stored header length.
std::string WithHeaderLength(std::string bytes, int length) {
  // The length sits in bytes 8 and 9, low byte first: 3233 is 0x0CA1, so byte 8 becomes 0xA1 and
  // byte 9 becomes 0x0C. The string is taken by value, leaving the caller's good copy untouched.
  bytes[8] = static_cast<char>(length & 0xff);
  bytes[9] = static_cast<char>(length >> 8);
  return bytes;
}

// Each kind of damage must give its own error code from dbase_open and make Database::Open refuse
// the whole folder. A wrong record count is milder: the table still opens, and only reads past the
// real data fail.
TEST_F(DBaseTest, DamagedFilesGiveAnErrorAndNoCrash) {
  std::vector<std::string> specs = {"A:C10", "B:N5"};
  DBaseHandle table;
  const std::string path = (folder_ / "T.DBF").string();
  ASSERT_EQ(dbase_create(path, specs, table), 0);
  ASSERT_EQ(dbase_write_record(*table, 0, {std::string("x"), std::string("42")}, false), 0);
  // The handle is dropped so that the bytes read next are those of a finished, closed table.
  table.reset();
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Truncates on opening, so a short damaged file keeps no tail of the longer one written before
  // it.
  auto write = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  // The good file has two fields, so its header is 32 + 2 * 32 + 1 = 97 bytes: 20 cuts the fixed
  // part, 70 cuts the descriptors, and index 96 is the end mark. Length 3232 is 32 + 100 * 32 and
  // passes the length check, while 3233 does not. With the end mark overwritten, the run of Z
  // makes the file longer than 3232 bytes, so the scan for the mark runs out of allowed fields and
  // not out of file.
  struct Damage {
    const char* what;
    std::function<std::string(std::string)> make;
    int code;
  } damages[] = {
      {"empty file", [](std::string) { return std::string(); }, kDBaseShortHeader},
      {"cut header", [](std::string s) { return s.substr(0, 20); }, kDBaseShortHeader},
      {"header length 63", [](std::string s) { return WithHeaderLength(s, 63); },
       kDBaseBadHeaderLength},
      {"header length 3233", [](std::string s) { return WithHeaderLength(s, 3233); },
       kDBaseBadHeaderLength},
      {"no descriptor end",
       [](std::string s) {
         s = WithHeaderLength(s, 3232);
         s[96] = 'X';
         return s + std::string(3300, 'Z');
       },
       kDBaseTooManyFields},
      {"cut descriptors", [](std::string s) { return s.substr(0, 70); }, kDBaseShortHeader},
  };
  // Both handles live inside the loop body, so they are gone before the next damaged file is
  // written over this one.
  for (const Damage& damage : damages) {
    write(damage.make(good));
    DBaseHandle opened;
    EXPECT_EQ(dbase_open(path, opened), damage.code) << damage.what;
    Database db;
    EXPECT_EQ(db.Open(Folder(), "", "", ""), 0) << damage.what;
  }
  EXPECT_NE(log_.find("*** Open dbase"), std::string::npos);
  // A record count beyond the file's end reads as no further record.
  std::string counted = good;
  // Byte 4 is the low byte of the stored record count, which goes from 1 to 50 while the file
  // still holds one record.
  counted[4] = 50;
  write(counted);
  Database db;
  Open(db);
  EXPECT_EQ(Select(db, "T", "A", "").size(), 1u);
  std::vector<std::string_view> texts;
  DBaseHandle opened;
  ASSERT_EQ(dbase_open(path, opened), 0);
  // Record 10 is below the stored count of 50 but past the data, hence a short read. Record 50
  // fails already on its number, since valid numbers run from 0 to 49.
  EXPECT_EQ(dbase_read_record(*opened, 10, texts), kDBaseShortRead);
  EXPECT_EQ(dbase_read_record(*opened, 50, texts), kDBaseBadRecordNumber);
}

// Follows records through append, overwrite, delete mark and pack, then compares the raw bytes. A
// record takes 1 + 5 + 5 = 11 bytes: the delete flag and two fields of five.
TEST_F(DBaseTest, RecordsFieldsAndHeader) {
  DBaseHandle table;
  const std::string path = (folder_ / "R.DBF").string();
  ASSERT_EQ(dbase_create(path, {"NAME:C5", "NUM:N5"}, table), 0);
  // A new record goes exactly at the current count. The table is empty, so number 1 would leave a
  // gap and is refused, while 0 appends.
  EXPECT_EQ(dbase_write_record(*table, 1, {std::string("x"), std::nullopt}, false),
            kDBaseBadRecordNumber);
  ASSERT_EQ(dbase_write_record(*table, 0, {std::string("AB"), std::string("42")}, false), 0);
  // Values wider than their field are cut at the right, for numbers too: CDEFGHI is stored as
  // CDEFG and 1234567 as 12345.
  ASSERT_EQ(dbase_write_record(*table, 1, {std::string("CDEFGHI"), std::string("1234567")}, false),
            0);
  ASSERT_EQ(dbase_write_record(*table, 2, {std::string("del"), std::string("3")}, false), 0);
  const uint32_t counter = table->ChangeCounter();
  // A nullopt leaves the stored field alone and the 42 equals what is there. The change counter
  // still rises by one, so it counts such a write as well.
  ASSERT_EQ(dbase_write_record(*table, 0, {std::nullopt, std::string("42")}, false),
            0);  // no change
  EXPECT_EQ(table->ChangeCounter(), counter + 1);
  std::vector<std::string_view> texts;
  ASSERT_EQ(dbase_read_record(*table, 0, texts), 0);
  EXPECT_EQ(texts[0], "AB");
  EXPECT_EQ(texts[1], "42");
  ASSERT_EQ(dbase_read_record(*table, 1, texts), 0);
  EXPECT_EQ(texts[0], "CDEFG");
  EXPECT_EQ(texts[1], "12345");
  // With both fields nullopt, only the delete flag changes. Reading the record then returns 1
  // instead of 0, so callers must tell 1 (deleted) from the error codes.
  ASSERT_EQ(dbase_write_record(*table, 1, {std::nullopt, std::nullopt}, true), 0);
  ASSERT_EQ(dbase_read_record(*table, 1, texts), 1);
  table.reset();

  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // A fixed part of 32 bytes, two descriptors of 32 and one end mark give 97.
  const size_t header = 32 * 2 + 33;
  // The leading blank is the flag of a live record. Text is padded on the right and numbers on the
  // left, so six blanks stand between AB and 42.
  EXPECT_EQ(bytes.substr(header, 11), " AB      42");
  ASSERT_EQ(bytes.back(), '\x1a');

  ASSERT_EQ(dbase_open(path, table), 0);
  // Packing drops deleted record 1 and moves the later ones down, so record 2 becomes record 1.
  // Its text "del" is plain data; that record was not marked deleted.
  ASSERT_EQ(dbase_pack(*table), 0);
  EXPECT_EQ(table->RecordCount(), 2u);
  ASSERT_EQ(dbase_read_record(*table, 1, texts), 0);
  EXPECT_EQ(texts[0], "del");
  table.reset();
  // The file shrinks with the pack: 97 + 2 * 11 + 1 = 120 bytes, the last being the end-of-file
  // mark.
  EXPECT_EQ(fs::file_size(path), header + 2 * 11 + 1);
}

TEST_F(DBaseTest, LocksExcludeOverlappingRangesOfOneFile) {
  // A small patience lets a refused lock come back quickly. It is set by a free function and not
  // on a handle, so the test puts 120000 back at its end.
  SetDBaseLockPatience(50);
  DBaseHandle a, b;
  const std::string path = (folder_ / "L.DBF").string();
  ASSERT_EQ(dbase_create(path, {"A:C4"}, a), 0);
  std::string upper = path;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char may hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Positions in the lock range are one above record numbers, because position 0 belongs to the
  // header. The lock calls return 0 when granted and 1 when refused, and a lock held by this same
  // process also refuses.
  EXPECT_EQ(dbase_lock(*a, 5, 1, 4), 0);
  EXPECT_EQ(dbase_lock_range(upper, 6, 1), 1);  // record 5 is position 6, in any letter case
  EXPECT_EQ(dbase_lock_range(upper, 7, 1), 0);
  EXPECT_EQ(dbase_unlock_range(upper, 7, 1), 0);
  EXPECT_EQ(dbase_lock_header(*a), 0);  // a record lock leaves the header free
  dbase_unlock_header(*a);
  EXPECT_EQ(dbase_lock(*a, 0, 0, 4), 0);  // release only
  // LockFirst holds the position, 7 + 1 = 8, and not the record number. LockCount is 1 here
  // although 30 records were asked for, so it must not be read as the requested count.
  EXPECT_EQ(dbase_lock(*a, 7, 30, 4), 0);
  EXPECT_EQ(a->LockFirst, 8);
  EXPECT_EQ(a->LockCount, 1);
  // Starting at record -1 means position 0, so this range takes in the header too. That is what
  // stops the next open from getting its header lock.
  EXPECT_EQ(dbase_lock(*a, -1, 2147483647, 4), 0);  // whole file
  ASSERT_EQ(dbase_open(path, b), 0);                // cannot take the header lock: not shared
  EXPECT_EQ(b->Shared, 0);
  EXPECT_EQ(dbase_lock(*a, 0, 0, 4), 0);
  DBaseHandle c;
  // Shared is settled when a handle is opened: with the lock released, a new handle on the same
  // file gets 1.
  ASSERT_EQ(dbase_open(path, c), 0);
  EXPECT_EQ(c->Shared, 1);
  SetDBaseLockPatience(120000);
}

// A pack runs only under the lock of the whole file, and counts the records under it: a
// record that another handle appended meanwhile is kept, and a pack that cannot have the lock
// changes nothing.
TEST_F(DBaseTest, PackHoldsTheWholeFileAndKeepsAppendsOfOthers) {
  SetDBaseLockPatience(50);
  const std::string path = (folder_ / "P.DBF").string();
  DBaseHandle a, b;
  ASSERT_EQ(dbase_create(path, {"A:C4"}, a), 0);
  a.reset();
  // Both handles come from dbase_open on a free file, because the test depends on Shared being 1
  // for each.
  ASSERT_EQ(dbase_open(path, a), 0);
  ASSERT_EQ(dbase_open(path, b), 0);
  ASSERT_EQ(a->Shared, 1);
  ASSERT_EQ(b->Shared, 1);
  for (const char* v : {"one", "two", "tri"})
    ASSERT_EQ(dbase_write_record(*a, a->RecordCount(), {std::string(v)}, false), 0);
  ASSERT_EQ(dbase_write_record(*a, 1, {std::nullopt}, true), 0);
  // Handle b was opened while the table was empty. Rereading the header brings its count to 3, so
  // "new" is appended as record 3 and does not land on an existing record.
  dbase_reread_header(*b);
  ASSERT_EQ(dbase_write_record(*b, b->RecordCount(), {std::string("new")}, false), 0);

  // Position 2 is record 1, the deleted one. A single locked record anywhere is enough to make the
  // pack give up.
  ASSERT_EQ(dbase_lock_range(path, 2, 1), 0);  // another process holds a record
  EXPECT_EQ(dbase_pack(*a), kDBaseCannotLock);
  ASSERT_EQ(dbase_unlock_range(path, 2, 1), 0);
  std::vector<std::string_view> texts;
  ASSERT_EQ(dbase_read_record(*b, 1, texts), 1);  // still there, still deleted

  // Four records are in the file, although a itself appended only three. Dropping "two" must leave
  // three, with b's record among them.
  ASSERT_EQ(dbase_pack(*a), 0);
  EXPECT_EQ(a->RecordCount(), 3u);
  std::vector<std::string> kept;
  for (long long n = 0; n < 3; ++n) {
    ASSERT_EQ(dbase_read_record(*a, n, texts), 0);
    // The texts are views, so each value is copied into a string before the next read.
    kept.emplace_back(texts[0]);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{"one", "tri", "new"}));
  SetDBaseLockPatience(120000);
}

TEST_F(DBaseTest, RulesMatchAsTheirModesSay) {
  Database db;
  Open(db);
  ASSERT_EQ(db.CreateTable("DICOMSeries",
                           "SeriesInst  varchar(10), Modality  varchar(2), SeriesDate  char(8) , "
                           "SeriesPat  varchar(10)"),
            1);
  // The rows are chosen to differ in letter case (SMITH and smith, CT and ct), in an empty value,
  // and in a stored percent sign, so a rule that treats any of these wrongly picks a wrong row.
  const char* rows[][4] = {{"s1", "CT", "20230101", "SMITH"},
                           {"s2", "MR", "20231231", "SMITHSON"},
                           {"s3", "US", "20240101", "smith"},
                           {"s4", "ct", "20231115", ""},
                           {"s5", "CT", "20221231", "50%"}};
  for (const auto& r : rows)
    ASSERT_EQ(
        db.AddRecord("DICOMSeries", "SeriesInst, Modality, SeriesDate, SeriesPat",
                     std::string("'") + r[0] + "', '" + r[1] + "', '" + r[2] + "', '" + r[3] + "'"),
        1);
  // Expected rows are in record order, and comparisons ignore letter case: = 'smith' finds SMITH
  // and smith but not SMITHSON. Dates compare as text, so 20231231 lies below 2023z, while
  // 20240101 lies above it because 4 follows 3. With LIKE, a backslash makes the percent sign an
  // ordinary character, so '5\%' looks for exactly 5% and misses 50%. An empty list means a
  // successful query without rows.
  struct Case {
    const char* where;
    std::vector<std::string> expected;
  } cases[] = {
      {"SeriesPat = 'smith'", {"s1", "s3"}},
      {"SeriesPat LIKE 'smith%'", {"s1", "s2", "s3"}},
      {"SeriesPat LIKE '%hso%'", {"s2"}},
      {"SeriesDate >= '20230101' and SeriesDate <= '20231231'", {"s1", "s2", "s4"}},
      {"SeriesDate >= '2023' and SeriesDate <= '2023z'", {"s1", "s2", "s4"}},  // bounds padded each
      {"SeriesDate <= '20221231'", {"s5"}},
      {"Modality in 'CT|MR'", {"s1", "s2", "s4", "s5"}},
      {"Modality IN ('US', 'MR')", {"s2", "s3"}},
      {"SeriesPat = ''", {"s4"}},
      {"SeriesPat = '50%'", {"s5"}},
      {"SeriesPat = '5%'", {}},  // % is a wildcard only with LIKE
      {"SeriesPat LIKE '5\\%'", {}},
      {"SeriesPat LIKE '50\\%'", {"s5"}},
      {"Modality = 'CT' and SeriesPat = 'SMITH'", {"s1"}},
      {"SeriesPat = 'x'' and SeriesInst = ''s1'", {}},  // the and sits inside the value
      {"AccessTime < 5", {}},                           // a column the table lacks selects nothing
  };
  for (const Case& c : cases)
    EXPECT_EQ(Select(db, "DICOMSeries", "SeriesInst", c.where), c.expected) << c.where;
}

TEST_F(DBaseTest, WritesChangeOnlyWhatTheirConditionSelects) {
  Database db;
  Open(db);
  MakeImages(db);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat, ImageNumbe",
                           "'u" + std::to_string(i) + "', 'P', '" + std::to_string(i) + "'"),
              1);
  // A value that names another column does not reach it.
  ASSERT_EQ(
      db.UpdateRecords("DICOMImages", "ImagePat = 'x'', ImageNumbe = ''Q'", "SOPInstanc = 'u1'"),
      1);
  // The doubled quotes belong to the literal, so the comma and the equals sign inside it are
  // stored as text and ImageNumbe keeps its 1.
  EXPECT_EQ(Select(db, "DICOMImages", "ImagePat", "SOPInstanc = 'u1'"),
            std::vector<std::string>{"x', ImageNumbe = 'Q"});
  EXPECT_EQ(Select(db, "DICOMImages", "ImageNumbe", "SOPInstanc = 'u1'"),
            std::vector<std::string>{"1"});
  // Conditions the engine cannot read change nothing.
  EXPECT_EQ(db.UpdateRecords("DICOMImages", "ImageNumbe = 'all'", "ImageNumbe < 3"), 0);
  EXPECT_EQ(db.UpdateRecords("DICOMImages", "ImageNumbe = 'all'", "NoSuchColumn = 'u1'"), 0);
  EXPECT_EQ(db.DeleteRecord("DICOMImages", "SOPInstanc = 'u0' or 1 = 1"), 0);
  // Returns 1 although nothing matched; 0 is kept for a condition that is refused, as in the call
  // before.
  EXPECT_EQ(db.DeleteRecord("DICOMImages", "ImageNumbe = 'none'"), 1);  // nothing matched
  EXPECT_EQ(Select(db, "DICOMImages", "SOPInstanc", "ImageNumbe = 'all'").size(), 0u);
  // Every match is rewritten; a delete marks the first match only.
  ASSERT_EQ(db.UpdateRecords("DICOMImages", "AccessTime = 99", "ImagePat = 'P'"), 1);
  // The numeric column can be compared with a quoted number. Record u1 is missing because its
  // ImagePat was changed above and no longer equals P.
  EXPECT_EQ(Select(db, "DICOMImages", "SOPInstanc", "AccessTime = '99'"),
            (std::vector<std::string>{"u0", "u2"}));
  ASSERT_EQ(db.DeleteRecord("DICOMImages", "ImagePat = 'P'"), 1);
  EXPECT_EQ(Select(db, "DICOMImages", "SOPInstanc", ""), (std::vector<std::string>{"u1", "u2"}));
  // A copy of the matches.
  const std::string copy = Folder() + "XDICOMImages.dbf";
  // Only u2 is copied: u0 still has ImagePat P in its record but is marked deleted, and u1 holds
  // another value.
  ASSERT_EQ(db.ExtractRecords("DICOMImages", "ImagePat = 'P'", copy), 1);
  // A condition without matches still succeeds and produces a valid table with no records.
  ASSERT_EQ(db.ExtractRecords("DICOMImages", "ImagePat = 'none'", Folder() + "Xempty.dbf"), 1);
  DBaseHandle extracted, empty;
  ASSERT_EQ(dbase_open(copy, extracted), 0);
  EXPECT_EQ(extracted->RecordCount(), 1u);
  ASSERT_EQ(dbase_open(Folder() + "Xempty.dbf", empty), 0);
  EXPECT_EQ(empty->RecordCount(), 0u);
  db.Close();
  Database again;
  Open(again);
  EXPECT_EQ(again.DBaseTables().size(), 1u);  // X files are not tables
}

// The 200 records are spread over seven patients. As 200 = 28 * 7 + 4, P0 to P3 get 29 records
// each and P4 to P6 get 28.
TEST_F(DBaseTest, IndexAndLookupFindRecordsAfterUpdatesAndPerFolder) {
  Database db;
  Open(db);
  MakeImages(db);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat",
                           "'u" + std::to_string(i) + "', 'P" + std::to_string(i % 7) + "'"),
              1);
  // The records are written without an index, and the table is reopened so that the index is built
  // from existing data.
  db.Close();
  tarvo::RunMode = 1;  // the first open of a run builds the indexes
  Database indexed;
  Open(indexed);
  // Opening puts RunMode back to 0, so the later open of the second folder does not build indexes
  // again.
  EXPECT_EQ(tarvo::RunMode.load(), 0);
  EXPECT_TRUE(DBaseIndexReady(Folder() + "DICOMImages.DBF"));
  EXPECT_NE(log_.find("Creating index on field 2"), std::string::npos) << log_;
  EXPECT_EQ(Select(indexed, "DICOMImages", "SOPInstanc", "ImagePat = 'P3'").size(), 29u);
  // Move a record to another patient: both queries see it where it now is.
  ASSERT_EQ(indexed.UpdateRecords("DICOMImages", "ImagePat = 'P3'", "SOPInstanc = 'u0'"), 1);
  // Moving u0 takes P3 from 29 to 30 and P0 from 29 to 28. It comes first in P3 because it is
  // record 0 and results keep record order, even for a record that joined the key after the index
  // was built.
  EXPECT_EQ(Select(indexed, "DICOMImages", "SOPInstanc", "ImagePat = 'P3'").size(), 30u);
  EXPECT_EQ(Select(indexed, "DICOMImages", "SOPInstanc", "ImagePat = 'P3'").front(), "u0");
  EXPECT_EQ(Select(indexed, "DICOMImages", "SOPInstanc", "ImagePat = 'P0'").size(), 28u);

  // Another folder with a table of the same name shares nothing.
  const fs::path other = folder_ / "other";
  fs::create_directories(other);
  Database second;
  ASSERT_EQ(second.Open(other.string() + "/", "", "", ""), 1);
  MakeImages(second);
  ASSERT_EQ(second.AddRecord("DICOMImages", "SOPInstanc, ImagePat", "'w1', 'P3'"), 1);
  EXPECT_EQ(Select(second, "DICOMImages", "SOPInstanc", "ImagePat = 'P3'"),
            std::vector<std::string>{"w1"});
  // Still 30, without w1: index and lookup data must be kept by full path and not by table name
  // alone.
  EXPECT_EQ(Select(indexed, "DICOMImages", "SOPInstanc", "ImagePat = 'P3'").size(), 30u);
}

// The remembered start of a key query belongs to the whole rule: a range with the same lower
// bound (as wide as the field) but a higher upper one, or a longer list, still finds the
// records before it.
TEST_F(DBaseTest, RememberedStartsKeyOnTheWholeRule) {
  Database db;
  Open(db);
  MakeImages(db);
  // 63 characters plus one digit fill the 64 of ImagePat exactly, so the bounds differ only in
  // their last character.
  const std::string wide(63, 'P');  // ImagePat holds 64 characters
  // The insertion order is the point: u5 is record 0, ahead of u2 and u3. A start remembered from
  // a query for 2 to 3 would be record 1 and would skip u5.
  for (const char* n : {"5", "2", "3"})
    ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat",
                           std::string("'u") + n + "', '" + wide + n + "'"),
              1);
  const auto id = [&](const char* n) { return "'" + wide + n + "'"; };
  struct Case {
    std::string where;
    std::vector<std::string> found;
  };
  // The order of the cases matters. Each narrow condition runs first and leaves a remembered start
  // behind; the wider one with the same beginning must then still return u5.
  const Case cases[] = {
      {"ImagePat >= " + id("2") + " and ImagePat <= " + id("3"), {"u2", "u3"}},
      {"ImagePat >= " + id("2") + " and ImagePat <= " + id("6"), {"u5", "u2", "u3"}},
      {"ImagePat in (" + id("2") + ", " + id("3") + ")", {"u2", "u3"}},
      {"ImagePat in (" + id("2") + ", " + id("3") + ", " + id("5") + ")", {"u5", "u2", "u3"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Select(db, "DICOMImages", "SOPInstanc", c.where), c.found) << c.where;
}

TEST_F(DBaseTest, ParentLookupAndTableLimits) {
  Database db;
  Open(db);
  MakeImages(db);
  ASSERT_EQ(
      db.CreateTable("DICOMSeries",
                     "SeriesInst  varchar(64), SeriesPat  varchar(64), StudyInsta  varchar(64)"),
      1);
  ASSERT_EQ(db.AddRecord("DICOMSeries", "SeriesInst, SeriesPat, StudyInsta", "'se1', 'P1', 'st1'"),
            1);
  ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat, SeriesInst", "'i1', 'P1', 'se1'"),
            1);
  ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat, SeriesInst", "'i2', 'P2', 'se2'"),
            1);
  EXPECT_EQ(Select(db, "DICOMImages", "SOPInstanc", "SeriesInst = 'se1'"),
            std::vector<std::string>{"i1"});
  // The series table has one row and the condition does not tie it to the images, so i2 appears
  // once even though no series se2 exists.
  EXPECT_EQ(Select(db, "DICOMImages, DICOMSeries", "DICOMImages.SOPInstanc",
                   "DICOMImages.SeriesInst = 'se2'"),
            std::vector<std::string>{"i2"});
  // This back end takes its work through the table methods; a plain SELECT handed to Exec is
  // refused.
  EXPECT_EQ(db.Exec("SELECT 1"), 0);
  EXPECT_EQ(db.Query("NoTable", "A", "", ""), 0);
  EXPECT_EQ(db.CreateTable("Wide", "A  varchar(300)"), 0);
  EXPECT_EQ(db.CreateTable("Odd", "A  blob"), 0);
  // Two tables exist already, so 18 more reach the limit of twenty and the last two are refused.
  // The rejected Wide and Odd tables must not use up a place.
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(db.CreateTable("T" + std::to_string(i), "A  varchar(4)"), i < 18 ? 1 : 0) << i;
  db.Close();
  DBaseHandle extra;
  // Created through the file functions, which bypass the connection's limit, so that the folder
  // holds more tables than one connection accepts.
  ASSERT_EQ(dbase_create(Folder() + "T99.dbf", {"A:C4"}, extra), 0);
  extra.reset();
  Database many;
  // The message goes to standard output and not through the environment's log, so capturing has to
  // start before the open. The open itself still succeeds, with the first twenty tables.
  testing::internal::CaptureStdout();
  Open(many);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR DB HANDLES");  // at the twentieth
  EXPECT_EQ(many.DBaseTables().size(), 20u);
  EXPECT_NE(log_.find("***Too many dBase tables"), std::string::npos);
}

// Queries the field rules cannot serve (several tables, OR, NOT, other operators, inner
// wildcards) run joined: they return exactly the rows their condition selects, and a
// condition the engine cannot read returns none.
TEST_F(DBaseTest, JoinedQueriesSelectExactlyTheirRows) {
  Database db;
  Open(db);
  MakeImages(db);
  ASSERT_EQ(db.CreateTable("DICOMStudies",
                           "StudyInsta  varchar(64), PatientID  varchar(64), "
                           "PatientNam  varchar(64), StudyDate  varchar(8)"),
            1);
  ASSERT_EQ(db.CreateTable("DICOMSeries",
                           "SeriesInst  varchar(64), SeriesPat  varchar(64), "
                           "StudyInsta  varchar(64), Modality  varchar(16)"),
            1);
  ASSERT_EQ(db.AddRecord("DICOMStudies", "StudyInsta, PatientID, PatientNam, StudyDate",
                         "'st1', 'P1', 'Alice', '20200315'"),
            1);
  ASSERT_EQ(db.AddRecord("DICOMStudies", "StudyInsta, PatientID, PatientNam, StudyDate",
                         "'st2', 'P2', 'Bob', '20210101'"),
            1);
  for (const char* values :
       {"'se1', 'P1', 'st1', 'CT'", "'se2', 'P1', 'st1', 'MR'", "'se3', 'P2', 'st2', 'CT'"})
    ASSERT_EQ(db.AddRecord("DICOMSeries", "SeriesInst, SeriesPat, StudyInsta, Modality", values),
              1);
  for (const char* values :
       {"'i1', 'P1', 'se1', '10'", "'i2', 'P1', 'se2', '9'", "'i3', 'P2', 'se3', '100'"})
    ASSERT_EQ(db.AddRecord("DICOMImages", "SOPInstanc, ImagePat, SeriesInst, AccessTime", values),
              1);
  // Both strings begin with " and " so that they can be added to a condition; these five
  // characters are what substr(5) removes below, where the join stands alone.
  const std::string series_join = " and DICOMSeries.StudyInsta = DICOMStudies.StudyInsta";
  const std::string image_join = " and DICOMImages.SeriesInst = DICOMSeries.SeriesInst";
  struct Case {
    std::string tables, column, where;
    std::vector<std::string> rows;
  };
  // The literal decides how AccessTime is compared: > 9 is numeric and finds 10 and 100, while <
  // '2' is textual and finds them because 1 sorts before 2. In the unreadable cases the first half
  // alone would select se1, so an empty result shows that the condition is rejected as a whole and
  // not served in part.
  const std::vector<Case> cases = {
      {"DICOMSeries, DICOMStudies",
       "DICOMSeries.SeriesInst",
       "DICOMStudies.PatientNam LIKE 'Al%'" + series_join,
       {"se1", "se2"}},
      {"DICOMSeries, DICOMStudies",
       "DICOMStudies.PatientID",
       "DICOMSeries.Modality = 'CT'" + series_join,
       {"P1", "P2"}},
      {"DICOMImages, DICOMSeries, DICOMStudies",
       "DICOMImages.SOPInstanc",
       "DICOMStudies.PatientNam LIKE 'BOB%'" + image_join + series_join,
       {"i3"}},
      // A value fixed through a join (letter case aside) finds the first table's records.
      {"DICOMImages, DICOMSeries, DICOMStudies",
       "DICOMImages.SOPInstanc",
       "DICOMStudies.StudyInsta = 'ST1'" + image_join + series_join,
       {"i1", "i2"}},
      {"DICOMImages, DICOMSeries",
       "DICOMImages.SOPInstanc",
       "DICOMSeries.SeriesInst = 'se2' and DICOMImages.ImagePat = 'P2'" + image_join,
       {}},
      {"DICOMImages, DICOMSeries, DICOMStudies",
       "DICOMImages.SOPInstanc",
       "DICOMStudies.PatientNam = 'Nobody'" + image_join + series_join,
       {}},
      {"DICOMStudies", "StudyInsta", "UPPER(DICOMStudies.PatientNam) LIKE 'AL_CE'", {"st1"}},
      {"DICOMStudies", "StudyInsta", "PatientNam LIKE 'A%e'", {"st1"}},
      {"DICOMStudies",
       "StudyInsta",
       "PatientNam LIKE 'B%' or PatientNam LIKE '%ice'",
       {"st1", "st2"}},
      {"DICOMSeries",
       "SeriesInst",
       "(Modality = 'CT' or Modality = 'MR') and not SeriesPat <> 'P1'",
       {"se1", "se2"}},
      {"DICOMSeries", "SeriesInst", "Modality LIKE 'C%' and Modality = 'MR'", {}},
      {"DICOMSeries", "SeriesInst", "Modality not in ('CT', 'XA')", {"se2"}},
      {"DICOMStudies", "StudyInsta", "StudyDate BETWEEN '20200101' AND '20201231'", {"st1"}},
      {"DICOMStudies", "StudyInsta", "StudyDate > '20200315'", {"st2"}},
      {"DICOMImages", "SOPInstanc", "AccessTime > 9", {"i1", "i3"}},
      {"DICOMImages", "SOPInstanc", "AccessTime < '2'", {"i1", "i3"}},  // as text
      // Unreadable: no rows, never all of them.
      {"DICOMSeries", "SeriesInst", "SeriesInst = 'se1' or Modality ~ 'x'", {}},
      {"DICOMSeries", "SeriesInst", "SeriesInst = 'se1' or NoSuchCol = 'x'", {}},
      {"DICOMSeries", "SeriesInst", "DICOMStudies.PatientNam = 'Alice'", {}},
      {"DICOMSeries", "SeriesInst", "SeriesInst = 'se1' or (", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Select(db, c.tables, c.column, c.where), c.rows) << c.where;
  EXPECT_NE(log_.find("***dBase cannot read column NoSuchCol"), std::string::npos) << log_;
  EXPECT_NE(log_.find("unknown character near '~"), std::string::npos) << log_;

  // A count is one row; a distinct query drops repeated rows.
  EXPECT_EQ(Select(db, "DICOMSeries, DICOMStudies", "COUNT(1)",
                   "DICOMStudies.PatientID = 'P1'" + series_join),
            std::vector<std::string>{"2"});
  // The join yields three rows, Alice twice and Bob once, which the distinct query reduces to two.
  // The rows are fetched by hand because Select runs a plain Query.
  ASSERT_EQ(db.QueryDistinct("DICOMSeries, DICOMStudies", "DICOMStudies.PatientNam",
                             series_join.substr(5), ""),
            1);
  char cell[300];
  db.BindField(1, kBindText, cell, sizeof cell, nullptr);
  std::vector<std::string> names;
  while (db.NextRecord()) names.push_back(cell);
  EXPECT_EQ(names, (std::vector<std::string>{"Alice", "Bob"}));
  // Writes keep refusing what the rules cannot read.
  EXPECT_EQ(db.UpdateRecords("DICOMSeries", "Modality = 'x'", "Modality = 'CT' or 1 = 1"), 0);
  // The same <> operator is accepted in queries. Extraction stays with the simple field rules, as
  // updates do, and refuses it.
  EXPECT_EQ(db.ExtractRecords("DICOMSeries", "Modality <> 'CT'", Folder() + "Xs.dbf"), 0);
}

}  // namespace

}  // namespace tarvo
