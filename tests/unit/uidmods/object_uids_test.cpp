/*
 * Checks that replacing the UIDs in a DICOM object gives consistent new values, respects an
 * exception list and can be undone. The helpers build objects whose sequence item names another
 * object's SOP UID, so the tests can compare references across objects changed in separate calls.
 * Old and new UIDs are linked through state outside the objects: the process-wide change cache,
 * which is cleared before each test, and the test's own archive.
 */
#include "uidmods/object_uids.h"

#include <gtest/gtest.h>

#include "store/store_fixture.h"
#include "uidmods/uid_changes.h"

namespace tarvo {
namespace {

using store_test::Archive;
using store_test::Ids;
using store_test::MakeObject;

std::string Uid(const DICOMObject& o, uint16_t g, uint16_t e) {
  const VR* vr = o.GetVR(g, e);
  if (!vr) return "<none>";
  std::string v(vr->text());
  if (const auto zero = v.find('\0'); zero != std::string::npos) v.resize(zero);
  return v;
}

// Pads odd lengths with one NUL, as DICOM requires even ones: "1.2.3.1.1.2" has 11 characters and
// is stored as 12.
void SetUid(DICOMObject& o, uint16_t g, uint16_t e, std::string v) {
  if (v.size() % 2) v.push_back('\0');
  o.SetStringVR(g, e, v, vrtype::UI, false);
}

// An object of the fixture's study whose sequence item refers to another object's SOP UID.
std::unique_ptr<DICOMDataObject> Referring(const std::string& sop, const std::string& target) {
  Ids ids;
  ids.sop = sop;
  auto o = MakeObject(ids, 0);
  SetUid(*o, 0x0002, 0x0010, "1.2.840.10008.1.2.1");
  SetUid(*o, 0x0009, 0x0010, "1.2.3.99");  // private: never changed
  SetUid(*o, 0x0020, 0x0200, "1.2.3.50");
  auto item = std::make_unique<DICOMDataObject>();
  // Class and instance UID sit side by side in the item: the first must stay, the second must
  // change.
  SetUid(*item, 0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.7");
  SetUid(*item, 0x0008, 0x1155, target);
  auto sequence = std::make_unique<VR>(0x0008, 0x1115, 0, false);
  sequence->TypeCode = vrtype::SQ;
  sequence->AddItem(std::move(item));
  o->Push(std::move(sequence));
  return o;
}

// Only for objects that hold the sequence with at least one item, as Referring() builds them.
const DICOMDataObject& Item(const DICOMObject& o) {
  return *(*o.GetVR(0x0008, 0x1115)->SQObjectArray)[0];
}

class ObjectUIDsTest : public ::testing::Test {
 protected:
  // The tests reuse the same fixture UIDs, so a mapping left by an earlier test could otherwise
  // answer here.
  void SetUp() override { UIDChangeCache::Instance().Clear(); }
  Archive archive{"UIDPrefix = 1.2.826.77\n"};
};

TEST_F(ObjectUIDsTest, InstanceUIDsChangeConsistentlyClassesAndSyntaxStay) {
  auto a = Referring("1.2.3.1.1.1", "1.2.3.1.1.2");
  auto b = Referring("1.2.3.1.1.2", "1.2.3.1.1.1");
  ASSERT_EQ(NewUIDsInDICOMObject(*a, "0002,0010|"), 1);
  ASSERT_EQ(NewUIDsInDICOMObject(*b, "0002,0010|"), 1);
  EXPECT_TRUE(Uid(*a, 0x0008, 0x0018).starts_with("1.2.826.77.7."));
  // Each object's reference must equal the other's new SOP UID, although the two were changed in
  // separate calls.
  EXPECT_EQ(Uid(Item(*a), 0x0008, 0x1155), Uid(*b, 0x0008, 0x0018));
  EXPECT_EQ(Uid(Item(*b), 0x0008, 0x1155), Uid(*a, 0x0008, 0x0018));
  EXPECT_EQ(Uid(*a, 0x0020, 0x000D), Uid(*b, 0x0020, 0x000D));
  EXPECT_NE(Uid(*a, 0x0020, 0x000D), "1.2.3.1");
  EXPECT_NE(Uid(*a, 0x0020, 0x0200), "1.2.3.50");
  for (const auto* o : {a.get(), b.get()}) {
    EXPECT_EQ(Uid(*o, 0x0008, 0x0016), "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(Uid(Item(*o), 0x0008, 0x1150), "1.2.840.10008.5.1.4.1.1.7");
    EXPECT_EQ(Uid(*o, 0x0002, 0x0010), "1.2.840.10008.1.2.1");
    EXPECT_EQ(Uid(*o, 0x0009, 0x0010), "1.2.3.99");
    EXPECT_EQ(o->GetVR(0x0008, 0x0018)->Length % 2, 0u);
  }
}

TEST_F(ObjectUIDsTest, ExceptionListKeepsAndSets) {
  // In `list`, a tag keeps its element, a bare UID ending in ';' keeps that value, and tag=value
  // sets the element. Upper-case "0020,000D" is expected not to keep the study UID, while
  // lower-case does. The 70-character name comes back as 64.
  struct Case {
    std::string list;
    bool study_kept, series_kept, sop_kept;
    std::string name;
  } cases[] = {
      {"0020,000d|", true, false, false, "Doe^John"},
      {"0020,000d|0020,000e|", true, true, false, "Doe^John"},
      {"1.2.3.1.1.1;", false, false, true, "Doe^John"},
      {"0010,0010=Other^Name|0020,000D|", false, false, false, "Other^Name"},
      {"0010,0010=" + std::string(70, 'x'), false, false, false, std::string(64, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto o = MakeObject();
    o->DeleteVR(0x0010, 0x0030);
    ASSERT_EQ(NewUIDsInDICOMObject(*o, c.list), 1);
    EXPECT_EQ(Uid(*o, 0x0020, 0x000D) == "1.2.3.1", c.study_kept);
    EXPECT_EQ(Uid(*o, 0x0020, 0x000E) == "1.2.3.1.1", c.series_kept);
    EXPECT_EQ(Uid(*o, 0x0008, 0x0018) == "1.2.3.1.1.1", c.sop_kept);
    EXPECT_EQ(Uid(*o, 0x0010, 0x0010), c.name);
    EXPECT_EQ(o->GetVR(0x0010, 0x0030), nullptr);
  }
  auto o = MakeObject();
  ASSERT_EQ(NewUIDsInDICOMObject(*o, "0010,0030=19990101|"), 1);
  EXPECT_EQ(o->GetVR(0x0010, 0x0030), nullptr);  // only elements the object holds are set
}

TEST_F(ObjectUIDsTest, RestoringUnderTheSameStageGivesTheOldUIDsBack) {
  auto o = Referring("1.2.3.1.1.1", "1.2.3.1.1.2");
  // An empty UID must stay empty through both the change and the restore.
  SetUid(*o, 0x0020, 0x0052, "");
  ASSERT_EQ(NewUIDsInDICOMObject(*o, "", "", "anon"), 1);
  const std::string changed = Uid(*o, 0x0008, 0x0018);
  EXPECT_EQ(Uid(*o, 0x0020, 0x0052), "");
  ASSERT_EQ(OldUIDsInDICOMObject(*o, "", "other"), 1);  // never changed under it: stays
  EXPECT_EQ(Uid(*o, 0x0008, 0x0018), changed);
  ASSERT_EQ(OldUIDsInDICOMObject(*o, "", "anon"), 1);
  EXPECT_EQ(Uid(*o, 0x0008, 0x0018), "1.2.3.1.1.1");
  EXPECT_EQ(Uid(Item(*o), 0x0008, 0x1155), "1.2.3.1.1.2");
  EXPECT_EQ(Uid(*o, 0x0020, 0x000D), "1.2.3.1");
  EXPECT_EQ(Uid(*o, 0x0020, 0x0052), "");
}

}  // namespace
}  // namespace tarvo
