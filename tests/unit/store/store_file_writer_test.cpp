// The helper thread that writes a store's file beside its row work: work runs in the order it
// was handed over, one piece at a time, and Wait returns only once all of it has ended, from
// the caller's thread or another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "store/file_writer.h"

namespace {

using tarvo::FileWriter;

TEST(FileWriterThread, RunsWorkInTurnAndWaitGivesTheLastResult) {
  FileWriter writer;
  EXPECT_FALSE(writer.Wait());  // nothing handed over
  for (int round = 0; round < 200; ++round) {
    std::vector<int> order;  // touched by one piece at a time
    std::atomic<int> running{0};
    auto piece = [&](int n, bool result) {
      return [&, n, result] {
        EXPECT_EQ(running.fetch_add(1), 0);
        if (n == 0 && round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        order.push_back(n);
        running.fetch_sub(1);
        return result;
      };
    };
    ASSERT_TRUE(writer.Start(piece(0, true)));
    ASSERT_TRUE(writer.Start(piece(1, true)));
    ASSERT_TRUE(writer.Start(piece(2, round % 3 != 0)));
    EXPECT_EQ(writer.Wait(), round % 3 != 0) << round;
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2})) << round;
    EXPECT_EQ(writer.Wait(), round % 3 != 0);  // asked again: the same
  }
}

// The thread that commits a group of rows may wait for another association's file.
TEST(FileWriterThread, AnotherThreadWaitsForTheWork) {
  FileWriter writer;
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(writer.Start([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      done = true;
      return true;
    }));
    bool seen = false, result = false;
    std::thread other([&] {
      result = writer.Wait();
      seen = done.load();
    });
    other.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(seen) << round;
  }
}

// Work that throws ends as a failure, and the helper goes on with the next.
TEST(FileWriterThread, WorkThatThrowsIsAFailure) {
  FileWriter writer;
  ASSERT_TRUE(writer.Start([]() -> bool { throw std::runtime_error("disk"); }));
  EXPECT_FALSE(writer.Wait());
  ASSERT_TRUE(writer.Start([] { return true; }));
  EXPECT_TRUE(writer.Wait());
}

// Destroyed with work still handed over: the work is done first.
TEST(FileWriterThread, TheEndWaitsForWorkHandedOver) {
  std::atomic<int> ran{0};
  {
    FileWriter writer;
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(writer.Start([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++ran;
        return true;
      }));
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
