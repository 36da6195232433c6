// The rules of the storage path around the file: patient fixes, worklist, import converters,
// Lua names, known objects, virtual-server records.
#include <sstream>

#include "database/sql_value.h"
#include "dicomlib/data/file.h"
#include "dicomlib/dimse/command_set.h"
#include "store/file_writer.h"
#include "store/fiximage.h"
#include "store/save.h"
#include "store/storage_service.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

std::string Id(DICOMDataObject& o) { return std::string(o.GetVR(0x0010, 0x0020)->text()); }

TEST(StoreRules, PatientFixes) {
  Archive a("FixPhilips = 1\nFixKodak = 1\n");
  const struct {
    std::string in, out;
  } cases[] = {
      {"  ", "00000000"},
      {"12345 ", "12345 "},
      {"12345  ", "12345 "},
      {"0001234567", std::string("1234567") + '\0'},
      {"0012345678", "12345678"},
      {"0000000999", "0000000999"},
      {"01234567", std::string("1234567") + '\0'},
      {"00999999", "00999999"},
  };
  for (const auto& c : cases) {
    DICOMDataObject o;
    o.SetStringVR(0x0010, 0x0020, c.in, vrtype::LO);
    Fiximage(o);
    EXPECT_EQ(Id(o), c.out) << "'" << c.in << "'";
  }
  DICOMDataObject bare;
  bare.SetStringVR(0x0021, 0x1070, "1.2.3", vrtype::UI, false);
  Fiximage(bare);
  EXPECT_EQ(Id(bare), "00000000");
  EXPECT_EQ(std::string(bare.GetVR(0x0010, 0x0010)->text()), std::string("NO NAME") + '\0');
  EXPECT_EQ(std::string(bare.GetVR(0x0020, 0x000D)->text()), std::string("1.2.3") + '\0');
  EXPECT_EQ(std::string(bare.GetVR(0x0020, 0x000E)->text()), std::string("undefined") + '\0');
}

TEST(StoreRules, ImportConvertersAndTheStorageStatement) {
  Archive a("ImportConverters = 3\n");
  StoreUpward up;
  std::vector<int> asked;
  up.ExecuteConverter = [&](const ConverterCall& c) {
    asked.push_back(c.number);
    const std::string sop = ValueText(c.object->GetVR(0x0008, 0x0018));
    if (sop == "destroy") return kConverterDestroy;
    if (sop == "reject") return kConverterReject;
    if (sop == "mag1" && c.storage) *c.storage = "MAG1";
    return 1;
  };
  SetStoreUpward(up);
  auto store = [&](const std::string& sop, std::string& path) {
    Ids ids;
    ids.sop = sop;
    return StoreObject(a.db, MakeObject(ids), path);
  };
  std::string path;
  EXPECT_EQ(store("destroy", path), Saved::kAccepted);
  EXPECT_EQ(path, "");
  EXPECT_EQ(asked, (std::vector<int>{0}));
  EXPECT_EQ(store("reject", path), Saved::kRefused);
  EXPECT_EQ(a.Count("DICOMImages"), 0);
  EXPECT_EQ(store("mag1", path), Saved::kNew);
  EXPECT_EQ(path.rfind(a.Mag(1), 0), 0u) << path;
  EXPECT_EQ(a.Value("DICOMImages", "DeviceName", ""), "MAG1");
  // Skipped for objects this server asked for itself.
  asked.clear();
  Ids ids;
  ids.sop = "reject";
  EXPECT_EQ(
      StoreObject(a.db, MakeObject(ids), path, {.fallback_device = false, .run_converters = false}),
      Saved::kNew);
  EXPECT_TRUE(asked.empty());
}

// Rows refused for an object (its study belongs to another patient) get the RejectedImage
// converter's one retry; what the converter changes is in the file as well as in the rows.
TEST(StoreRules, TheRejectedImageConvertersChangeReachesFileAndRows) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "written beside the rows" : "written first");
    Archive a;
    StoreUpward up;
    int asked = 0;
    up.ExecuteConverter = [&](const ConverterCall& c) {
      if (c.number != kRejectedImageConverter) return 0;
      ++asked;
      c.object->SetStringVR(0x0010, 0x0020, "PAT1", vrtype::LO);
      return kConverterRetry;
    };
    SetStoreUpward(up);
    FileWriter helper;
    std::string path;
    ASSERT_EQ(StoreObject(a.db, MakeObject(), path), Saved::kNew);
    Ids moved;
    moved.patient = "OTHER2";
    moved.sop = "1.2.3.1.1.2";
    EXPECT_EQ(StoreObject(a.db, MakeObject(moved), path,
                          {.fallback_device = false, .writer = beside ? &helper : nullptr}),
              Saved::kNew);
    EXPECT_EQ(asked, 1);
    auto stored = LoadDICOMFile(path);
    ASSERT_TRUE(stored) << path;
    EXPECT_EQ(ValueText(stored->GetVR(0x0010, 0x0020)), "PAT1");
    EXPECT_EQ(a.Value("DICOMImages", "ImagePat", "SOPInstanc = '1.2.3.1.1.2'"), "PAT1");
    EXPECT_EQ(a.Count("DICOMPatients"), 1);
  }
}

