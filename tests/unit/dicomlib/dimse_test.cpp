// DIMSE messages and service steps between two of our own association objects on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "association_pair.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/checked_pdu_service.h"
#include "dicomlib/net/net_log.h"
#include "platform/socket.h"

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// Negotiated as the store context in several tests, and also the class that Image() writes into
// the objects it builds. The refusal test relies on it differing from the class of its context.
constexpr char kCT[] = "1.2.840.10008.5.1.4.1.1.2";

std::unique_ptr<DICOMDataObject> Image(const char* instance) {
  auto image = std::make_unique<DICOMDataObject>();
  image->SetStringVR(tag::SOPClassUID, kCT, 0, false);
  image->SetStringVR(tag::SOPInstanceUID, instance, 0, false);
  image->SetStringVR(tag::PatientID, "P1");
  return image;
}

// Records which objects reach the storage hook and answers with whatever status the test has put
// in `result`. The serving thread fills it and the test thread reads it only after `served.get()`,
// so it needs no lock.
class CountingStore : public UnknownStorage {
 public:
  std::uint32_t StoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service*) override {
    // The UID has to be read before the move below, which leaves `data` null when `take` is set.
    stored.push_back(data->GetString(tag::SOPInstanceUID));
    if (take) kept.push_back(std::move(data));
    return result;
  }
  std::vector<std::string> stored;
  std::vector<std::unique_ptr<DICOMDataObject>> kept;
  std::uint32_t result = 0;
  // When false, the hook leaves `data` untouched, so ownership stays with the code that called
  // Read.
  bool take = false;
};

// Four threads draw 2000 IDs each. A 16-bit number has 32768 odd values, so 8000 draws can all
// differ, and one ID handed out twice shows as a set smaller than 8000.
TEST(DIMSE, MessageIDsAreOddAndUniqueAcrossThreads) {
  std::vector<std::future<std::vector<std::uint16_t>>> draws;
  // std::launch::async forces real threads. With the default policy the draws could be deferred
  // until get() and run one after another, which would test no concurrency.
  for (int t = 0; t < 4; ++t)
    draws.push_back(std::async(std::launch::async, [] {
      std::vector<std::uint16_t> ids;
      for (int i = 0; i < 2000; ++i) ids.push_back(dimse::NextOddID());
      return ids;
    }));
  std::set<std::uint16_t> seen;
  for (auto& d : draws)
    for (auto id : d.get()) {
      EXPECT_EQ(id & 1, 1);
      seen.insert(id);
    }
  EXPECT_EQ(seen.size(), 8000u);
}

// Runs one echo between the two ends. The provider side passes the same command set to both
// service calls and succeeds only if that set is empty after the second.
TEST(DIMSE, EchoBothWays) {
  Pair pair({sop::kVerification});
  ASSERT_TRUE(pair.connected);
  // The provider runs on its own thread because the test thread drives the other end of the same
  // association. A future from std::async waits in its destructor, and `served` is declared after
  // what the lambda captures, so those references stay valid even when an ASSERT returns early.
  auto served = std::async(std::launch::async, [&] {
    Verification verification;
    DICOMCommandObject request;
    if (!pair.scp.Read(&request) || !verification.Read(&pair.scp, &request)) return false;
    return verification.ReadAndAnswer(&pair.scp, &request) && request.empty();
  });
  Verification echo;
  EXPECT_TRUE(echo.Write(&pair.scu));
  EXPECT_TRUE(served.get());
}

