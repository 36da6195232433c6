// Patient-ID changes of stored files, the image filter test and the compression trial.
#include "store/compression_trial.h"
#include "store/filter.h"
#include "store/modify.h"
#include "store/save.h"
#include "store_fixture.h"

#include <fstream>
#include <optional>
#include <sstream>

#include "devices/device_dir.h"
#include "platform/env.h"
#include "runtime/log.h"

namespace {

using namespace tarvo;
using namespace store_test;

// New UIDs: each old UID with ".9" appended (the UID change table's stand-in).
void FakeUIDChanges(std::function<int(const ConverterCall&)> converter = nullptr) {
  StoreUpward up;
  up.NewUIDsInDICOMObject = [](DICOMDataObject& o, std::string_view) {
    for (auto [g, e] : {std::pair{0x0020, 0x000D}, {0x0020, 0x000E}, {0x0008, 0x0018}}) {
      std::string v = ValueText(o.GetVR(g, e));
      o.SetStringVR(g, e, v + ".9", vrtype::UI, false);
    }
    return 1;
  };
  up.ExecuteConverter = std::move(converter);
  SetStoreUpward(up);
}

std::string StoreOne(Archive& a, const Ids& ids = {}) {
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  return path;
}

TEST(StoreModify, ChangeAndCopyOfAPatientID) {
  Archive a;
  FakeUIDChanges();
  const std::string path = StoreOne(a);
  // Copy: the old image stays, a second one under the new patient and UIDs.
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::string("NEW1"), false, "", nullptr), 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  EXPECT_EQ(a.Count("DICOMPatients"), 2);
  // Again: the same new UIDs, so the copy is rewritten, not added.
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::string("NEW1"), false, "", nullptr), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
}

TEST(StoreModify, ChangeRemovesTheOldImageOnlyOnceTheNewOneIsStored) {
  Archive a;
  FakeUIDChanges();
  const std::string path = StoreOne(a);
  // A failed store keeps the old image whole.
  ASSERT_TRUE(a.db.Exec("DROP TABLE DICOMPatients"));
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::string("NEW1"), true, "", nullptr), 0);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(a.Count("DICOMImages"), 1);
}

// The old image's rows or file that cannot be removed make the change fail with its line; rows
// that stay keep their file.
TEST(StoreModify, AnOldImageThatCannotBeRemovedFailsTheChange) {
  struct KeepFile : platform::EnvWrapper {
    using EnvWrapper::EnvWrapper;
    std::string kept;
    bool RemoveFile(const std::filesystem::path& path) override {
      return path.string() != kept && target().RemoveFile(path);
    }
  };
  for (const bool rows : {true, false}) {
    Archive a;
    FakeUIDChanges();
    const std::string path = StoreOne(a);
    const std::string console = (a.root / "console.txt").string();
    ConsoleSink.OnFile(console);
    KeepFile env(platform::Env::Default());
    std::optional<platform::ScopedEnv> scoped;
    if (rows) {
      ASSERT_TRUE(
          a.db.Exec("CREATE TRIGGER Keep BEFORE DELETE ON DICOMImages "
                    "BEGIN SELECT RAISE(ABORT, 'kept'); END"));
    } else {
      env.kept = NormalisePath(path);
      scoped.emplace(env);
    }
    EXPECT_EQ(ModifyPATIDofImageFile(path, std::string("NEW1"), true, "", nullptr), 0) << rows;
    ConsoleSink.Close();
    std::stringstream text;
    text << std::ifstream(console).rdbuf();
    EXPECT_NE(text.str().find("***Could not remove image file from database"), std::string::npos)
        << text.str();
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(a.Count("DICOMImages"), rows ? 2 : 1);
  }
}

