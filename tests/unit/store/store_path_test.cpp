// The storage path against a real SQLite database and device folders: names, rows, files,
// replacement, failures that must leave nothing behind, and concurrent senders.
#include <chrono>
#include <regex>
#include <thread>

#include "database/sql_value.h"
#include "dicomlib/data/file.h"
#include "platform/env.h"
#include "runtime/statistics.h"
#include "store/db_delete.h"
#include "store/db_entry.h"
#include "store/file_writer.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

Saved Store(Archive& a, std::unique_ptr<DICOMDataObject> o, std::string& path, int syntax = 0,
            FileWriter* writer = nullptr) {
  return StoreObject(a.db, std::move(o), path,
                     {.fallback_device = false, .name_syntax = syntax, .writer = writer});
}

TEST(StorePath, StoresOnceWithFourRowsAndTheSameElements) {
  Archive a;
  std::string path;
  ASSERT_EQ(Store(a, MakeObject(), path), Saved::kNew);
  ASSERT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(path.rfind(a.Mag(0) + "PAT1/1.2.3.1.1_0003_000001_", 0), 0u) << path;
  EXPECT_TRUE(path.ends_with(".dcm"));
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  EXPECT_EQ(a.Count("DICOMStudies"), 1);
  EXPECT_EQ(a.Count("DICOMSeries"), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "DeviceName", ""), "MAG0");
  const std::string stored = a.Value("DICOMImages", "ObjectFile", "");
  EXPECT_EQ(a.Mag(0) + NativePath(stored), path);
  EXPECT_NE(stored.find('\\'), std::string::npos);  // the column keeps '\'

  auto back = LoadDICOMFile(path);
  ASSERT_TRUE(back);
  auto original = MakeObject();
  for (const VR& vr : *original) {
    const VR* got = back->GetVR(vr.Group, vr.Element);
    ASSERT_TRUE(got) << std::hex << vr.Group << "," << vr.Element;
    EXPECT_EQ(std::string(got->text()), std::string(vr.text()));
  }

  // Sent again: the same file is replaced, still one row per level, no temporary left.
  std::string again;
  EXPECT_EQ(Store(a, MakeObject(), again), Saved::kReplaced);
  EXPECT_EQ(again, path);
  int temps = 0;
  EXPECT_EQ(FileCount(a.root / "mag0", &temps), 1);
  EXPECT_EQ(temps, 0);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

// Counts what the store asks of the file system.
class CountingEnv : public platform::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(platform::Env::Default()) {}
  int opened = 0, renamed = 0, synced = 0, folders_synced = 0;

  std::unique_ptr<platform::WritableFile> OpenForWriting(const std::filesystem::path& path,
                                                         platform::WriteMode mode) override {
    auto inner = EnvWrapper::OpenForWriting(path, mode);
    if (!inner) return nullptr;
    ++opened;
    return std::make_unique<File>(std::move(inner), synced);
  }
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    ++renamed;
    return EnvWrapper::Rename(from, to);
  }
  bool SyncFolder(const std::filesystem::path& path) override {
    ++folders_synced;
    return EnvWrapper::SyncFolder(path);
  }

 private:
  class File : public platform::WritableFile {
   public:
    File(std::unique_ptr<platform::WritableFile> inner, int& synced)
        : inner_(std::move(inner)), synced_(synced) {}
    bool Append(platform::ByteSpan data) override { return inner_->Append(data); }
    bool AppendGathered(std::span<const platform::ByteSpan> parts) override {
      return inner_->AppendGathered(parts);
    }
    bool Sync() override {
      ++synced_;
      return inner_->Sync();
    }
    bool Close() override { return inner_->Close(); }

   private:
    std::unique_ptr<platform::WritableFile> inner_;
    int& synced_;
  };
};

