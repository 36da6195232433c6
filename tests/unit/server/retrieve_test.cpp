/*
 * Drives RunRetrieve through a whole C-MOVE or C-GET without a database or network. A fake archive
 * makes images from a list of SOP classes, and a fake peer records the replies, the connection
 * details and the images it was sent. Each image carries its list position in its UID, so a test
 * can tell which ones arrived and in what order. The fixture holds both fakes and a valid request,
 * which each test alters before it calls Run. The last two tests call the option helpers directly.
 */
#include "server/retrieve.h"

#include <gtest/gtest.h>

#include "dicomlib/data/tags.h"
#include "server/dimse_names.h"

namespace tarvo {
namespace {

constexpr char kCT[] = "1.2.840.10008.5.1.4.1.1.2";
constexpr char kMR[] = "1.2.840.10008.5.1.4.1.1.4";
constexpr char kStudyMove[] = "1.2.840.10008.5.1.4.1.2.2.2";

std::unique_ptr<DICOMDataObject> Image(const std::string& sop_class, int index) {
  auto image = std::make_unique<DICOMDataObject>();
  image->SetStringVR(tag::SOPClassUID, sop_class);
  image->SetStringVR(tag::SOPInstanceUID, "1.2.3." + std::to_string(index));
  return image;
}

int IndexOf(const DICOMDataObject& image) {
  const std::string uid = image.GetString(tag::SOPInstanceUID);
  return std::stoi(uid.substr(uid.rfind('.') + 1));
}

class FakeArchive : public RetrieveObject {
 public:
  std::string GetUID() const override { return kStudyMove; }
  bool RetrieveConverterHook(ExtendedPDU_Service&, DICOMCommandObject&, DICOMDataObject&) override {
    return allow;
  }
  // The images are listed even when search_ok is false, so the failure case shows that the result
  // counts and not an empty list.
  bool SearchOn(DICOMDataObject&, ImageList& images) override {
    for (std::size_t i = 0; i < classes.size(); ++i) images.push_back(Image(classes[i], int(i)));
    return search_ok;
  }
  std::unique_ptr<DICOMDataObject> RetrieveOn(std::size_t index, ImageList& images,
                                              DICOMCommandObject&) override {
    if (from_back) {  // the entries given out before are released: made again from `classes`
      // With three classes, index 0 gives 3 - 1 - 0 = 2, the last image. This counts over
      // `classes`, so it does not follow a list that a maximum or a part has shortened.
      const std::size_t given = classes.size() - 1 - index;
      loaded.push_back(int(given));
      return Image(classes[given], int(given));
    }
    // The index refers to the list as reduced by the caller, while the UID keeps the original
    // position. That is how a test sees which images were left.
    const DICOMDataObject& image = *images.at(index);
    loaded.push_back(IndexOf(image));
    return Image(image.GetString(tag::SOPClassUID), IndexOf(image));
  }
  bool QualifyOn(std::string& title, RetrieveDestination& out) override {
    if (title != "DEST") return false;
    out = {"TARVO", "127.0.0.1", "104", "j1"};
    return true;
  }

  std::vector<std::string> classes;
  bool allow = true;
  bool search_ok = true;
  bool from_back = false;  // as a read-ahead that found the end of the list loaded first
  std::vector<int> loaded;
};

struct Reply {
  std::uint16_t status;
  int remaining, completed, failed;
};

class FakePeer : public RetrievePeer {
 public:
  // The fifth count is not recorded, so no test here checks it.
  void Respond(std::uint16_t status, int remaining, int completed, int failed, int) override {
    replies.push_back({status, remaining, completed, failed});
  }
  // True from the moment cancel_at images have been sent; -1 means no cancel.
  bool CancelWaiting() override { return cancel_at >= 0 && int(sent.size()) >= cancel_at; }
  bool Connect(const RetrieveDestination& d, const std::string& called,
               const std::vector<std::string>& sop_classes, const std::string& code) override {
    destination = d;
    connected_to = called;
    proposed = sop_classes;
    connect_code = code;
    return accept_connection;
  }
  bool Accepts(const std::string& sop_class) override { return sop_class != refused; }
  std::string AcceptedCompression(const std::string&) override { return "as"; }
  bool Send(std::unique_ptr<DICOMDataObject> object, const VR*, const std::string&) override {
    // fail_at is the number of images that get through first. `sent` stops growing after a
    // failure, so later sends fail too.
    if (int(sent.size()) == fail_at) return false;
    sent.push_back(IndexOf(*object));
    return true;
  }