// Five stores share one association and run in step: SendCStore reports on the answer to its own
// object, so the i-th result belongs to the i-th entry of `answers`.
TEST(DIMSE, StoreAnsweredWithTheHooksStatus) {
  Pair pair({kCT});
  ASSERT_TRUE(pair.connected);
  CountingStore store;
  // The warnings still mean "stored"; a failure status does not.
  const std::vector<std::pair<std::uint32_t, bool>> answers = {
      {0u, true}, {0xB000u, true}, {0xB006u, true}, {0xB007u, true}, {0xA700u, false}};
  auto served = std::async(std::launch::async, [&] {
    for (const auto& [result, stored] : answers) {
      // Set before the command is read, so the hook returns this status for the message about to
      // arrive. In the second round 0xB000 goes back and SendCStore yields true; in the fifth
      // 0xA700 yields false.
      store.result = result;
      DICOMCommandObject command;
      if (!pair.scp.Read(&command) || !store.Read(&pair.scp, &command)) return false;
    }
    return true;
  });
  RunTimeClassStorage sender;
  sender.SetUID(UID(kCT));
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    sent.push_back("1.2.3." + std::to_string(i + 1));
    auto image = Image(sent.back().c_str());
    EXPECT_EQ(SendCStore(&sender, &pair.scu, image.get()), answers[i].second) << i;
  }
  // get() also ends the serving thread's use of `store`, so it must come before `store.stored` is
  // read.
  EXPECT_TRUE(served.get());
  EXPECT_EQ(store.stored, sent);
}

// The hook owns what it takes; what it leaves stays the caller's, whole.
TEST(DIMSE, StoreHookTakesOrLeavesTheObject) {
  Pair pair({kCT});
  ASSERT_TRUE(pair.connected);
  CountingStore store;
  std::vector<std::string> left;
  auto served = std::async(std::launch::async, [&] {
    // In the first round the hook moves the object out, and in the second it leaves it. The
    // sender's loop must send exactly two objects to match.
    for (const bool take : {true, false}) {
      store.take = take;
      DICOMCommandObject command;
      std::unique_ptr<DICOMDataObject> data;
      if (!pair.scp.Read(&command) || !store.Read(&pair.scp, &command, data)) return false;
      left.push_back(data ? data->GetString(tag::SOPInstanceUID) : "<taken>");
    }
    return true;
  });
  RunTimeClassStorage sender;
  sender.SetUID(UID(kCT));
  for (const char* instance : {"1.2.3.1", "1.2.3.2"}) {
    auto image = Image(instance);
    EXPECT_TRUE(SendCStore(&sender, &pair.scu, image.get()));
  }
  ASSERT_TRUE(served.get());
  EXPECT_EQ(left, (std::vector<std::string>{"<taken>", "1.2.3.2"}));
  // Only the first object was taken. Its UID is read back below to show that it outlives the
  // command and pointer of the round that received it.
  ASSERT_EQ(store.kept.size(), 1u);
  EXPECT_EQ(store.kept[0]->GetString(tag::SOPInstanceUID), "1.2.3.1");
}

// A request command set naming `sop_class` (none when null), sent as it stands.
DICOMCommandObject Request(std::uint16_t field, const char* sop_class) {
  DICOMCommandObject command;
  // Leaving the attribute out altogether, rather than writing an empty one, is what makes the
  // request name no class.
  if (sop_class) dimse::PutUID(command, tag::AffectedSOPClassUID, UID(sop_class));
  dimse::PutUS(command, tag::CommandField, field);
  // A fixed ID is enough because each association that uses this helper carries a single request.
  dimse::PutUS(command, tag::MessageID, 5);
  dimse::PutUS(command, tag::Priority, 0);
  // Callers must pass a data set to SendMessage along with this command, as both tests here do.
  // Otherwise the receiver would be told to expect one that never comes.
  dimse::PutUS(command, tag::CommandDataSetType, dimse::kDataSetFollows);
  return command;
}

