// The storage commitment report: only instances the archive holds are committed.
#include <future>

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/socket.h"
#include "store/commitment.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;

// Builds one sequence item naming an instance by its SOP class (0008,1150) and SOP instance
// (0008,1155).
std::unique_ptr<DICOMDataObject> Reference(const std::string& sop) {
  auto item = std::make_unique<DICOMDataObject>();
  item->SetStringVR(0x0008, 0x1150, "1.2.840.10008.5.1.4.1.1.7", vrtype::UI, false);
  item->SetStringVR(0x0008, 0x1155, sop, vrtype::UI, false);
  return item;
}

// Three references cover the outcomes: a stored instance, one whose row remains but whose file is
// gone, and one never stored. Only the first may be committed.
TEST(StoreCommitment, ReportsWhatIsHeldAndWhatIsNot) {
  Archive a("MyACRNema = TARVO\n");
  std::string path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), path), Saved::kNew);
  Ids gone;
  gone.sop = "1.2.3.1.1.2";
  std::string gone_path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(gone), gone_path), Saved::kNew);
  fs::remove(gone_path);  // a row whose file is missing is not held

  DICOMDataObject data;
  data.SetStringVR(0x0008, 0x1195, "1.2.99.1", vrtype::UI, false);
  auto list = std::make_unique<VR>(0x0008, 0x1199, 0, false);
  // The type is set by hand so that the element is a sequence.
  list->TypeCode = vrtype::SQ;
  list->AddItem(Reference("1.2.3.1.1.1"));
  list->AddItem(Reference("1.2.3.1.1.2"));
  list->AddItem(Reference("9.9.9"));
  data.Push(std::move(list));
  auto pps = std::make_unique<VR>(0x0008, 0x1111, 0, false);
  pps->TypeCode = vrtype::SQ;
  pps->AddItem(Reference("5.5"));
  data.Push(std::move(pps));

  // The report is made in place: the request's data set becomes the answer. The referenced
  // sequence (0008,1199) keeps only what is held, and the rest moves to the failed sequence
  // (0008,1198).
  EXPECT_EQ(MakeCommitmentReport(data), 2);
  EXPECT_FALSE(data.GetVR(0x0008, 0x1111));
  // The title has five characters, so a space pads it to the even length DICOM requires.
  EXPECT_EQ(data.GetString(0x0008, 0x0054), "TARVO ");
  const VR* ok = data.GetVR(0x0008, 0x1199);
  const VR* failed = data.GetVR(0x0008, 0x1198);
  ASSERT_TRUE(ok && ok->IsSequence() && failed && failed->IsSequence());
  ASSERT_EQ(ok->SQObjectArray->Count, 1u);
  EXPECT_EQ(ok->SQObjectArray->Get(0)->GetString(0x0008, 0x1155), "1.2.3.1.1.1");
  ASSERT_EQ(failed->SQObjectArray->Count, 2u);
  // Each failed item carries a reason; 0x0112 is DICOM's "no such object instance".
  EXPECT_EQ(failed->SQObjectArray->Get(0)->GetUINT16(0x0008, 0x1197), 0x0112);
  // The transaction UID must survive, as the requester matches the report to its request by it.
  EXPECT_EQ(data.GetString(0x0008, 0x1195), "1.2.99.1");
}

// The message classes ask GetUID for their SOP class; this one and the next supply the storage
// commitment class.
class CommitmentRQ : public NActionRQ {
 public:
  bool GetUID(UID& uid) override {
    uid = UID("1.2.840.10008.1.20.1");
    return true;
  }
};
class CommitmentReportRSP : public NEventReportRSP {
 public:
  bool GetUID(UID& uid) override {
    uid = UID("1.2.840.10008.1.20.1");
    return true;
  }
};

// Plays both sides in one process: scp serves on a second thread while this thread is the
// requester. The order on the wire is action request, action response, event report, report
// response, all on one association.
TEST(StoreCommitment, AnswersAndReportsOnTheRequestersAssociation) {
  using namespace std::chrono_literals;
  Archive a("MyACRNema = TARVO\n");
  std::string path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), path), Saved::kNew);
  // Port 0 lets the system pick a free port, so runs at the same time do not collide.
  auto listener = platform::ListenTcp("0", 4, "127.0.0.1");
  const std::string port = std::to_string(listener->LocalPort());
  ExtendedPDU_Service scp;
  // Accepting runs on its own thread because Connect waits for the other side to answer the
  // association request.
  auto accepted = std::async(std::launch::async, [&] {
    auto s = listener->Accept(5000ms);
    return s && scp.Multiplex(s->Release());
  });
  PDU_Service scu;
  scu.AttachRTC(&GlobalDictionary, false);
  scu.SetApplicationContext(UID("1.2.840.10008.3.1.1.1"));
  scu.AddAbstractSyntax(UID("1.2.840.10008.1.20.1"));
  ASSERT_TRUE(scu.Connect("127.0.0.1", port.c_str()));
  // Waiting here also ensures that the accepting thread has finished with scp before the next
  // thread uses it.
  ASSERT_TRUE(accepted.get());
  scu.SetTimeOut(10);
  scp.SetTimeOut(10);

  auto served = std::async(std::launch::async, [&] {
    DICOMCommandObject request;
    if (!scp.Read(&request)) return -1;
    std::unique_ptr<DICOMDataObject> pending;
    const int result = StorageCommitment(scp, request, pending);
    // Distinct negative values tell a failed read (-1) from something left in `pending` (-2); the
    // expected result is 1.
    return pending ? -2 : result;
  });
  DICOMDataObject data;
  data.SetStringVR(0x0008, 0x1195, "1.2.99.2", vrtype::UI, false);
  auto list = std::make_unique<VR>(0x0008, 0x1199, 0, false);
  list->TypeCode = vrtype::SQ;
  list->AddItem(Reference("1.2.3.1.1.1"));
  list->AddItem(Reference("6.6.6"));
  data.Push(std::move(list));
  CommitmentRQ request;
  const UID instance("1.2.840.10008.1.20.1.1");
  // Taken before the write, so the time checked below spans the whole exchange up to the report.
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(request.Write(&scu, &data, &instance, 1));
  DICOMCommandObject response;
  ASSERT_TRUE(scu.Read(&response));
  // 0x8130 is the N-ACTION response, and 0x0100 further down the N-EVENT-REPORT request.
  EXPECT_EQ(dimse::CommandField(response), 0x8130);
  EXPECT_EQ(response.GetUINT16(0x0000, 0x0900), 0);
  DICOMCommandObject report;
  ASSERT_TRUE(scu.Read(&report));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 200ms);
  EXPECT_EQ(dimse::CommandField(report), 0x0100);
  EXPECT_EQ(report.GetUINT16(0x0000, 0x1002), 2);  // event type: some failed
  DICOMDataObject body;
  ASSERT_TRUE(scu.Read(&body));
  ASSERT_TRUE(body.GetVR(0x0008, 0x1198));
  // The stored instance is committed and 6.6.6 fails, one item in each sequence.
  EXPECT_EQ(body.GetVR(0x0008, 0x1198)->SQObjectArray->Count, 1u);
  EXPECT_EQ(body.GetVR(0x0008, 0x1199)->SQObjectArray->Count, 1u);
  CommitmentReportRSP answer;
  ASSERT_TRUE(answer.Write(&scu, &report, &instance, 0, 2));
  // get() blocks until the serving thread ends, so the report is answered first and the
  // association closed last.
  EXPECT_EQ(served.get(), 1);
  scu.Close();
}

}  // namespace