  std::vector<Reply> replies;
  std::vector<int> sent;
  RetrieveDestination destination;
  std::string connected_to, connect_code, refused = "none";
  std::vector<std::string> proposed;
  bool accept_connection = true;
  int fail_at = -1, cancel_at = -1;
};

// The members are public because the table of refusals changes them through a RetrieveTest
// reference, which protected access would not allow.
class RetrieveTest : public ::testing::Test {
 public:
  RetrieveTest() {
    request_.SetStringVR(tag::AffectedSOPClassUID, kStudyMove, 0, false);
    request_.SetStringVR(tag::MoveDestination, "DEST");
    static_cast<AAssociateAC&>(association_).SetCalledAETitle("TARVO");
    static_cast<AAssociateAC&>(association_).SetCallingAETitle("ASKER");
  }
  int Run(bool get = false) {
    return RunRetrieve(archive_, peer_, association_, request_, identifier_, get);
  }
  void Images(int count, const char* sop_class = kCT) { archive_.classes.assign(count, sop_class); }
  const Reply& Final() const { return peer_.replies.back(); }

  FakeArchive archive_;
  FakePeer peer_;
  ExtendedPDU_Service association_;
  DICOMCommandObject request_;
  DICOMDataObject identifier_;
};

// A return of 0 without any reply leaves the request unanswered; a handled request gives 1, even
// when it is refused.
TEST_F(RetrieveTest, OtherSopClassIsNotOurs) {
  request_.SetStringVR(tag::AffectedSOPClassUID, "1.2.840.10008.5.1.4.1.2.1.2", 0, false);
  EXPECT_EQ(Run(), 0);
  EXPECT_TRUE(peer_.replies.empty());
}

TEST_F(RetrieveTest, RefusalsAnswerOnceWithZeroCounts) {
  struct Case {
    std::function<void(RetrieveTest&)> set_up;
    std::uint16_t status;
  } cases[] = {
      {[](RetrieveTest& t) { t.archive_.allow = false; }, 0xC013},
      {[](RetrieveTest& t) { t.request_.DeleteVR(tag::MoveDestination); }, 0xC001},
      {[](RetrieveTest& t) { t.request_.SetStringVR(tag::MoveDestination, ""); }, 0xC002},
      {[](RetrieveTest& t) { t.request_.SetStringVR(tag::MoveDestination, "NOWHERE"); }, 0xC003},
      {[](RetrieveTest& t) { t.archive_.search_ok = false; }, 0xC004},
      {[](RetrieveTest& t) { t.peer_.accept_connection = false; }, 0xC005},
  };
  for (const Case& c : cases) {
    // Every case starts from fresh fakes and a restored destination, since an earlier case may
    // have deleted or changed it. set_up must come last, or these defaults would undo it.
    archive_ = FakeArchive();
    peer_ = FakePeer();
    request_.SetStringVR(tag::MoveDestination, "DEST");
    Images(2);
    c.set_up(*this);
    EXPECT_EQ(Run(), 1);
    ASSERT_EQ(peer_.replies.size(), 1u);
    EXPECT_EQ(Final().status, c.status);
    EXPECT_EQ(Final().completed + Final().failed + Final().remaining, 0);
    EXPECT_TRUE(peer_.sent.empty());
  }
}

TEST_F(RetrieveTest, AllSentWithPendingCounts) {
  Images(3);
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(peer_.sent, (std::vector<int>{0, 1, 2}));
  // One pending reply for each of the three images, then the final one. The first is counted after
  // its image was sent: 2 remaining, 1 completed.
  ASSERT_EQ(peer_.replies.size(), 4u);
  EXPECT_EQ(peer_.replies[0].remaining, 2);
  EXPECT_EQ(peer_.replies[0].completed, 1);
  EXPECT_EQ(Final().status, status::kSuccess);
  EXPECT_EQ(Final().completed, 3);
  EXPECT_EQ(peer_.connected_to, "DEST");
  // Three images of one class propose that class once.
  EXPECT_EQ(peer_.proposed, (std::vector<std::string>{kCT}));
  EXPECT_EQ(peer_.connect_code, "j1");
}

TEST_F(RetrieveTest, MaximumAndPartsReduceTheList) {
  Images(10);
  request_.SetStringVR(servertag::kMaxImages, "3");
  Run();
  EXPECT_EQ(peer_.sent, (std::vector<int>{0, 1, 2}));

  peer_ = FakePeer();
  // The maximum would otherwise still limit the next run.
  request_.DeleteVR(servertag::kMaxImages);
  Images(5);
  identifier_.SetStringVR(servertag::kPart, "1/2");
  Run();
  // Part 1 of 2 keeps the positions that leave 1 when divided by 2: of 0 to 4, these are 1 and 3.
  EXPECT_EQ(peer_.sent, (std::vector<int>{1, 3}));
  // The part element is removed from the identifier, so the next run is not divided.
  EXPECT_EQ(identifier_.GetVR(servertag::kPart), nullptr);

  peer_ = FakePeer();
  // Zero is a real limit, not "no limit": nothing is sent and the retrieve still succeeds.
  request_.SetStringVR(servertag::kMaxImages, "0");
  Run();
  EXPECT_TRUE(peer_.sent.empty());
  EXPECT_EQ(Final().status, status::kSuccess);
  EXPECT_EQ(Final().completed, 0);
}

TEST_F(RetrieveTest, CalledTitleChoosesCodeOrPort) {
  Images(1);
  static_cast<AAssociateAC&>(association_).SetCalledAETitle("TARVO~j2");
  Run();
  // A code after "~" replaces the destination's own j1, whereas "~p3" keeps j1 and raises port 104
  // by 3.
  EXPECT_EQ(peer_.connect_code, "j2");
  peer_ = FakePeer();
  static_cast<AAssociateAC&>(association_).SetCalledAETitle("TARVO~p3");
  Run();
  EXPECT_EQ(peer_.connect_code, "j1");
  EXPECT_EQ(peer_.destination.port, "107");
}

TEST_F(RetrieveTest, RefusedClassCountsFailedAndEndsWithWarning) {
  Images(10);
  archive_.classes[1] = kMR;
  peer_.refused = kMR;
  Run();
  EXPECT_EQ(peer_.replies[0].failed, 0);
  EXPECT_EQ(peer_.replies[1].failed, 1);
  EXPECT_EQ(peer_.replies[9].failed, 1);
  EXPECT_EQ(Final().status, status::kWarning);
  // Completed counts every image handled, including the refused one: 9 sent and 1 failed give 10.
  EXPECT_EQ(Final().completed, 10);
  EXPECT_EQ(Final().failed, 1);
  EXPECT_EQ(peer_.sent.size(), 9u);
  // The refused image was still loaded, so a read-ahead stays in step.
  EXPECT_EQ(archive_.loaded.size(), 10u);
}

// Images given out from the end of the list are checked as what they are: the MR given out
// for the first call is refused, the CT given out for the last is sent.
TEST_F(RetrieveTest, AnImageGivenOutOfOrderIsCheckedAsItself) {
  // The calls give out images 2, 1 and 0. A check by list position would see the CT at 0 and let
  // the MR through, then refuse the last CT in its place.
  Images(3);
  archive_.classes[2] = kMR;
  archive_.from_back = true;
  peer_.refused = kMR;
  Run();
  EXPECT_EQ(peer_.sent, (std::vector<int>{1, 0}));
  EXPECT_EQ(Final().failed, 1);
}

TEST_F(RetrieveTest, DroppedDestinationEndsTheRetrieve) {
  Images(10);
  peer_.fail_at = 3;
  Run();
  EXPECT_EQ(Final().status, status::kCancel);
  EXPECT_EQ(Final().completed, 3);
  // The fourth send fails; it and the six images never tried make 7.
  EXPECT_EQ(Final().failed, 7);
  EXPECT_EQ(peer_.replies.size(), 4u);  // three pending, one final
}

TEST_F(RetrieveTest, CancelCountsTheRestFailedAndSaysCancelled) {
  Images(10);
  peer_.cancel_at = 3;
  Run();
  // The cancel is raised once three images are sent, and a fourth still goes out before the
  // retrieve stops. The remaining 10 - 4 = 6 count as failed.
  EXPECT_EQ(peer_.sent, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(Final().status, status::kCancel);
  EXPECT_EQ(Final().failed, 6);
  EXPECT_EQ(Final().completed, 4);  // the handled ones; with the failed, all ten
}

TEST_F(RetrieveTest, GetUsesTheRequesterAndNoDestination) {
  Images(2);
  request_.DeleteVR(tag::MoveDestination);
  EXPECT_EQ(Run(true), 1);
  EXPECT_EQ(peer_.connected_to, "");  // no sub-association
  EXPECT_EQ(peer_.sent, (std::vector<int>{0, 1}));
  EXPECT_EQ(Final().status, status::kSuccess);
}

TEST_F(RetrieveTest, ConverterTextOfAnotherPeerIsRefused) {
  // The default InstructingPeers admits the host itself only.
  Images(2);
  request_.SetStringVR(servertag::kScript, "set 0010,0010 to \"X\"");
  association_.Link.PeerAddress = 0x0200007F;  // 127.0.0.2, network order
  Run();
  EXPECT_TRUE(peer_.sent.empty());
  // The refusal comes before any connection to the destination is made.
  EXPECT_EQ(peer_.connected_to, "");
  EXPECT_EQ(Final().status, 0x0124);
}

TEST_F(RetrieveTest, ConverterTextOfTheHostItselfRuns) {
  Images(2);
  request_.SetStringVR(servertag::kScript, "set 0010,0010 to \"X\"");
  association_.Link.PeerAddress = 0x0100007F;  // 127.0.0.1
  Run();
  EXPECT_EQ(peer_.sent, (std::vector<int>{0, 1}));
  EXPECT_EQ(Final().status, status::kSuccess);
}

// "~pN" adds N to the port and leaves the code alone. It takes precedence over a port code in the
// map, without adding to it: "~P9" with "p2" gives 104 + 9 = 113, not 115. A "p" without a digit
// changes nothing.
TEST(RetrieveOptionsTest, PortRaisingCodes) {
  struct Case {
    const char* called;
    const char* map_code;
    const char* code;
    const char* port;
  };
  const Case cases[] = {
      {"TARVO", "j2", "j2", "104"},    {"TARVO~j1", "un", "j1", "104"},
      {"TARVO~p3", "j2", "j2", "107"}, {"TARVO", "p2", "p2", "106"},
      {"TARVO~P9", "p2", "p2", "113"}, {"TARVO", "px", "px", "104"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because ChooseCompression changes the port in place.
    RetrieveDestination destination;
    destination.port = "104";
    destination.compression = c.map_code;
    EXPECT_EQ(ChooseCompression(c.called, destination), c.code) << c.called << " " << c.map_code;
    EXPECT_EQ(destination.port, c.port) << c.called << " " << c.map_code;
  }
}

// Only "n" followed by a digit is lowered, and only when the digit exceeds the limit: n4 with
// limit 2 becomes n2. N4 under limit 5 keeps its case, and "nj" and "j2" pass unchanged.
TEST(RetrieveOptionsTest, PrivateLevelLimit) {
  EXPECT_EQ(LimitPrivateLevel("n4", 2), "n2");
  EXPECT_EQ(LimitPrivateLevel("N4", 5), "N4");
  EXPECT_EQ(LimitPrivateLevel("nj", 1), "nj");
  EXPECT_EQ(LimitPrivateLevel("j2", 0), "j2");
}

}  // namespace
}  // namespace tarvo
