// The storage commitment report: only instances the archive holds are committed.
#include "store/commitment.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace store_test;
using namespace tarvo;

std::unique_ptr<DICOMDataObject> Reference(const std::string& sop) {
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.7", vrtype::UI, false);
  item->SetStringVR(0x0008, 0x1155, sop, vrtype::UI, false);
  return item;
}

TEST(StoreCommitment, ReportsWhatIsHeldAndWhatIsNot) {
  Archive a("MyACRNema = TARVO\n");
  std::string path;
  ASSERT_EQ(SaveToDisk(a.db, nullptr, MakeObject(), path, true, nullptr, 0, false), 1);
  Ids gone;
  gone.sop = "1.2.3.1.1.2";
  std::string gone_path;
  ASSERT_EQ(SaveToDisk(a.db, nullptr, MakeObject(gone), gone_path, true, nullptr, 0, false), 1);
  fs::remove(gone_path);  // a row whose file is missing is not held

  DICOMDataObject data;
  data.SetStringVR(0x0008, 0x1195, "1.2.99.1", vrtype::UI, false);
  auto list = std::make_unique<VR>(0x0008, 0x1199, 0, false);
  list->TypeCode = vrtype::SQ;
  list->AddItem(Reference("1.2.3.1.1.1"));
  list->AddItem(Reference("1.2.3.1.1.2"));
  list->AddItem(Reference("9.9.9"));
  data.Push(std::move(list));
  auto pps = std::make_unique<VR>(0x0008, 0x1111, 0, false);
  pps->TypeCode = vrtype::SQ;
  pps->AddItem(Reference("5.5"));
  data.Push(std::move(pps));

  EXPECT_EQ(MakeCommitmentReport(data), 2);
  EXPECT_FALSE(data.GetVR(0x0008, 0x1111));
  EXPECT_EQ(data.GetString(0x0008, 0x0054), "TARVO ");
  const VR* ok = data.GetVR(0x0008, 0x1199);
  const VR* failed = data.GetVR(0x0008, 0x1198);
  ASSERT_TRUE(ok && ok->IsSequence() && failed && failed->IsSequence());
  ASSERT_EQ(ok->SQObjectArray->Count, 1u);
  EXPECT_EQ(ok->SQObjectArray->Get(0)->GetString(0x0008, 0x1155), "1.2.3.1.1.1");
  ASSERT_EQ(failed->SQObjectArray->Count, 2u);
  EXPECT_EQ(failed->SQObjectArray->Get(0)->GetUINT16(0x0008, 0x1197), 0x0112);
  EXPECT_EQ(data.GetString(0x0008, 0x1195), "1.2.99.1");
}

}  // namespace
