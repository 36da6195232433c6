// Grabbing from another server: a peer in this process answers C-FIND and C-MOVE.
#include <future>
#include <mutex>

#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/socket.h"
#include "runtime/acrnema.h"
#include "store/grab.h"
#include "store/save.h"
#include "store_fixture.h"

namespace {

using namespace tarvo;
using namespace store_test;
using namespace std::chrono_literals;

// The Study Root C-FIND and C-MOVE SOP classes, used as the UID in the peer's answers.
constexpr const char* kFind = "1.2.840.10008.5.1.4.1.2.2.1";
constexpr const char* kMove = "1.2.840.10008.5.1.4.1.2.2.2";

// Two threads run Serve on one Peer, so the lists are filled under the lock. The test reads them
// without it, after both threads have ended.
struct Peer {
  std::mutex lock;
  std::vector<std::string> moved;
  std::vector<std::uint16_t> ids;

  void Serve(platform::Socket& listener) {
    auto s = listener.Accept(10000ms);
    if (!s) return;
    ExtendedPDU_Service scp;
    if (!scp.Multiplex(s->Release())) return;
    scp.SetTimeOut(10);
    // Each request is read as a command followed by its identifier; a failed read, such as at the
    // end of the association, ends the serving.
    while (true) {
      DICOMCommandObject command;
      if (!scp.Read(&command)) return;
      DICOMDataObject identifier;
      if (!scp.Read(&identifier)) return;
      const std::uint16_t field = dimse::CommandField(command);
      const char* uid = field == 0x0020 ? kFind : kMove;
      auto respond = [&](std::uint16_t status, DICOMDataObject* data) {
        DICOMCommandObject r;
        dimse::PutUID(r, Tag{0x0000, 0x0002}, UID(uid));
        // The high bit turns a request into its response: 0x0020 is answered as 0x8020.
        dimse::PutUS(r, Tag{0x0000, 0x0100}, field | 0x8000);
        dimse::PutUS(r, Tag{0x0000, 0x0120}, command.GetUINT16(0x0000, 0x0110));
        // 0x0101 says that no data set follows; another value announces one.
        dimse::PutUS(r, Tag{0x0000, 0x0800}, data ? 0x0102 : 0x0101);
        dimse::PutUS(r, Tag{0x0000, 0x0900}, status);
        dimse::SendMessage(scp, r, UID(uid), data);
      };
      if (field == 0x0020) {
        // The first SOP is the one MakeObject gives by default, which the test has already stored;
        // the other two are unknown to the archive.
        for (const char* sop : {"1.2.3.1.1.1", "7.1", "7.2"}) {
          DICOMDataObject result;
          result.SetStringVR(0x0008, 0x0018, sop, vrtype::UI, false);
          result.SetStringVR(0x0008, 0x0052, "IMAGE", vrtype::CS);
          // 0xFF00 is the pending status, one per match; the final 0 ends the answer.
          respond(0xFF00, &result);
        }
        respond(0, nullptr);
      } else {
        {
          std::lock_guard hold(lock);
          moved.push_back(ValueText(identifier.GetVR(0x0008, 0x0018)));
          ids.push_back(command.GetUINT16(0x0000, 0x0110));
        }
        respond(0xFF00, nullptr);
        respond(0, nullptr);
      }
    }
  }
};

TEST(StoreGrab, MovesOnlyWhatIsNotHere) {
  Archive a("MyACRNema = TARVO\n");
  std::string path;
  ASSERT_EQ(StoreObject(a.db, MakeObject(), path), Saved::kNew);
  auto listener = platform::ListenTcp("0", 4, "127.0.0.1");
  ASSERT_TRUE(listener);
  // The port is known only once the listener exists, so the map is written after it.
  std::ofstream(a.root / "acrnema.map") << "PEER 127.0.0.1 " << listener->LocalPort() << " un\n";
  ASSERT_TRUE(LoadACRNemaMap((a.root / "acrnema.map").string()));
  Peer peer;
  // Each call accepts a single association, so two of them leave room for two.
  auto first = std::async(std::launch::async, [&] { peer.Serve(*listener); });
  auto second = std::async(std::launch::async, [&] { peer.Serve(*listener); });
  EXPECT_EQ(GrabImagesFromServer("PEER", "20240131", "TARVO", 0), 1);
  first.get();
  second.get();
  // Had the image already here been asked for again, 1.2.3.1.1.1 would stand in this list.
  EXPECT_EQ(peer.moved, (std::vector<std::string>{"7.1", "7.2"}));
  EXPECT_EQ(peer.ids, (std::vector<std::uint16_t>{4, 5}));
  // A server name that is not in the map gives 0.
  EXPECT_EQ(GrabImagesFromServer("NOWHERE", "*", "TARVO", 0), 0);
}

}  // namespace
