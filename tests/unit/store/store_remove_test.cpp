// Deleting stored objects and the purge of least recently used patients.
#include <sstream>

#include "platform/env.h"
#include "store/remove.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

// Mirror copies made at once, so the tests can see them.
void CopyMirrorsNow() {
  StoreUpward up;
  up.QueueMirrorCopy = [](const std::string& from, const std::string& to, int) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  };
  SetStoreUpward(up);
}

std::string Store(Archive& a, const Ids& ids) {
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  return path;
}

Ids Image(const std::string& patient, const std::string& series, int n) {
  Ids ids;
  ids.patient = patient;
  std::string digits;
  for (const unsigned char c : patient) digits += std::to_string(c);
  ids.study = "1.5." + digits;
  ids.series = ids.study + "." + series;
  ids.sop = ids.series + "." + std::to_string(n);
  ids.image = std::to_string(n);
  return ids;
}

TEST(StoreRemove, DeletesFilesMirrorsFoldersAndRows) {
  Archive a("MIRRORDevices = 1\nMIRRORDevice0 = " +
            (fs::temp_directory_path() / ("tarvo_mirror_" + std::to_string(::getpid()))).string() +
            "\n");
  const fs::path mirror =
      fs::temp_directory_path() / ("tarvo_mirror_" + std::to_string(::getpid()));
  CopyMirrorsNow();
  std::vector<std::string> s1, s2;
  for (int i = 0; i < 3; ++i) s1.push_back(Store(a, Image("PAT1", "1", i)));
  for (int i = 0; i < 2; ++i) s2.push_back(Store(a, Image("PAT1", "2", i)));
  Store(a, Image("PAT2", "1", 0));
  EXPECT_EQ(FileCount(mirror), 6);

  const fs::path progress = a.root / "progress.log";
  ProgressSink.OnFile(progress.string());
  EXPECT_EQ(DeleteSeries("PAT1:" + Image("PAT1", "1", 0).series, false, 7), 1);
  ProgressSink.Close();
  std::stringstream lines;
  lines << std::ifstream(progress).rdbuf();
  EXPECT_EQ(lines.str(),
            "Process=7, Type='deletedicom', Active=1\nProcess=7, Total=3, Current=0\n"
            "Process=7, Total=3, Current=1\nProcess=7, Total=3, Current=2\nProcess=7, Active=0\n");
  for (const auto& p : s1) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : s2) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(FileCount(mirror), 3);
  EXPECT_EQ(a.Count("DICOMImages"), 3);
  EXPECT_EQ(a.Count("DICOMSeries"), 2);
  EXPECT_EQ(a.Count("DICOMStudies"), 2);

  // Refused: no key at all, or only separators.
  EXPECT_EQ(DeletePatient("", false, 0), 0);
  EXPECT_EQ(DeleteStudy(":", false, 0), 0);
  EXPECT_EQ(DeleteImage(":", true, 0), 0);
  // Wildcards need the query engine; without one nothing goes.
  EXPECT_EQ(DeletePatient("*", false, 0), 0);
  EXPECT_EQ(a.Count("DICOMImages"), 3);

  // "PAT1:" names no series: nothing goes, where the patient ID alone would select them all.
  EXPECT_EQ(DeleteSeries("PAT1:", false, 0), 0);
  EXPECT_EQ(DeleteStudy("PAT1:", false, 0), 0);
  EXPECT_EQ(DeleteImage("PAT1:", true, 0), 0);
  for (const auto& p : s2) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_EQ(a.Count("DICOMImages"), 3);

  // The whole patient: its folders and rows go, PAT2 stays.
  EXPECT_EQ(DeletePatient("PAT1", false, 0), 1);
  for (const auto& p : s2) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_FALSE(fs::exists(a.root / "mag0" / "PAT1"));
  EXPECT_TRUE(fs::exists(a.root / "mag0"));
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  EXPECT_EQ(FileCount(mirror), 1);

  // Rows only: the file stays.
  EXPECT_EQ(DeletePatient("PAT2", true, 0), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 0);
  EXPECT_EQ(FileCount(a.root / "mag0"), 1);
  fs::remove_all(mirror);
}