// Values longer than the row copy's usual limit still reach their columns, cut to them with
// the message, so the rows name the patient the file names.
TEST(StoreRules, LongValuesAreCutToTheirColumns) {
  Archive a;
  const fs::path log = a.root / "console.log";
  ConsoleSink.OnFile(log.string());
  const std::string id(5000, 'P'), description(5000, 'D');
  auto o = MakeObject();
  o->SetStringVR(0x0010, 0x0020, id, vrtype::LO);
  o->SetStringVR(0x0008, 0x1030, description, vrtype::LO);
  std::string path;
  EXPECT_EQ(StoreObject(a.db, std::move(o), path), Saved::kNew);
  ConsoleSink.Close();
  std::stringstream lines;
  lines << std::ifstream(log).rdbuf();
  // Every level's line names the file, the study's and patient's as well as the image's.
  const std::string file = " chars in file: " + fs::path(path).parent_path().filename().string() +
                           "\\" + fs::path(path).filename().string() + "\n";
  for (const char* column : {"StudyDescr", "PatientID", "SeriesPat", "ImagePat"})
    EXPECT_NE(lines.str().find(std::string("***Truncated ") + column + " from 5000 to 64" + file),
              std::string::npos)
        << column << "\n"
        << lines.str();
  EXPECT_EQ(a.Value("DICOMStudies", "StudyDescr", ""), description.substr(0, 64));
  EXPECT_EQ(a.Value("DICOMImages", "ImagePat", ""), id.substr(0, 64));
  EXPECT_EQ(a.Count("DICOMPatients"), 1);
  auto stored = LoadDICOMFile(path);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->GetString(0x0010, 0x0020).substr(0, 64), id.substr(0, 64));
}

// The self-move mark counts from the peer of this server's own move while it is under way, or
// from an instructing peer; from a stranger it is an ordinary store.
TEST(StoreRules, TheSelfMoveMarkCountsOnlyFromThePeerMovedFrom) {
  Archive a;
  DICOMCommandObject command;
  const std::string own = CurrentSettings()->MyACRNema;
  command.SetStringVR(tag::MoveOriginatorApplicationEntityTitle, own, vrtype::AE);
  dimse::PutUS(command, tag::MoveOriginatorMessageID, kOwnMoveWithoutConverters);
  const char* stranger = "192.0.2.7";
  EXPECT_FALSE(IsOwnRetrieveWithoutConverters(command, "PEER", stranger));
  EXPECT_TRUE(IsOwnRetrieveWithoutConverters(command, "PEER", "127.0.0.1"));
  {
    const OwnMoveUnderWay move(kOwnMoveWithoutConverters, "PEER");
    EXPECT_TRUE(IsOwnRetrieveWithoutConverters(command, "PEER", stranger));
    EXPECT_FALSE(IsOwnRetrieveWithoutConverters(command, "OUTSIDER", stranger));
    EXPECT_FALSE(IsOwnBridgeRetrieve(command, "PEER", stranger));  // another move's ID
  }
  EXPECT_FALSE(IsOwnRetrieveWithoutConverters(command, "PEER", stranger));
}

TEST(StoreRules, WorkListMode2RefusesObjectsWithoutAnEntry) {
  Archive a("WorkListMode = 2\n");
  std::string path;
  auto o = MakeObject();
  o->SetStringVR(0x0008, 0x0050, "ACC1", vrtype::SH);
  o->SetStringVR(0x0010, 0x0010, "Wrong^Name", vrtype::PN);
  EXPECT_EQ(StoreObject(a.db, std::move(o), path), Saved::kFailed);
  ASSERT_TRUE(a.db.AddRecord("DICOMWorkList", "AccessionN, PatientNam", "'ACC1', 'Right^Name'"));
  o = MakeObject();
  o->SetStringVR(0x0008, 0x0050, "ACC1", vrtype::SH);
  o->SetStringVR(0x0010, 0x0010, "Wrong^Name", vrtype::PN);
  EXPECT_EQ(StoreObject(a.db, std::move(o), path), Saved::kNew);
  EXPECT_EQ(a.Value("DICOMPatients", "PatientNam", ""), "Right^Name");
}