// Each object is written once, under one temporary beside its final name, renamed once,
// and not synced; a new object and a replacement alike.
// With the association's helper writing the file beside the rows, the same.
TEST(StorePath, WritesEachObjectOnceWithOneRenameAndNoSync) {
  Archive a;
  CountingEnv env;
  platform::ScopedEnv scoped(env);
  FileWriter helper;
  for (FileWriter* writer : {static_cast<FileWriter*>(nullptr), &helper}) {
    for (const Saved expected : {Saved::kNew, Saved::kReplaced}) {
      env.opened = env.renamed = env.synced = env.folders_synced = 0;
      Ids ids;
      ids.sop = writer ? "1.2.3.1.1.7" : ids.sop;
      std::string path;
      ASSERT_EQ(Store(a, MakeObject(ids), path, 0, writer), expected);
      EXPECT_EQ(env.opened, 1) << static_cast<int>(expected);
      EXPECT_EQ(env.renamed, 1) << static_cast<int>(expected);
      EXPECT_EQ(env.synced, 0) << static_cast<int>(expected);
      EXPECT_EQ(env.folders_synced, 0) << static_cast<int>(expected);
      EXPECT_TRUE(LoadDICOMFile(path)) << path;
    }
  }
  int temps = 0;
  EXPECT_EQ(FileCount(a.root / "mag0", &temps), 2);
  EXPECT_EQ(temps, 0);
  EXPECT_EQ(a.Count("DICOMImages"), 2);

  // Settings and dictionaries keep their sync: the file and then its folder.
  env.synced = env.folders_synced = 0;
  ASSERT_TRUE(platform::ReplaceFile(a.root / "x.ini", std::string_view("a = 1\n")));
  EXPECT_EQ(env.synced, 1);
  EXPECT_EQ(env.folders_synced, 1);
}

TEST(StorePath, EachSyntaxGivesItsNames) {
  const struct {
    int syntax;
    const char* pattern;  // below the MAG0 folder
  } cases[] = {
      {1, R"(Doe\^John_PAT1/0003_000001_\d+[0-9a-f]{4}\.v2)"},
      {2, R"(Doe\^John_PAT1/1\.2\.3\.1\.1_0003_000001_\d+[0-9a-f]{4}\.v2)"},
      {3, R"(PAT1/1\.2\.3\.1\.1_0003_000001_\d+[0-9a-f]{4}\.v2)"},
      {4, R"(PAT1/1\.2\.3\.1\.1_0003_000001_\d+[0-9a-f]{4}\.dcm)"},
      {5, R"(Doe\^John/1\.2\.3\.1\.1_0003_000001_\d+[0-9a-f]{4}\.v2)"},
      {6, R"(PAT1/1\.2\.3\.1/1\.2\.3\.1\.1/1\.2\.3\.1\.1\.1\.v2)"},
      {7, R"(1\.2\.3\.1/1\.2\.3\.1\.1/1\.2\.3\.1\.1\.1\.v2)"},
      {8, R"(PAT1/1\.2\.3\.1/1\.2\.3\.1\.1/1\.2\.3\.1\.1\.1\.dcm)"},
      {9, R"(1\.2\.3\.1/1\.2\.3\.1\.1/1\.2\.3\.1\.1\.1\.dcm)"},
      {10, R"(Images/1\.2\.3\.1\.1\.1\.dcm)"},
      {11, R"(Doe\^John/1\.2\.3\.1/1\.2\.3\.1\.1/1\.2\.3\.1\.1\.1\.dcm)"},
      {12, R"(Doe\^John_PAT1/CT_empty/3/1\.2\.3\.1\.1\.1\.dcm)"},
      {0, R"(Doe\^John_PAT1/3_1_\d+\.v2)"},
  };
  for (const auto& c : cases) {
    Archive a(c.syntax ? "" : "FileNameSyntax = 0\n");
    std::string path;
    ASSERT_NE(Store(a, MakeObject(), path, c.syntax), Saved::kFailed) << c.syntax;
    const std::string below = path.substr(a.Mag(0).size());
    EXPECT_TRUE(std::regex_match(below, std::regex(c.pattern))) << c.syntax << ": " << below;
    EXPECT_TRUE(fs::exists(path)) << path;
  }
}