// A store is served only on a context accepted for its class: another class is answered 0x0122
// and never reaches the hook, and a request that names no class ends the association.
TEST(DIMSE, StoreOfAClassItsContextDoesNotCarryIsRefused) {
  constexpr char kMR[] = "1.2.840.10008.5.1.4.1.1.4";
  // The cast gives both list entries the type const char*. A plain nullptr has a type of its own,
  // and the element type of the list could not be deduced.
  for (const char* sop_class : {kCT, static_cast<const char*>(nullptr)}) {
    // Each case needs a fresh pair, since the request without a class ends its association.
    Pair pair({kMR});
    ASSERT_TRUE(pair.connected);
    CountingStore store;
    auto served = std::async(std::launch::async, [&] {
      DICOMCommandObject command;
      std::unique_ptr<DICOMDataObject> data;
      return pair.scp.Read(&command) && store.Read(&pair.scp, &command, data);
    });
    DICOMCommandObject command = Request(dimse::command::kCStoreRQ, sop_class);
    auto image = Image("1.2.3.9");
    // The message travels on the accepted kMR context while the command names kCT or nothing.
    // SendCStore is bypassed so that this mismatch can be sent.
    ASSERT_TRUE(dimse::SendMessage(pair.scu, command, UID(kMR), image.get()));
    DICOMCommandObject answer;
    if (sop_class) {
      ASSERT_TRUE(pair.scu.Read(&answer));
      EXPECT_EQ(answer.GetUINT16(tag::Status), dimse::status::kSOPClassNotSupported);
    } else {
      // No answer comes back in this case: the read fails because the association has ended.
      EXPECT_FALSE(pair.scu.Read(&answer));
    }
    // The provider's Read reports false in both cases, even where a refusal was sent back to the
    // requester.
    EXPECT_FALSE(served.get());
    EXPECT_TRUE(store.stored.empty());
  }
}

// Plays both ends of a query. As provider it uses the converter hooks and SearchOn, steered by
// `accept` and `search`; as user it counts its callbacks.
class TestQuery : public StudyRootQuery {
 public:
  bool QueryConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return accept;
  }
  bool ResultConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject* r) override {
    // Returning false removes a single result without failing the query, so the three results of
    // SearchOn arrive as two matches, A and B.
    return r->GetString(tag::PatientID) != "DROP";
  }
  // The results are filled in even when `search` is false. That case therefore also checks that a
  // failed search sends none of them.
  bool SearchOn(DICOMDataObject*, DICOMDataObjectList& results) override {
    for (const char* id : {"A", "DROP", "B"}) {
      auto r = std::make_unique<DICOMDataObject>();
      r->SetStringVR(tag::PatientID, id);
      results.push_back(std::move(r));
    }
    return search;
  }
  bool CallBack(DICOMCommandObject*, DICOMDataObject*) override {
    ++callbacks;
    return true;
  }
  bool accept = true;
  bool search = true;
  int callbacks = 0;
};

// Runs a good query, one refused by the query hook and one whose search fails. All three use the
// same association, so a failed query must leave it ready for the next.
TEST(DIMSE, FindMatchesAndFailures) {
  Pair pair({sop::kStudyRootFind});
  ASSERT_TRUE(pair.connected);
  struct Case {
    bool accept, search, result;
    std::size_t matches;
  } cases[] = {{true, true, true, 2}, {false, true, false, 0}, {true, false, false, 0}};
  for (const auto& c : cases) {
    TestQuery provider;
    provider.accept = c.accept;
    provider.search = c.search;
    // SearchOn puts only a PatientID into its results, so the "STUDY" level expected in each match
    // below is added after the search.
    provider.QueryLevel = "STUDY";
    auto served = std::async(std::launch::async, [&] {
      DICOMCommandObject command;
      return pair.scp.Read(&command) && provider.Read(&pair.scp, &command);
    });
    TestQuery user;
    DICOMDataObject query;
    query.SetStringVR(tag::PatientID, "");
    DICOMDataObjectList matches;
    EXPECT_EQ(user.Write(&pair.scu, &query, &matches), c.result);
    // The provider's Read returns true even for the two failing queries; only the user's Write
    // reports the failure.
    EXPECT_TRUE(served.get());
    ASSERT_EQ(matches.size(), c.matches);
    for (const auto& m : matches) EXPECT_EQ(m->GetString(tag::QueryRetrieveLevel), "STUDY");
    // The user's callback runs twice more than there are matches: four times for the good query,
    // twice for each failing one.
    EXPECT_EQ(user.callbacks, static_cast<int>(c.matches) + 2);
  }
}