TEST(StoreRules, LuaNamesRunOnlyFromTheSetting) {
  // A UID that looks like a script is only text in a name.
  Archive a("FileNameSyntax = 9\n");
  int runs = 0;
  StoreUpward up;
  up.RunLua = [&](ExtendedPDU_Service*, std::string_view, DICOMDataObject*) {
    ++runs;
    return std::string("x.dcm");
  };
  SetStoreUpward(up);
  Ids ids;
  ids.study = "lua:os.exit()";
  std::string path;
  EXPECT_EQ(StoreObject(a.db, MakeObject(ids), path), Saved::kNew);
  EXPECT_EQ(runs, 0);
  EXPECT_NE(path.find("lua:os.exit()"), std::string::npos);

  Archive b("FileNameSyntax = lua:Data.PatientID..'.dcm'\n");
  std::string chunk;
  up.RunLua = [&](ExtendedPDU_Service*, std::string_view c, DICOMDataObject*) {
    chunk = std::string(c);
    return std::string(chunk.find("bad") != std::string::npos ? "../../x.dcm" : "P/y.dcm");
  };
  SetStoreUpward(up);
  EXPECT_EQ(StoreObject(b.db, MakeObject(), path), Saved::kNew);
  EXPECT_EQ(chunk, "return Data.PatientID..'.dcm'");
  EXPECT_EQ(path, b.Mag(0) + "P/y.dcm");
  EXPECT_EQ(b.Value("DICOMImages", "ObjectFile", ""), "P\\y.dcm");
  up.RunLua = [](ExtendedPDU_Service*, std::string_view, DICOMDataObject*) {
    return std::string("../../x.dcm");
  };
  SetStoreUpward(up);
  Ids other;
  other.sop = "8.8";
  EXPECT_EQ(StoreObject(b.db, MakeObject(other), path), Saved::kFailed);
  up.RunLua = nullptr;  // not configured: no name, no store
  SetStoreUpward(up);
  EXPECT_EQ(StoreObject(b.db, MakeObject(other), path), Saved::kFailed);
  EXPECT_EQ(b.Count("DICOMImages"), 1);
}

TEST(StoreRules, KnownObjects) {
  Archive a;
  std::string v2, dcm;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), v2, {.fallback_device = false, .name_syntax = 3}),
            Saved::kNew);
  ASSERT_TRUE(v2.ends_with(".v2"));
  // Stored as .v2, now syntax 4: a new .dcm name; the old file goes once the new is in.
  ASSERT_EQ(StoreObject(a.db, MakeObject(), dcm, {.fallback_device = false, .name_syntax = 4}),
            Saved::kNew);
  EXPECT_TRUE(dcm.ends_with(".dcm"));
  EXPECT_FALSE(fs::exists(v2));
  EXPECT_TRUE(fs::exists(dcm));
  EXPECT_EQ(a.Count("DICOMImages"), 1);

  // A record that the database holds only from a virtual server (MAG0.3): written to MAG0.
  ASSERT_TRUE(a.db.Exec("UPDATE DICOMImages SET DeviceName = 'MAG0.3'"));
  fs::remove(dcm);
  std::string again;
  EXPECT_EQ(StoreObject(a.db, MakeObject(), again, {.fallback_device = false, .name_syntax = 4}),
            Saved::kNew);
  EXPECT_EQ(again, dcm);
  EXPECT_TRUE(fs::exists(dcm));
  EXPECT_EQ(a.Value("DICOMImages", "DeviceName", ""), "MAG0");

  // Archived to a jukebox: accepted, nothing rewritten.
  ASSERT_TRUE(a.db.Exec("UPDATE DICOMImages SET DeviceName = 'JUKEBOX0.1'"));
  std::string none;
  EXPECT_EQ(StoreObject(a.db, MakeObject(), none, {.fallback_device = false, .name_syntax = 4}),
            Saved::kAccepted);
  EXPECT_EQ(none, "");
  EXPECT_EQ(a.Value("DICOMImages", "DeviceName", ""), "JUKEBOX0.1");

  // A device no longer configured: the store fails instead of writing in the working folder.
  ASSERT_TRUE(a.db.Exec("UPDATE DICOMImages SET DeviceName = 'MAG7'"));
  EXPECT_EQ(StoreObject(a.db, MakeObject(), none, {.fallback_device = false, .name_syntax = 4}),
            Saved::kFailed);
}

TEST(StoreRules, VirtualStorageEntersRowsWithoutAFile) {
  Archive a;
  std::string path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), path), Saved::kNew);
  EXPECT_EQ(StoreVirtually(a.db, MakeObject(), nullptr), 0u);  // known: rows updated, file kept
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(a.Count("DICOMImages"), 1);
  Ids other;
  other.sop = "4.4";
  EXPECT_EQ(StoreVirtually(a.db, MakeObject(other), nullptr), 0u);
  EXPECT_EQ(a.Count("DICOMImages"), 2);
  EXPECT_EQ(FileCount(a.root / "mag0"), 1);
  // Stored as .v2, then held virtually under a name of the configured syntax (another
  // extension): the old file goes, as no row names it any more.
  Ids third;
  third.sop = "4.6";
  std::string v2;
  ASSERT_EQ(StoreObject(a.db, MakeObject(third), v2, {.fallback_device = false, .name_syntax = 3}),
            Saved::kNew);
  ASSERT_TRUE(v2.ends_with(".v2"));
  EXPECT_EQ(StoreVirtually(a.db, MakeObject(third), nullptr), 0u);
  EXPECT_FALSE(a.Value("DICOMImages", "ObjectFile", "SOPInstanc = '4.6'").ends_with(".v2"));
  EXPECT_FALSE(fs::exists(v2));
  EXPECT_EQ(FileCount(a.root / "mag0"), 1);
  // A failed entry is no success.
  ASSERT_TRUE(a.db.Exec("DROP TABLE DICOMImages"));
  other.sop = "4.5";
  EXPECT_EQ(StoreVirtually(a.db, MakeObject(other), nullptr), 272u);
}

}  // namespace