TEST(StorePath, PatternsAndMaxLength) {
  Archive a(
      "FileNameSyntax = %id[0,2]\\%modality_%studyuid\\%vSOPInstanceUID%ID.dcm\n"
      "MaxFileNameLength = 12\n");
  std::string path;
  ASSERT_EQ(Store(a, MakeObject(), path), Saved::kNew);
  // A pattern's leading folder is the one-character marker: two characters stay, then the
  // last 12. Element values are cleaned, so the UID's dots became '_'.
  EXPECT_EQ(path.substr(a.Mag(0).size()), "PA_1_1_1ID.dcm");
}

TEST(StorePath, HostileValuesStayInsideTheDeviceFolder) {
  Archive a("FileNameSyntax = 9\n");
  Ids ids;
  ids.study = "../../..";
  ids.series = "a/b\\c";
  ids.sop = "..";
  std::string path;
  ASSERT_EQ(Store(a, MakeObject(ids), path), Saved::kNew);
  EXPECT_EQ(path.substr(a.Mag(0).size()), ".._.._../a_b_c/unknown.dcm");

  Archive b("FileNameSyntax = %studydate\\%sopuid.dcm\n");
  ids = Ids();
  ids.sop = "1.2/../../x";
  ASSERT_EQ(Store(b, MakeObject(ids), path), Saved::kNew);
  EXPECT_EQ(path.rfind(b.Mag(0), 0), 0u) << path;
  EXPECT_EQ(path.find("/../"), std::string::npos) << path;

  // A pattern that names no level of its own cannot make a name that leaves the folder.
  Archive c("FileNameSyntax = ..\\%id.dcm\n");
  EXPECT_EQ(Store(c, MakeObject(), path), Saved::kFailed);
  EXPECT_EQ(c.Count("DICOMImages"), 0);
}

TEST(StorePath, CleaningOfNameParts) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Doe^John", "Doe^John"},
      {"Doe John.Jr/X", "Doe_John_Jr_X"},
      {". . .", "unknown"},
      {"ab\ncd", "ab"},
      {"ab\x01"
       "cd",
       "ab"},
      {"caf\xe9", "caf\xe9"},
      {std::string(70, 'x'), std::string(65, 'x')},
      {"a*b,c:d;e<f>g?h\\i|j\"k", "a_b_c_d_e_f_g_h_i_j_k"},
  };
  for (const auto& c : cases) {
    std::string t = c.in;
    CleanFileNamePart(t);
    EXPECT_EQ(t, c.out) << c.in;
  }
  std::string uid = "1.2/3\\4\x01";
  CleanUIDPart(uid);
  EXPECT_EQ(uid, "1.2_3_4_");
}

// Fails every rename onto a name that ends in `suffix`.
class FailingEnv : public platform::EnvWrapper {
 public:
  FailingEnv() : EnvWrapper(platform::Env::Default()) {}
  std::unique_ptr<platform::WritableFile> OpenForWriting(const fs::path& p,
                                                         platform::WriteMode m) override {
    if (fail_writes) {
      errno = ENOSPC;
      return nullptr;
    }
    return EnvWrapper::OpenForWriting(p, m);
  }
  bool fail_writes = false;
};