// The command names the study root class on a patient root context. Unlike the refused store
// above, the provider's Read returns true here once the refusal has been sent.
TEST(DIMSE, FindOnAContextOfAnotherClassIsRefused) {
  Pair pair({sop::kPatientRootFind});
  ASSERT_TRUE(pair.connected);
  TestQuery provider;
  auto served = std::async(std::launch::async, [&] {
    DICOMCommandObject command;
    return pair.scp.Read(&command) && provider.Read(&pair.scp, &command);
  });
  DICOMCommandObject command = Request(dimse::command::kCFindRQ, sop::kStudyRootFind);
  DICOMDataObject query;
  query.SetStringVR(tag::PatientID, "");
  ASSERT_TRUE(dimse::SendMessage(pair.scu, command, UID(sop::kPatientRootFind), &query));
  DICOMCommandObject answer;
  ASSERT_TRUE(pair.scu.Read(&answer));
  EXPECT_EQ(answer.GetUINT16(tag::Status), dimse::status::kSOPClassNotSupported);
  // The refusal must say that no data set follows, or the requester would wait for one.
  EXPECT_EQ(dimse::Get16(answer, tag::CommandDataSetType), dimse::kNoDataSet);
  EXPECT_TRUE(served.get());
}

// Serves as provider and as user. QualifyOn rejects every destination, which decides the refusal
// test, while CallBack records the status of each response the user receives.
class TestMove : public StudyRootRetrieve {
 public:
  bool RetrieveConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return true;
  }
  bool SearchOn(DICOMDataObject*, DICOMDataObjectList&) override { return true; }
  bool RetrieveOn(DICOMDataObject*, std::unique_ptr<DICOMDataObject>&, StandardStorage*&) override {
    return false;
  }
  bool QualifyOn(const char*, char*, char*, char*) override { return false; }
  bool CallBack(DICOMCommandObject* response, DICOMDataObject*) override {
    if (response) statuses.push_back(response->GetUINT16(tag::Status));
    return true;
  }
  std::vector<std::uint16_t> statuses;
};

// The provider's responses are scripted by hand, so the test can check that the user keeps reading
// after 0xFF00 and stops at the first other status.
TEST(DIMSE, MoveUserReadsOnWhilePending) {
  Pair pair({sop::kStudyRootMove});
  ASSERT_TRUE(pair.connected);
  std::string destination;
  auto served = std::async(std::launch::async, [&] {
    TestMove provider;
    DICOMCommandObject command;
    DICOMDataObject identifier;
    // Calls the request's own Read instead of the provider's full Read, which would run the hooks
    // and write its own responses.
    if (!pair.scp.Read(&command) || !provider.CMoveRQ::Read(&command, &pair.scp, &identifier))
      return false;
    destination = command.GetString(tag::MoveDestination);
    // Two pending responses without a data set, then the final one.
    provider.WriteCMoveRSP(&pair.scp, &command, 0xFF00, 1, 1, 0, 0);
    // The results of both pending writes are dropped; a response that failed to arrive would show
    // up in the status list compared below.
    provider.WriteCMoveRSP(&pair.scp, &command, 0xFF00, 0, 2, 0, 0);
    return provider.WriteCMoveRSP(&pair.scp, &command, 0, 0, 2, 0, 0);
  });
  TestMove user;
  DICOMDataObject identifier;
  identifier.SetStringVR(tag::QueryRetrieveLevel, "STUDY");
  EXPECT_TRUE(user.Write(&pair.scu, &identifier, "A_DESTINATION_LONGER_THAN_16"));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(user.statuses, (std::vector<std::uint16_t>{0xFF00, 0xFF00, 0}));
  // The destination is cut to its first 16 characters and the move still goes ahead.
  EXPECT_EQ(destination, "A_DESTINATION_LO");
}

