// Forwards from several association threads at once through one forward channel: the channel's
// cached association is shared under its lock, and every object arrives once.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "convert/forward.h"
#include "convert_fixture.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/services.h"
#include "query/test_acceptor.h"

namespace tarvo::convert_test {
namespace {

// Four threads forward 25 objects each to an acceptor inside the test, which notes the SOP
// instance UID of each object it reads. The line names channel 0 for all of them, so the threads
// compete for one channel.
TEST_F(ConvertTest, ForwardsOfManyThreadsShareTheirChannelAndArriveOnce) {
  std::mutex lock;
  // A multiset keeps duplicates: an object sent twice gives 101 entries, where a set would hide
  // it.
  std::multiset<std::string> received;
  tarvo::query_test::TestAcceptor sink([&](ExtendedPDU_Service& pdu, DICOMCommandObject& command) {
    UnknownStorage storage;
    std::unique_ptr<DICOMDataObject> data;
    if (!storage.Read(&pdu, &command, data) || !data) return false;
    // The lock is taken only after the object has been read, so it covers the shared container and
    // not the network transfer.
    std::lock_guard hold(lock);
    received.insert(data->GetString(0x0008, 0x0018));
    return true;
  });
  sink.Start();
  const std::string line = "forward to 127.0.0.1:" + sink.port() + " channel 0";

  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  std::vector<int> failed(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ExtendedPDU_Service association;
      association.ThreadNumber = t + 1;
      for (int i = 0; i < kEach; ++i) {
        auto object = MakeObject("F" + std::to_string(t), "MR");
        // Thread and index make the UID unique, for instance 1.2.3.9.2.17, so the received list
        // can be compared with a computed one.
        object->SetStringVR(0x0008, 0x0018,
                            "1.2.3.9." + std::to_string(t) + "." + std::to_string(i), 0, false);
        if (tarvo::convert::ExecuteConverter(nullptr, object.get(), tarvo::convert::kCallerText,
                                             nullptr, nullptr, nullptr, nullptr, &association,
                                             nullptr, line) != tarvo::convert::kDone)
          ++failed[static_cast<std::size_t>(t)];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The slot is closed once no thread can be sending any more, and before the acceptor it is
  // connected to stops.
  tarvo::convert::CloseForwardSlot(tarvo::convert::ForwardSlot(tarvo::convert::kCallerText));
  sink.Stop();

  EXPECT_EQ(failed, std::vector<int>(kThreads, 0));
  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      expected.insert("1.2.3.9." + std::to_string(t) + "." + std::to_string(i));
  // The count finds duplicates and the set comparison after it finds missing or foreign UIDs;
  // neither check is enough alone.
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(received.begin(), received.end()), expected);
}

}  // namespace
}  // namespace tarvo::convert_test