// The same whether the file is written here or by the helper beside the rows: a failed write
// commits no row, a failed row leaves no file.
TEST(StorePath, FailuresLeaveTheOldFileAndNoStrayRow) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "written beside the rows" : "written first");
    Archive a;
    FileWriter helper;
    FileWriter* writer = beside ? &helper : nullptr;
    std::string path;
    ASSERT_EQ(Store(a, MakeObject(), path, 0, writer), Saved::kNew);
    const auto before = fs::file_size(path);

    FailingEnv env;
    {
      platform::ScopedEnv scoped(env);
      env.fail_writes = true;  // a full disk or an unwritable folder
      std::string p;
      auto changed = MakeObject({}, 512);
      EXPECT_EQ(Store(a, std::move(changed), p, 0, writer), Saved::kFailed);
      Ids other;
      other.sop = "9.9";
      other.series = "9.9.1";
      EXPECT_EQ(Store(a, MakeObject(other), p, 0, writer), Saved::kFailed);
    }
    EXPECT_EQ(fs::file_size(path), before);
    EXPECT_EQ(a.Count("DICOMImages"), 1);
    EXPECT_EQ(a.Count("DICOMSeries"), 1);

    // The database loses a table: the store fails, the old file stays, no row is added.
    ASSERT_TRUE(a.db.Exec("DROP TABLE DICOMStudies"));
    std::string p;
    EXPECT_EQ(Store(a, MakeObject({}, 512), p, 0, writer), Saved::kFailed);
    EXPECT_EQ(fs::file_size(path), before);
    Ids other;
    other.sop = "9.9";
    other.series = "9.9.1";
    EXPECT_EQ(Store(a, MakeObject(other), p, 0, writer), Saved::kFailed);
    int temps = 0;
    EXPECT_EQ(FileCount(a.root / "mag0", &temps), 1);
    EXPECT_EQ(temps, 0);
    EXPECT_EQ(a.Count("DICOMImages"), 1);
    EXPECT_EQ(a.Count("DICOMSeries"), 1);
  }

  // No room on any device.
  Archive full("MAGDeviceFullThreshHold = 2147483647\n");
  std::string p;
  EXPECT_EQ(Store(full, MakeObject(), p), Saved::kFailed);
  EXPECT_EQ(full.Count("DICOMImages"), 0);
}

// Without the image table every name look-up fails: naming gives up after the first one
// instead of trying (and logging) a thousand suffixed names, and still reports the failure.
TEST(StorePath, NamingStopsAtTheFirstFailedLookUp) {
  Archive a;
  const fs::path log = a.root / "console.log";
  DebugSink.OnFile(log.string());  // where failed statements are logged
  ASSERT_TRUE(a.db.Exec("DROP TABLE DICOMImages"));
  auto o = MakeObject();
  NameChoice choice;
  EXPECT_EQ(GenerateFileName(*o, choice, false, 0, "", "", a.db), 0);
  EXPECT_FALSE(choice.reservation);
  DebugSink.Close();
  std::ifstream in(log);
  int lookups = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("ObjectFile =") != std::string::npos) ++lookups;
  EXPECT_EQ(lookups, 1);
  // The database is back: the same object gets its name.
  InitializeTables(0, a.db);
  a.db.Close();
  ASSERT_TRUE(OpenImageDatabase(a.db));
  EXPECT_EQ(GenerateFileName(*o, choice, false, 0, "", "", a.db), 1);
  EXPECT_TRUE(choice.reservation);
}

TEST(StorePath, RefusesWhatWouldTouchOtherRows) {
  Archive a;
  std::string p;
  ASSERT_EQ(Store(a, MakeObject(), p), Saved::kNew);
  // The same study under another patient: the link is refused and nothing new stays.
  Ids moved;
  moved.patient = "PAT1X";
  moved.sop = "7.7";
  moved.series = "7.7.1";
  EXPECT_EQ(Store(a, MakeObject(moved), p), Saved::kRefused);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Count("DICOMSeries"), 1);
  EXPECT_EQ(FileCount(a.root / "mag0"), 1);
  // A prefix of the stored patient ID is no match either.
  moved.patient = "PAT";
  EXPECT_EQ(Store(a, MakeObject(moved), p), Saved::kRefused);
  // Without a SOP instance UID the image row could only be found by patient: refused.
  auto o = MakeObject();
  o->DeleteVR(0x0008, 0x0018);
  EXPECT_EQ(Store(a, std::move(o), p), Saved::kFailed);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
}