TEST(StoreModify, ChangeMovesTheImageToTheNewPatient) {
  Archive a;
  FakeUIDChanges();
  const std::string path = StoreOne(a);
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::string("NEW1"), true, "", nullptr), 1);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(a.root / "mag0" / "PAT1"));
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "ImagePat", ""), "NEW1");
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  EXPECT_EQ(a.Value("DICOMPatients", "PatientID", ""), "NEW1");

  // Refused: outside every MAG folder, an empty patient ID, a script that rejects.
  const std::string again = a.Mag(0) + "NEW1";
  EXPECT_EQ(ModifyPATIDofImageFile(a.root.string() + "/mag0/../x.dcm", std::string("N"), true, "",
                                   nullptr),
            0);
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::string(""), true, "", nullptr), 0);
  FakeUIDChanges([](const ConverterCall&) { return kConverterReject; });
  const std::string stored = a.Mag(0) + NativePath(a.Value("DICOMImages", "ObjectFile", ""));
  EXPECT_EQ(ModifyPATIDofImageFile(stored, std::nullopt, true, "reject;", nullptr), 0);
  EXPECT_TRUE(fs::exists(stored));
  // A script that keeps the UIDs rewrites the same file in place.
  FakeUIDChanges([](const ConverterCall& c) {
    c.object->SetStringVR(0x0008, 0x0060, "MR", vrtype::CS);
    return 1;
  });
  EXPECT_EQ(ModifyPATIDofImageFile(stored, std::nullopt, true, "set modality", nullptr), 1);
  EXPECT_TRUE(fs::exists(stored));
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMSeries", "Modality", ""), "MR");
}

// A change that keeps the image's name rewrites its file in place; the mirror copy the new
// store makes of it is its own, and stays, also when the copy was made before the clean-up.
TEST(StoreModify, ASameNameRewriteKeepsItsMirrorCopy) {
  const fs::path mirror =
      fs::temp_directory_path() / ("tarvo_modify_mirror_" + std::to_string(::getpid()));
  Archive a("MIRRORDevices = 1\nMIRRORDevice0 = " + mirror.string() + "\n");
  StoreUpward up;
  up.QueueMirrorCopy = [](const std::string& from, const std::string& to, int) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  up.ExecuteConverter = [](const ConverterCall& c) {
    c.object->SetStringVR(0x0008, 0x1030, "changed", vrtype::LO);
    return 0;
  };
  SetStoreUpward(up);
  const std::string path = StoreOne(a);
  ASSERT_EQ(FileCount(mirror), 1);
  EXPECT_EQ(ModifyPATIDofImageFile(path, std::nullopt, true, "describe", nullptr), 1);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(FileCount(mirror), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  fs::remove_all(mirror);
}

TEST(StoreModify, FilterTest) {
  Archive a;
  StoreOne(a);
  std::string none;
  EXPECT_EQ(TestFilter(none, "1.2.3.1.1.1", 10), 1);
  EXPECT_EQ(TestFilter(none, "1.2.3.1.1.2", 10), 0);
  EXPECT_EQ(TestFilter(none, "1.2.3.1.1.1", 10, "PAT1"), 1);
  EXPECT_EQ(TestFilter(none, "1.2.3.1.1.1", 10, "PAT2"), 0);
  EXPECT_EQ(TestFilter(none, "x' OR '1'='1", 10), 0);  // a UID cannot widen the condition
  std::string filter = "DICOMPatients.PatientNam = 'Doe^John'";
  EXPECT_EQ(TestFilter(filter, "1.2.3.1.1.1", 255), 1);
  filter = "DICOMSeries.Modality = 'MR'";
  EXPECT_EQ(TestFilter(filter, "1.2.3.1.1.1", 255), 0);
  filter = "PatientNam = 'a quoted text longer than ten'";
  TestFilter(filter, "1.2.3.1.1.1", 5);
  EXPECT_EQ(filter, "Patie      = 'a quoted text longer than ten'");
}

TEST(StoreModify, CompressionTrialStoresEveryStep) {
  Archive a;
  const std::string path =
      std::string("/usr/lib/python3/dist-packages/pydicom/data/test_files/MR_small.dcm");
  TestCompress(path, "unn1", nullptr);
  // Two syntaxes, two codes, four copies each.
  EXPECT_EQ(a.Count("DICOMImages"), 16);
  EXPECT_EQ(a.Count("DICOMImages", "ImageNumbe = 'n1_un_n1'"), 2);
  EXPECT_EQ(a.Count("DICOMImages", "ObjectFile LIKE '%.v2'"), 8);  // every syntax-3 copy
}

}  // namespace