// Records what the user's callback sees during a retrieve: the command field of a bare response,
// or 1 when an object came with it.
class TestGet : public StudyRootGetGeneric {
 public:
  bool RetrieveConverterHook(PDU_Service*, DICOMCommandObject*, DICOMDataObject*) override {
    return true;
  }
  bool SearchOn(DICOMDataObject*, DICOMDataObjectList&) override { return true; }
  bool RetrieveOn(DICOMDataObject*, std::unique_ptr<DICOMDataObject>&, StandardStorage*&,
                  DICOMCommandObject*, DICOMDataObjectList*, void*) override {
    return false;
  }
  bool QualifyOn(const char*, char*, char*, char*, char*) override { return false; }
  bool CallBack(DICOMCommandObject* response, DICOMDataObject* data) override {
    // An answered C-STORE-RQ has given its command set to the answer: the object is counted.
    if (response) fields.push_back(data ? 1 : dimse::CommandField(*response));
    return true;
  }
  std::vector<std::uint32_t> fields;
};

// A peer that sends a stray C-STORE-RSP before its one object: only the object is kept.
TEST(DIMSE, GetUserKeepsOnlyTheObjectsSent) {
  // Two contexts are needed: one for the retrieve itself and one for the object that comes back
  // over the same association.
  Pair pair({sop::kStudyRootGet, kCT});
  ASSERT_TRUE(pair.connected);
  auto served = std::async(std::launch::async, [&] {
    TestGet provider;
    DICOMCommandObject command;
    DICOMDataObject identifier;
    if (!pair.scp.Read(&command) || !provider.CGetRQ::Read(&command, &pair.scp, &identifier))
      return false;
    DICOMCommandObject stray;
    // Stands in for a store request that never happened, giving the response below a class and a
    // message ID to refer to.
    stray.SetStringVR(tag::AffectedSOPClassUID, kCT, 0, false);
    dimse::PutUS(stray, tag::MessageID, 7);
    CountingStore responder;
    if (!responder.CStoreRSP::Write(&pair.scp, &stray, 0, 0)) return false;
    RunTimeClassStorage storage;
    storage.SetUID(UID(kCT));
    auto image = Image("1.2.3.4");
    // The roles turn round here: the provider sends the store and the user has to answer it from
    // within WriteGet. Without that answer this call fails and no final response is written.
    if (!SendCStore(&storage, &pair.scp, image.get())) return false;
    return provider.WriteCGetRSP(&pair.scp, &command, 0, 0, 1, 0, 0);
  });
  TestGet user;
  DICOMDataObject identifier;
  identifier.SetStringVR(tag::QueryRetrieveLevel, "STUDY");
  DICOMDataObjectList results;
  EXPECT_TRUE(user.WriteGet(&pair.scu, &identifier, &results));
  EXPECT_TRUE(served.get());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]->GetString(tag::SOPInstanceUID), "1.2.3.4");
  // The order on the wire: the stray C-STORE-RSP (0x8001), the object (1), then the final
  // C-GET-RSP (0x8010).
  EXPECT_EQ(user.fields, (std::vector<std::uint32_t>{0x8001, 1, 0x8010}));
}

// The provider answers with a single failure and no pending response. Its Read still returns true,
// because the refusal was delivered, while the user's Write returns false.
TEST(DIMSE, MoveProviderRefusals) {
  Pair pair({sop::kStudyRootMove});
  ASSERT_TRUE(pair.connected);
  auto served = std::async(std::launch::async, [&] {
    TestMove provider;  // knows no destination
    DICOMCommandObject command;
    return pair.scp.Read(&command) && provider.Read(&pair.scp, &command);
  });
  TestMove user;
  DICOMDataObject identifier;
  EXPECT_FALSE(user.Write(&pair.scu, &identifier, "NOWHERE"));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(user.statuses, (std::vector<std::uint16_t>{0xC003}));
}