TEST(StorePath, RepeatedUpdatesAreSkippedAndDeletionRemovesTheLevels) {
  Archive a;
  std::string p;
  const int skipped = Statistics().SkippedCachedUpdates.load();
  for (int i = 0; i < 3; ++i) {
    Ids ids;
    ids.sop = "1.2.3.1.1." + std::to_string(10 + i);
    ids.image = std::to_string(10 + i);
    ASSERT_EQ(Store(a, MakeObject(ids), p), Saved::kNew);
  }
  // The second and third images find the series, study and patient texts in the ring
  // (unless a 32-second step passed in between).
  EXPECT_GE(Statistics().SkippedCachedUpdates.load() - skipped, 3);
  EXPECT_EQ(a.Count("DICOMImages"), 3);

  EXPECT_EQ(DeleteFromDBByUIDs("PAT1", "1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.10", a.db), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  EXPECT_EQ(a.Count("DICOMSeries"), 1);
  // An identifier holding a wildcard matches only itself.
  EXPECT_EQ(DeleteFromDBByUIDs("PAT1", "1.2.3.1", "1.2.3.1.1", "*", a.db), 1);
  EXPECT_EQ(DeleteFromDBByUIDs("PAT%", "1.2.3.1", "1.2.3.1.1", "1.2.3.1.1.11", a.db), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  auto o = MakeObject();
  o->SetStringVR(0x0008, 0x0018, std::string("1.2.3.1.1.11"), vrtype::UI);
  EXPECT_EQ(NewDeleteFromDB(*o, a.db), 1);
  o->SetStringVR(0x0008, 0x0018, std::string("1.2.3.1.1.12"), vrtype::UI);
  EXPECT_EQ(NewDeleteFromDB(*o, a.db), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 0);
  EXPECT_EQ(a.Count("DICOMSeries"), 0);
  EXPECT_EQ(a.Count("DICOMStudies"), 0);
  EXPECT_EQ(a.Count("DICOMPatients"), 0);
  // The rows are written again after the deletion emptied the ring.
  ASSERT_EQ(Store(a, MakeObject(), p), Saved::kNew);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

// A patient, study or series row that the next image would write with what it holds already
// is not written again, also when the update ring has lost it; a changed value is written.
TEST(StorePath, UnchangedRowsAreNotWrittenAgain) {
  Archive a;
  std::string p;
  // The AccessTime the rows were last written with; 0 when a 32-second step fell inside.
  unsigned written = RoundedTime();
  ASSERT_EQ(Store(a, MakeObject(), p), Saved::kNew);
  if (RoundedTime() != written) written = 0;
  for (int i = 0; i < 2; ++i) {
    ClearUpdateCache();
    const int updates = Statistics().UpdateDatabase.load();
    const int skipped = Statistics().SkippedCachedUpdates.load();
    Ids ids;
    ids.sop = "1.2.3.1.1.2" + std::to_string(i);
    const unsigned before = RoundedTime();
    ASSERT_EQ(Store(a, MakeObject(ids), p), Saved::kNew);
    const bool same_time = written == before && RoundedTime() == before;
    written = RoundedTime() == before ? before : 0;
    if (!same_time) continue;
    EXPECT_EQ(Statistics().UpdateDatabase.load(), updates) << i;
    EXPECT_EQ(Statistics().SkippedCachedUpdates.load(), skipped + 3) << i;
  }
  ClearUpdateCache();
  Ids renamed;
  renamed.sop = "1.2.3.1.1.30";
  renamed.name = "Doe^Jane";
  ASSERT_EQ(Store(a, MakeObject(renamed), p), Saved::kNew);
  EXPECT_EQ(a.Value("DICOMPatients", "PatientNam", ""), "Doe^Jane");
  EXPECT_EQ(a.Count("DICOMImages"), 4);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

// The store inserts the image row of an object that naming found absent without looking
// again; a row that turns up in between is still found, and updated rather than kept.
TEST(StorePath, AnImageRowFoundAbsentIsInsertedAndOneThatAppearedIsUpdated) {
  Archive a;
  std::string p;
  ASSERT_EQ(Store(a, MakeObject(), p), Saved::kNew);
  Ids ids;
  ids.image = "9";
  EXPECT_EQ(SaveToDB(a.db, *MakeObject(ids), "other\\name.dcm", "MAG0", true),
            RowOutcome::kEntered);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "ObjectFile", ""), "other\\name.dcm");
  EXPECT_EQ(a.Value("DICOMImages", "ImageNumbe", ""), "9");

  ids.sop = "1.2.3.1.1.2";
  EXPECT_EQ(SaveToDB(a.db, *MakeObject(ids), "new\\name.dcm", "MAG0", true), RowOutcome::kEntered);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  EXPECT_EQ(a.Value("DICOMImages", "ObjectFile", "SOPInstanc = '1.2.3.1.1.2'"), "new\\name.dcm");
  EXPECT_EQ(a.Count("DICOMSeries"), 1);
}

// Objects of one layout that bring different sets of columns, one after another: each row
// gets its own columns and values, whichever set came before it.
TEST(StorePath, EachObjectsRowsHaveItsOwnColumns) {
  Archive a;
  struct Case {
    const char* sop;
    const char* patient;
    const char* name;   // empty: no name in the object
    const char* image;  // empty: no instance number
  };
  const Case cases[] = {
      {"1.2.3.1.1.1", "PAT1", "Doe^John", "1"},     {"1.2.3.1.1.2", "PAT2", "", ""},
      {"1.2.3.1.1.3", "PAT3", "O'Brien^Mary", "7"}, {"1.2.3.1.1.4", "PAT4", "", "8"},
      {"1.2.3.1.1.5", "PAT5", "Roe^Ann", ""},
  };
  for (const Case& c : cases) {
    Ids ids;
    ids.sop = c.sop;
    ids.patient = c.patient;
    ids.study = std::string(c.sop) + ".9";
    ids.series = std::string(c.sop) + ".8";
    ids.name = *c.name ? c.name : "x";
    ids.image = *c.image ? c.image : "1";
    auto o = MakeObject(ids);
    if (!*c.name) o->DeleteVR(0x0010, 0x0010);
    if (!*c.image) o->DeleteVR(0x0020, 0x0013);
    EXPECT_EQ(SaveToDB(a.db, *o, std::string(c.sop) + ".dcm", "MAG0", true), RowOutcome::kEntered)
        << c.sop;
  }
  for (const Case& c : cases) {
    const std::string sop = std::string("SOPInstanc = '") + c.sop + "'";
    const std::string patient = std::string("PatientID = '") + c.patient + "'";
    EXPECT_EQ(a.Value("DICOMImages", "ObjectFile", sop), std::string(c.sop) + ".dcm");
    EXPECT_EQ(a.Value("DICOMImages", "ImageNumbe", sop), c.image) << c.sop;
    EXPECT_EQ(a.Value("DICOMImages", "ImagePat", sop), c.patient);
    EXPECT_EQ(a.Value("DICOMPatients", "PatientNam", patient), c.name) << c.patient;
  }
  EXPECT_EQ(a.Count("DICOMImages"), 5);
  EXPECT_EQ(a.Count("DICOMStudies"), 5);
}

// Tables made plain have no key to refuse a second row, so there the image row is looked for
// even when naming found it absent.
TEST(StorePath, AnImageRowThatAppearedInAPlainTableIsStillOneRow) {
  Archive a;
  InitializeTables(1, a.db);
  ASSERT_TRUE(tarvo::OpenImageDatabase(a.db));
  std::string p;
  ASSERT_EQ(Store(a, MakeObject(), p), Saved::kNew);
  EXPECT_EQ(SaveToDB(a.db, *MakeObject(), "other\\name.dcm", "MAG0", true), RowOutcome::kEntered);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "ObjectFile", ""), "other\\name.dcm");
}

