// Attach scripts, export helpers and scripted export, and merging on a small archive.
#include <gtest/gtest.h>

#include <cstdio>

#include "dicomlib/data/file.h"
#include "query/file_location.h"
#include "runtime/status_string.h"
#include "runtime/uid.h"
#include "store/save.h"
#include "store/store_fixture.h"
#include "uidmods/attach.h"
#include "uidmods/export.h"
#include "uidmods/merge.h"
#include "uidmods/uid_changes.h"
#include "uidmods/upward.h"

namespace tarvo {
namespace {

using store_test::Archive;
using store_test::Ids;
using store_test::MakeObject;
using store_test::StoreObject;

// Each object must be new to the archive, since any answer but Saved::kNew fails the test. EXPECT
// does not stop the caller, so a path is returned even then.
std::string StoreOne(Archive& a, const Ids& ids) {
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  return path;
}

std::string Uid(const DICOMObject& o, uint16_t g, uint16_t e) {
  std::string v = o.GetString(g, e, 64);
  while (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

// The store's upward calls as the server installs them, with a stand-in converter.
void Install(std::function<int(const ConverterCall&)> converter = nullptr) {
  // Called without an argument, this leaves ExecuteConverter an empty std::function, which
  // WithoutConvertersAScriptIsRefused depends on.
  StoreUpward up;
  up.LoadImageByReference = [](std::string_view r) { return query::LoadImageByReference(r); };
  up.ExecuteConverter = std::move(converter);
  SetStoreUpward(up);
}

TEST(AttachScriptTest, SampleValuesStayData) {
  Ids ids;
  // The name carries an apostrophe and a percent sign: the script keeps the first as it is and
  // doubles the second, giving "100%%".
  ids.name = "O'Brien^100%";
  auto sample = MakeObject(ids);
  EXPECT_EQ(*AttachScript(0, *sample),
            "newuids; set 0010,0010 to \"O'Brien^100%%\"; set 0010,0020 to \"PAT1\"; "
            "set 0010,0030 to \"\"; set 0010,0040 to \"\"");
  // The expected text is exactly 36 characters long, so only the head of the script is compared.
  // At level 2 the study and series UIDs are exempt from renewal and are then set to those of the
  // sample.
  EXPECT_EQ(AttachScript(2, *sample)->substr(0, 36), "newuids except 0020,000d|0020,000e; ");
  EXPECT_NE(AttachScript(2, *sample)->find("; set 0020,000e to \"1.2.3.1.1\""), std::string::npos);
  const std::string plan = *AttachScript(3, *sample);
  EXPECT_NE(plan.find("set 0008,1110/0008,1155 to \"1.2.3.1\"; "
                      "set 300c,0060/0008,1155 to \"1.2.3.1.1.1\""),
            std::string::npos);
  // A name in an ISO 2022 character set keeps its escape sequences.
  ids.name = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B";
  EXPECT_NE(AttachScript(0, *MakeObject(ids))->find("set 0010,0010 to \"" + ids.name + "\";"),
            std::string::npos);
  // A quote or control byte would end the value's quote (and what followed would run as
  // statements, "lua:" among them), and cannot reach the element unchanged: no script.
  for (const char* bad :
       {"A\"; lua:os.exit(3); set 0010,0010 to \"", "O\"Brien", "A\nB", "A\x7f"}) {
    ids.name = bad;
    // The optional must be empty, not hold an empty script: EXPECT_FALSE tests whether there is a
    // value.
    EXPECT_FALSE(AttachScript(1, *MakeObject(ids))) << bad;
  }
}

TEST(AttachTest, HandsFileAndScriptToAttachFile) {
  Archive archive;
  Install();
  const std::string sample = StoreOne(archive, {});
  std::string seen_file, seen_script;
  UIDModsUpward up;
  // The hook notes its arguments in locals captured by reference, so it must be uninstalled before
  // the test returns.
  up.AttachFile = [&](std::string_view file, std::string_view script, std::string& stored,
                      ExtendedPDU_Service*) {
    seen_file = file;
    seen_script = script;
    stored = "stored.dcm";
    return 0;  // a rejected file: the attach still answers 1
  };
  SetUIDModsUpward(up);
  // The result tells that the hook was reached, not that the file was accepted: the hook answers 0
  // here and the attach still gives 1.
  EXPECT_EQ(AttachAnyToStudy("plan.dcm", sample, nullptr), 1);
  EXPECT_EQ(seen_file, "plan.dcm");
  // Attaching to a study uses the level 1 script. MakeObject() without arguments has the same IDs
  // as the stored sample, so both scripts must be equal.
  EXPECT_EQ(seen_script, *AttachScript(1, *MakeObject()));
  // Without a readable sample there is nothing to build a script from, and the result is 0.
  EXPECT_EQ(AttachAnyToPatient("plan.dcm", archive.Mag(0) + "missing.dcm", nullptr), 0);
  // A sample whose name cannot be carried unchanged attaches nothing.
  Ids quoted;
  quoted.name = "O\"Brien";
  // A patient, study, series and image of its own let this object be stored as new beside the
  // first sample.
  quoted.patient = "PAT9";
  quoted.study = "1.2.3.9";
  quoted.series = "1.2.3.9.1";
  quoted.sop = "1.2.3.9.1.1";
  const std::string hostile = StoreOne(archive, quoted);
  // Cleared because the earlier attach left "plan.dcm" here; only then does an empty value prove
  // that the hook was not called.
  seen_file.clear();
  EXPECT_EQ(AttachAnyToPatient("plan.dcm", hostile, nullptr), 0);
  EXPECT_EQ(seen_file, "");
  // Drops the lambda that refers to seen_file and seen_script, which a later call would otherwise
  // use after they are gone.
  SetUIDModsUpward({});
}

TEST(ExportHelpersTest, ArchiveTypesShellCommandsAndImportLists) {
  // The ending is matched without regard to case and only within the file name: the dot in
  // "/out.d/archive" belongs to a folder, so that target falls back to "zip".
  const std::pair<const char*, const char*> types[] = {{"/out/a.7Z", "7z"},
                                                       {"/out/a.ZIP", "zip"},
                                                       {"/out/a.Tar", "tar"},
                                                       {"/out/a.gz", "gz"},
                                                       {"/out.d/archive", "zip"}};
  for (const auto& [target, type] : types) EXPECT_EQ(ArchiveTypeOf(target), type) << target;
  EXPECT_EQ(ShellCommandOf("cp \"%s\" \"%s\""), "cp \"$1\" \"$2\"");
  // Only the first two %s become shell parameters, quoted whether or not the template quoted them.
  // The third %s and the %d stay as written.
  EXPECT_EQ(ShellCommandOf("cp %s %s; echo %s %d"), "cp \"$1\" \"$2\"; echo %s %d");
  // The number is the position of the comma after the leading run of file names, or -1 when there
  // is no such place. In "a.dcm,b.V2,7" the names fill 0 to 9, so the comma at 10 ends them;
  // "x,y.dcm" does not begin with a file name at all.
  const std::pair<const char*, int> lists[] = {
      {"a.dcm,b.V2,7", 10},
      {"a.dcm,b.dcm", -1},
      {"x,y.dcm", -1},
      {"a.dcm", -1},
      // each field is judged alone: a later file name does not make a patient ID one
      {"a.dcm,P1,b.dcm", 5}};
  for (const auto& [text, at] : lists) {
    const auto found = IsImportFileList(text);
    EXPECT_EQ(found ? static_cast<int>(*found) : -1, at) << text;
  }
}

TEST(ExportTest, AScriptPacksProcessedCopiesAndLeavesOutRejectedOnes) {
  Archive archive;
  Ids keep, drop;
  keep.sop = "1.2.3.1.1.1";
  drop.sop = "1.2.3.1.1.2";
  drop.image = "2";
  StoreOne(archive, keep);
  StoreOne(archive, drop);
  Install([](const ConverterCall& call) {
    // Rejects the image numbered 2. starts_with is used because DICOM pads a value of odd length,
    // so "2" may be read with a trailing blank.
    if (call.object->GetString(0x0020, 0x0013).starts_with("2")) return kConverterReject;
    call.object->SetStringVR(0x0010, 0x0010, "Changed^Name", vrtype::PN);
    return 1;
  });
  const std::string target = archive.root.string() + "/out.zip";
  ExportImages("PAT1", "", "", "", std::string("set 0010,0010 to \"x\""), "ZIP", target, 0,
               std::nullopt, 0);
  ASSERT_TRUE(std::filesystem::exists(target)) << StatusString();
  const std::string list = archive.root.string() + "/list.txt";
  // Needs 7za on the path. With -slt each entry is listed as a "Path = name" line, which the
  // search below relies on.
  ASSERT_EQ(std::system(("7za l -slt " + target + " > " + list).c_str()), 0);
  std::ifstream in(list);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Path = 1.2.3.1.1.1.dcm"), std::string::npos) << text;
  EXPECT_EQ(text.find("1.2.3.1.1.2"), std::string::npos) << text;
  EXPECT_EQ(StatusString(), "Deleting processed images");
  // The copies and the run's folder are gone.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(archive.Mag(0)))
    EXPECT_NE(entry.path().extension(), ".txt") << entry.path();
}

TEST(ExportTest, WithoutConvertersAScriptIsRefused) {
  Archive archive;
  StoreOne(archive, {});
  Install();
  const std::string target = archive.root.string() + "/out.zip";
  // No converter is installed, so the export must stop before it writes the target and report
  // through the status string.
  ExportImages("PAT1", "", "", "", std::string(), "zip", target, 0, std::nullopt, 0);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_NE(StatusString().find("***ExportImages"), std::string::npos);
}

TEST(MergeTest, LevelsKeepOrReplaceTheStudyAndReplacedMappingsWin) {
  UIDChangeCache::Instance().Clear();
  Archive archive("UIDPrefix = 1.2.826.79\n");
  std::string merged;
  // Two series UIDs are merged into one new UID, which comes back in merged.
  ASSERT_EQ(MergeUIDs({"1.2.3.1.1", "1.2.3.9"}, "SeriesUID", merged), 1);
  auto series = MakeObject();
  // At series level the object keeps its study UID, takes the merged series UID and gets a new
  // image UID.
  ASSERT_EQ(MergeUIDofDDO(series.get(), kSeriesLevel), 1);
  EXPECT_EQ(Uid(*series, 0x0020, 0x000E), merged);
  EXPECT_EQ(Uid(*series, 0x0020, 0x000D), "1.2.3.1");
  EXPECT_NE(Uid(*series, 0x0008, 0x0018), "1.2.3.1.1.1");

  // Merged again: the cached pair of the first merge must not answer.
  std::string again;
  ASSERT_EQ(MergeUIDs({"1.2.3.1.1"}, "SeriesUID", again), 1);
  EXPECT_EQ(archive.Value("UIDMODS", "NewUID", "OldUID = '1.2.3.1.1'"), again);
  Database d;
  ASSERT_TRUE(OpenImageDatabase(d));
  ASSERT_TRUE(d.Query("UIDMODS", "NewUID", "OldUID = '1.2.3.1.1'"));
  char b[256];
  long long l = 0;
  d.BindField(1, kBindText, b, sizeof b, &l);
  // Counting rows shows that the second merge replaced the mapping. Value alone could not tell
  // this from a second row left beside it.
  int rows = 0;
  while (d.NextRecord()) ++rows;
  EXPECT_EQ(rows, 1);
  auto next = MakeObject();
  ASSERT_EQ(MergeUIDofDDO(next.get(), kSeriesLevel), 1);
  EXPECT_EQ(Uid(*next, 0x0020, 0x000E), again);

  // From here merged holds the study's new UID; the series UID of the first merge is overwritten.
  ASSERT_EQ(MergeUIDs({"1.2.3.1"}, "StudyUID", merged), 1);
  auto study = MakeObject();
  ASSERT_EQ(MergeUIDofDDO(study.get(), kStudyLevel), 1);
  EXPECT_EQ(Uid(*study, 0x0020, 0x000D), merged);
  EXPECT_EQ(MergeUIDofDDO(nullptr, kStudyLevel), 0);
  // An object without a patient ID cannot be merged, just as a null one cannot.
  study->DeleteVR(0x0010, 0x0020);
  EXPECT_EQ(MergeUIDofDDO(study.get(), kStudyLevel), 0);
}

// A merge refused at its second UID keeps no row, and the ring does not answer the merge UID
// for the first one either.
TEST(MergeTest, ARefusedMergeLeavesNoMapping) {
  UIDChangeCache::Instance().Clear();
  Archive archive;
  std::string merged;
  // The first UID is acceptable and the second, at 68 characters, is over the limit of 64, so the
  // refusal comes after work on the first has begun.
  EXPECT_EQ(MergeUIDs({"1.2.3.5", std::string(68, '8')}, "SeriesUID", merged), 0);
  EXPECT_EQ(archive.Value("UIDMODS", "NewUID", "OldUID = '1.2.3.5'"), "<none>");
  std::string found;
  EXPECT_FALSE(UIDChangeCache::Instance().Lookup("1.2.3.5", kMergeStage, found)) << found;
}

TEST(MergeTest, TheMarkFitsTheMODTypeColumn) {
  // The count is 4194304000099, and the ull suffix keeps the product in 64 bits. Written out whole
  // it would end in "00099", so the expected ".99" shows that the mark holds it in a shorter form.
  SetUIDCount(4194304ull * 1000000 + 99);
  const std::string mark = NewMergeMark();
  EXPECT_LE(mark.size(), kMaxModTypeLength) << mark;
  EXPECT_TRUE(mark.starts_with("mergst.")) << mark;
  EXPECT_TRUE(mark.ends_with(".99")) << mark;
}

TEST(MergeTest, AFileOutsideTheMAGDevicesIsRefused) {
  Archive archive;
  EXPECT_EQ(MergeUIDofImageFile("/elsewhere/a.dcm", kSeriesLevel, "", {}, nullptr), 0);
  EXPECT_EQ(
      MergeUIDofImageFile(archive.Mag(0) + "../mag1/../../x.dcm", kSeriesLevel, "", {}, nullptr),
      0);
}

}  // namespace
}  // namespace tarvo