// Checks three helpers of the N-services without a connection: the UID element, the attribute
// identifier list, and the reading of that list back into empty elements.
TEST(DIMSE, NServiceElements) {
  struct Case {
    const char* uid;
    std::uint32_t length;
    // Strings with a zero byte are built with an explicit length, since a plain literal would stop
    // at the zero. Trailing blanks go first, then one zero byte evens the length: "1.2.3  "
    // becomes five characters plus a zero, while "1.2.34  " needs no padding.
    std::string bytes;
  } cases[] = {{"1.2.3", 6, std::string("1.2.3\0", 6)},
               {"1.2.3 ", 6, std::string("1.2.3\0", 6)},
               {"1.2.3  ", 6, std::string("1.2.3\0", 6)},
               {"1.2.34  ", 6, "1.2.34"},
               {"   ", 0, ""}};
  for (const auto& c : cases) {
    UID uid(c.uid);
    auto vr = NewUIDVR(&uid, 0x0000, 0x1000);
    EXPECT_EQ(vr->Length, c.length) << c.uid;
    EXPECT_EQ(std::string(vr->text()), c.bytes) << c.uid;
  }
  EXPECT_EQ(NewUIDVR(nullptr, 0, 0x1000)->Length, 0u);

  DICOMDataObject attributes;
  attributes.SetStringVR(tag::PatientName, "X");
  // Set second, yet its lower tag puts it first in the list.
  attributes.SetStringVR(Tag{0x0008, 0x0020}, "20240101");
  auto list = BuildAttributeIdentifierList(&attributes);
  // Each tag takes four bytes, group then element, low byte first: 0008,0020 gives 08 00 20 00 and
  // 0010,0010 gives 10 00 10 00.
  const std::string expected("\x08\x00\x20\x00\x10\x00\x10\x00", 8);
  EXPECT_EQ(std::string(list->text()), expected);
  EXPECT_EQ(attributes.ElementCount(), 2u);

  DICOMCommandObject request;
  dimse::PutUS(request, tag::CommandField, 0x0110);
  request.Push(VR::Copy(0x0000, 0x1005, list->bytes()));
  DICOMDataObject asked;
  struct Reader : NGetRQ {
    bool GetUID(UID&) override { return false; }
  } reader;
  // With a null service, Read can draw only on the command set, so the two tags must come from the
  // list pushed above.
  EXPECT_TRUE(reader.Read(&request, nullptr, &asked));
  EXPECT_NE(asked.GetVR(tag::PatientName), nullptr);
  EXPECT_NE(asked.GetVR(Tag{0x0008, 0x0020}), nullptr);
}

// A print-like class that sends and answers N-ACTION.
struct FilmSession : NActionRQ, NActionRSP {
  bool GetUID(UID& uid) override {
    uid = UID("1.2.840.10008.5.1.1.1");
    return true;
  }
};