TEST(StorePath, EightSendersOfOneStudy) {
  Archive a;
  std::vector<std::thread> senders;
  std::atomic<int> stored{0};
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      Database db;
      ASSERT_TRUE(OpenImageDatabase(db));
      for (int i = 0; i < 5; ++i) {
        Ids ids;
        ids.series = "1.2.3.1." + std::to_string(t % 3);
        ids.sop = "1.2.3.1.9." + std::to_string(t) + "." + std::to_string(i);
        ids.image = std::to_string(i);
        std::string p;
        if (StoreObject(db, MakeObject(ids), p) == Saved::kNew) ++stored;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(stored.load(), 40);
  EXPECT_EQ(a.Count("DICOMImages"), 40);
  EXPECT_EQ(a.Count("DICOMSeries"), 3);
  EXPECT_EQ(a.Count("DICOMStudies"), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  EXPECT_EQ(FileCount(a.root / "mag0"), 40);
}

// Objects that arrive on many connections at once may be entered together, in one commit; an
// object refused among them leaves no row and takes no other object with it. Some of them have
// their files written beside their rows.
TEST(StorePath, SendersAtOnceAndARefusalAmongThem) {
  Archive a;
  Ids known;
  known.series = "9.1";
  known.sop = "9.1.0";
  std::string first;
  ASSERT_EQ(Store(a, MakeObject(known), first), Saved::kNew);

  constexpr int kSenders = 12, kEach = 10;
  std::atomic<int> ready{0}, stored{0}, refused{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      Database db;
      ASSERT_TRUE(OpenImageDatabase(db));
      FileWriter helper;  // half the senders have their files written beside their rows
      FileWriter* writer = t % 2 ? &helper : nullptr;
      ++ready;
      while (ready.load() < kSenders) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        Ids ids;
        ids.sop = "1.2.3.5." + std::to_string(t) + "." + std::to_string(i);
        ids.image = std::to_string(i);
        if (t < 2) {
          ids.series = "9.1";  // a known series, said to be in another study: refused
          ids.study = "7.7";
        } else {
          ids.series = "1.2.3.5." + std::to_string(t);
        }
        std::string p;
        const Saved result =
            StoreObject(db, MakeObject(ids), p, {.fallback_device = false, .writer = writer});
        if (result == Saved::kNew) ++stored;
        if (result == Saved::kRefused) ++refused;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(stored.load(), (kSenders - 2) * kEach);
  EXPECT_EQ(refused.load(), 2 * kEach);
  EXPECT_EQ(a.Count("DICOMImages"), (kSenders - 2) * kEach + 1);
  EXPECT_EQ(a.Count("DICOMSeries"), kSenders - 2 + 1);
  EXPECT_EQ(a.Count("DICOMStudies"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "SOPInstanc", "SeriesInst = '9.1'"), "9.1.0");
  int temps = 0;
  EXPECT_EQ(FileCount(a.root / "mag0", &temps), (kSenders - 2) * kEach + 1);
  EXPECT_EQ(temps, 0);
}

// The same object sent on several associations at once ends as one row and one file.
TEST(StorePath, OneObjectSentOnManyAssociationsAtOnce) {
  Archive a;
  constexpr int kSenders = 8;
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ready{0}, stored{0};
    std::vector<std::thread> senders;
    Ids ids;
    ids.sop = "1.2.3.6." + std::to_string(round);
    for (int t = 0; t < kSenders; ++t) {
      senders.emplace_back([&] {
        Database db;
        ASSERT_TRUE(OpenImageDatabase(db));
        ++ready;
        while (ready.load() < kSenders) std::this_thread::yield();
        std::string p;
        if (StoreObject(db, MakeObject(ids), p) != Saved::kFailed) ++stored;
      });
    }
    for (auto& s : senders) s.join();
    EXPECT_EQ(stored.load(), kSenders) << round;
    EXPECT_EQ(a.Count("DICOMImages"), round + 1) << round;
    int temps = 0;
    EXPECT_EQ(FileCount(a.root / "mag0", &temps), round + 1) << round;
    EXPECT_EQ(temps, 0);
  }
}

// The dBase engine refuses writes while an index build runs. An image that arrives during
// one (on a fresh archive the server listens before the builds of its first open end) is
// stored once the build is over, not refused.
TEST(StorePath, DBaseImageArrivingDuringAnIndexBuildIsStored) {
  Archive a("", true);
  for (int i = 0; i < 1000 && NumIndexing.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(NumIndexing.load(), 0);
  ++NumIndexing;  // a build in progress
  std::thread build([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    --NumIndexing;
  });
  std::string path;
  const auto started = std::chrono::steady_clock::now();
  const Saved result = Store(a, MakeObject(), path);
  const auto waited = std::chrono::steady_clock::now() - started;
  build.join();
  EXPECT_EQ(result, Saved::kNew);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

}  // namespace
