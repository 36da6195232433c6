// Regeneration gives back the rows that storing made, and passes over what is not an object.
#include <algorithm>

#include "store/regen.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

// Reads the table over a connection of its own and joins the n columns of each row with '|', so n
// must equal the number of names in `columns`. A failed open or query gives one "<failed>" entry,
// which cannot pass for an empty table.
std::vector<std::string> Rows(const std::string& table, const std::string& columns, int n) {
  Database d;
  std::vector<std::string> rows;
  if (!OpenImageDatabase(d) || !d.Query(table, columns, "")) return {"<failed>"};
  std::vector<std::array<char, 256>> b(static_cast<std::size_t>(n));
  std::vector<long long> l(static_cast<std::size_t>(n));
  // Columns count from 1. The bound addresses point into b and l, so neither vector may be resized
  // while rows are fetched.
  for (int i = 0; i < n; ++i) d.BindField(i + 1, kBindText, b[i].data(), 256, &l[i]);
  while (d.NextRecord()) {
    std::string row;
    for (auto& x : b) {
      row += std::string(x.data()) + "|";
      // Emptied so that a column the next fetch leaves untouched does not repeat this row's value.
      x[0] = 0;
    }
    rows.push_back(row);
  }
  // Sorted because the query asks for no order and rebuilt rows may come back in another one.
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The table name in front of each row keeps equal texts from different tables apart. File and
// device names are compared too, so a rebuilt row must point to the same file.
std::vector<std::string> AllRows() {
  std::vector<std::string> all;
  for (const auto& [t, c, n] : std::vector<std::tuple<std::string, std::string, int>>{
           {"DICOMImages", "SOPInstanc, ObjectFile, DeviceName, ImagePat, SeriesInst, ImageNumbe",
            6},
           {"DICOMSeries", "SeriesInst, StudyInsta, Modality, SeriesPat, SeriesNumb", 5},
           {"DICOMStudies", "StudyInsta, PatientID, StudyModal, StudyDate", 4},
           {"DICOMPatients", "PatientID, PatientNam", 2}}) {
    for (const auto& r : Rows(t, c, n)) all.push_back(t + ":" + r);
  }
  return all;
}

// Re-creates the tables on a fresh connection.
void Reinit() {
  // A failed assertion here leaves only this helper; the calling test goes on.
  Database d;
  ASSERT_TRUE(OpenImageDatabase(d));
  InitializeTables(0, d);
}

TEST(StoreRegen, RebuildsTheRowsThatStoringMade) {
  Archive a;
  std::string path;
  // Each syntax gets its own patient, study and series with two images.
  for (int syntax : {3, 4, 9}) {
    for (int i = 0; i < 2; ++i) {
      Ids ids;
      ids.patient = "P" + std::to_string(syntax);
      ids.study = "1.7." + std::to_string(syntax);
      ids.series = ids.study + ".1";
      ids.sop = ids.series + "." + std::to_string(i);
      ids.image = std::to_string(i);
      ids.modality = syntax == 9 ? "MR" : "CT";
      ASSERT_EQ(StoreObject(a.db, MakeObject(ids, 20000), path,
                            {.fallback_device = false, .name_syntax = syntax}),
                Saved::kNew);
    }
  }
  const auto stored = AllRows();
  // Six images, then three series, three studies and three patients: 15 rows.
  ASSERT_EQ(stored.size(), 6u + 3 + 3 + 3);

  // What is no object: passed over. A damaged object: reported and passed over.
  fs::create_directories(a.root / "mag0" / "INCOMING");
  fs::create_directories(a.root / "mag0" / "Printer_Files");
  // A copy of an object already stored: were it entered, the comparison below would show its file
  // name or an extra row.
  fs::copy_file(path, a.root / "mag0" / "INCOMING" / "x.dcm");
  fs::copy_file(path, a.root / "mag0" / "Printer_Files" / "y.dcm");
  fs::copy_file(path, a.root / "mag0" / "z.dcm.tmp");
  std::ofstream(a.root / "mag0" / "notes.txt") << "hello";
  std::ofstream(a.root / "mag0" / "broken.dcm") << std::string(200, 'x');
  // A link back to its own parent, which a walk that followed it would enter again and again.
  fs::create_directory_symlink(a.root / "mag0", a.root / "mag0" / "loop");

  Reinit();
  // Empty tables first, so the rows compared next can only come from the files.
  EXPECT_TRUE(AllRows().empty());
  EXPECT_EQ(Regen(), 0);
  EXPECT_EQ(AllRows(), stored);

  // Again over full tables: still one row per object.
  EXPECT_EQ(RegenDevice("MAG0", false), 1);
  EXPECT_EQ(AllRows(), stored);

  // One folder, one file; nothing outside the device.
  Reinit();
  // Syntax 4 puts its files below the patient folder, so P4 holds exactly two images.
  EXPECT_EQ(RegenDevice("MAG0", false, "P4"), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  EXPECT_EQ(RegenDevice("MAG0", false, "../mag1"), 0);
  EXPECT_EQ(RegenFile(a.root.string() + "/mag0/../x.dcm"), 0);
  // `path` still names the last object stored, under syntax 9 and outside P4, so it adds the third
  // row.
  EXPECT_EQ(RegenFile(path), 1);
  EXPECT_EQ(a.Count("DICOMImages"), 3);
}

TEST(StoreRegen, JukeboxDiscsBecomeDevicesOfTheirNumber) {
  const fs::path jb = fs::temp_directory_path() / ("tarvo_jb_" + std::to_string(::getpid()));
  Archive a("JUKEBOXDevices = 1\nJUKEBOXDevice0 = " + jb.string() + "/CD%04d\n");
  std::string path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), path, {.fallback_device = false, .name_syntax = 9}),
            Saved::kNew);
  // One folder fits the configured CD%04d pattern, the other is a bare number.
  for (const char* disc : {"CD0012", "0007"}) {
    fs::create_directories(jb / disc / "sub");
    fs::copy_file(path, jb / disc / "sub" / "x.dcm");
  }
  Reinit();
  EXPECT_EQ(RegenDevice("JUKEBOX0", true), 1);
  // One image: the discs hold the same object, the last one walked keeps the row.
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  // The device name carries the disc number without its zeros: CD0012 becomes 12.
  EXPECT_EQ(a.Value("DICOMImages", "DeviceName", ""), "JUKEBOX0.12");
  // The file name is relative to the disc folder.
  EXPECT_EQ(a.Value("DICOMImages", "ObjectFile", ""), "sub\\x.dcm");
  fs::remove_all(jb);
}

}  // namespace