// `received` lives outside the lambda so that the test can compare the request with its answer
// after the serving thread has finished.
TEST(DIMSE, NActionAnsweredOnItsContext) {
  Pair pair({"1.2.840.10008.5.1.1.1"});
  ASSERT_TRUE(pair.connected);
  DICOMCommandObject received;
  auto served = std::async(std::launch::async, [&] {
    FilmSession scp;
    if (!pair.scp.Read(&received) || !scp.NActionRQ::Read(&received, &pair.scp, nullptr))
      return false;
    UID instance("1.2.3.4");
    // The response is built from the request received, which is how it gets the message ID checked
    // at the end. 0x0110 is a status here, not a command field as in the test above.
    return scp.NActionRSP::Write(&pair.scp, &received, &instance, 1, 0x0110, nullptr);
  });
  FilmSession scu;
  UID instance("1.2.3.4");
  // This Write only sends, so the test reads the answer itself. With no data set passed, the
  // command must carry 0x0101 as its data set type.
  ASSERT_TRUE(scu.NActionRQ::Write(&pair.scu, nullptr, &instance, 1));
  DICOMCommandObject answer;
  ASSERT_TRUE(pair.scu.Read(&answer));
  EXPECT_TRUE(served.get());
  EXPECT_EQ(received.GetUINT16(tag::CommandDataSetType), 0x0101);
  EXPECT_EQ(received.GetUINT16(tag::ActionTypeID), 1);
  EXPECT_EQ(received.GetString(tag::RequestedSOPInstanceUID), "1.2.3.4");
  // A response uses the command field of its request with the top bit set: 0x0130 becomes 0x8130.
  EXPECT_EQ(answer.GetUINT16(tag::CommandField), 0x8130);
  EXPECT_EQ(answer.GetUINT16(tag::ActionTypeID), 1);
  EXPECT_EQ(answer.GetUINT16(tag::Status), 0x0110);
  EXPECT_EQ(answer.GetUINT16(tag::MessageIDBeingRespondedTo), received.GetUINT16(tag::MessageID));
}

}  // namespace

namespace {

struct PrinterStatus : NGetRQ, NGetRSP {
  bool GetUID(UID& uid) override {
    uid = UID("1.2.840.10008.5.1.1.16");
    return true;
  }
};

// Here Write sends the request and also waits for the response. The five exchanges share one
// association, so a failure status must not end it.
TEST(DIMSE, NGetWaitsForItsResponseAndFailsOnAFailureStatus) {
  Pair pair({"1.2.840.10008.5.1.1.16"});
  ASSERT_TRUE(pair.connected);
  // 0x0107 and 0x0116 are warnings: the request was carried out; 0x0110 and 0xC000 fail.
  for (std::uint16_t status : {0x0000, 0xC000, 0x0107, 0x0116, 0x0110}) {
    SCOPED_TRACE(status);
    auto served = std::async(std::launch::async, [&] {
      PrinterStatus printer;
      DICOMCommandObject request;
      DICOMDataObject asked;
      if (!pair.scp.Read(&request) || !printer.NGetRQ::Read(&request, &pair.scp, &asked))
        return false;
      DICOMDataObject answer;
      answer.SetStringVR(Tag{0x2110, 0x0010}, "NORMAL");
      return printer.NGetRSP::Write(&pair.scp, &request, nullptr, status, &answer);
    });
    PrinterStatus user;
    DICOMDataObject attributes;
    // The empty element names the attribute being asked for, and the value from the response
    // replaces it.
    attributes.SetStringVR(Tag{0x2110, 0x0010}, "");
    UID instance("1.2.840.10008.5.1.1.17");
    EXPECT_EQ(user.NGetRQ::Write(&pair.scu, &instance, &attributes, nullptr),
              status == 0 || status == 0x0107 || status == 0x0116);
    EXPECT_TRUE(served.get());
    // The values are handed over whatever the status: with 0xC000 Write returns false, yet the
    // attribute still reads "NORMAL".
    EXPECT_EQ(attributes.GetString(Tag{0x2110, 0x0010}), "NORMAL");
  }
}

}  // namespace

namespace {

struct UserLog : NetLog {
  void Write(std::string_view text) override { lines += text; }
  std::string lines;
};

TEST(DIMSE, UserLogLineQuotesTheCallingTitle) {
  UserLog log;
  // The log is shared by the whole process, so the previous one is put back before `log` goes out
  // of scope. Otherwise the global pointer would outlive its target.
  NetLog* previous = SetNetLog(&log);
  AAssociateRQ request;
  request.SetCallingAETitle("MODALITY1");
  WriteUserLogLine("C-Store", request);
  SetNetLog(previous);
  // The title appears as it is held in the request, filled with blanks to 16 characters: nine for
  // MODALITY1 and seven blanks.
  EXPECT_EQ(log.lines, "\"C-Store\",\"MODALITY1       \"\n");
}

}  // namespace

}  // namespace tarvo