TEST(StoreRemove, IdentifiersFromRowsMatchExactly) {
  Archive a;
  Store(a, Image("P_1", "1", 0));
  Store(a, Image("PX1", "1", 0));
  Store(a, Image("P%1", "1", 0));
  ImageKeys keys;
  keys.patient = "P_1";
  EXPECT_EQ(RemoveImages(keys, {.exact = true}), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  keys.patient = "";
  EXPECT_EQ(RemoveImages(keys, {.exact = true}), 1);  // matches only an empty patient ID
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  keys.patient = "P%1";
  EXPECT_EQ(RemoveImages(keys, {.exact = true}), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  EXPECT_EQ(a.Value("DICOMImages", "ImagePat", ""), "PX1");
}

// Free space grows by 100 MB for every file removed from the MAG0 folder.
class PurgeEnv : public platform::EnvWrapper {
 public:
  explicit PurgeEnv(fs::path mag) : EnvWrapper(platform::Env::Default()), mag_(std::move(mag)) {}
  std::optional<std::uint64_t> FreeSpace(const fs::path&) override {
    const long long files = FileCount(mag_);
    return static_cast<std::uint64_t>(std::max(0LL, 1000 - 100 * files)) << 20;
  }

 private:
  fs::path mag_;
};

TEST(StoreRemove, PurgeDeletesTheOldestPatientsOnlyAsFarAsNeeded) {
  Archive a("LRUSort = StudyDate\nMAGDevices = 1\n");
  const char* dates[] = {"20200101", "20190101", "20210101", "20180101"};
  for (int p = 0; p < 4; ++p) {
    for (int i = 0; i < 2; ++i) {
      auto o = MakeObject(Image("PAT" + std::to_string(p), "1", i));
      o->SetStringVR(0x0008, 0x0020, dates[p], vrtype::DA);
      std::string path;
      ASSERT_EQ(StoreObject(a.db, std::move(o), path), Saved::kNew);
    }
  }
  std::vector<std::string> list;
  EXPECT_EQ(ListPatientsOnDevice(list, 3, "", "StudyDate"), 3);
  EXPECT_EQ(list, (std::vector<std::string>{"PAT3", "PAT1", "PAT0"}));
  EXPECT_EQ(ListPatientsOnDevice(list, -2, "MAG?", "StudyDate"), 2);
  EXPECT_EQ(list, (std::vector<std::string>{"PAT2", "PAT0"}));
  EXPECT_EQ(ListPatientsOnDevice(list, 5, "MAG1", "StudyDate"), 0);

  PurgeEnv env(a.root / "mag0");
  platform::ScopedEnv scoped(env);
  // 8 files: 200 MB free. Need 500: strictly more than 505 MB takes 4 files gone, so the
  // two oldest patients go and no more.
  EXPECT_EQ(PurgeOldestPatients(500), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 2);
  EXPECT_EQ(a.Count("DICOMPatients", "PatientID = 'PAT3' OR PatientID = 'PAT1'"), 0);
  EXPECT_EQ(FileCount(a.root / "mag0"), 4);
  // Enough space already: nothing goes, also when the free space (600 MB) is above the need
  // by less than the margin a started purge works towards.
  EXPECT_EQ(PurgeOldestPatients(0), 1);
  EXPECT_EQ(PurgeOldestPatients(597), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 2);
  // Not above the need: the purge starts and goes past the margin (605 MB needs 800 free).
  EXPECT_EQ(PurgeOldestPatients(600), 1);
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
}

// Without LRUSort the purge takes patients by access time, but only those with images on a MAG
// device: a patient whose images were all moved to a jukebox frees no MAG space and stays.
TEST(StoreRemove, PurgeKeepsPatientsThatAreOnlyOnAJukebox) {
  const fs::path jukebox = fs::temp_directory_path() / ("tarvo_jb_" + std::to_string(::getpid()));
  fs::create_directories(jukebox);
  Archive a("JUKEBOXDevices = 1\nJUKEBOXDevice0 = " + jukebox.string() + "/\n");
  const std::string archived = Store(a, Image("PATJ", "1", 0));
  Store(a, Image("PAT1", "1", 0));
  Store(a, Image("PAT2", "1", 0));
  const fs::path moved = jukebox / fs::relative(archived, a.root / "mag0");
  fs::create_directories(moved.parent_path());
  fs::rename(archived, moved);
  ASSERT_EQ(a.db.UpdateRecords("DICOMImages", "DeviceName = 'JUKEBOX0'", "ImagePat = 'PATJ'"), 1);

  PurgeEnv env(a.root / "mag0");
  platform::ScopedEnv scoped(env);
  EXPECT_EQ(PurgeOldestPatients(5000), 1);  // never reached: every candidate goes
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  EXPECT_EQ(a.Count("DICOMImages", "ImagePat = 'PATJ'"), 1);
  EXPECT_TRUE(fs::exists(moved));
  fs::remove_all(jukebox);
}

TEST(StoreRemove, PurgeNeverDeletesOnASubstituteMeasure) {
  Archive a("IgnoreMAGDeviceThreshHold = 1\n");
  Store(a, Image("PAT1", "1", 0));
  EXPECT_EQ(PurgeOldestPatients(20000), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 1);
}

}  // namespace
