// Turns of SOP instances: a thread that wants a turn another holds waits for it, one that
// holds it already does not, and a set of turns is taken only once none of them is held.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "store/instance_turn.h"

namespace {

using namespace tarvo;
using namespace std::chrono_literals;

// Whether `take` is still waiting for its turn after a while (it can only be wrongly true on a
// machine too slow to start the thread).
bool StillWaits(std::future<void>& take) {
  return take.wait_for(200ms) != std::future_status::ready;
}

TEST(InstanceTurns, OneTurnWaitsForItsHolderAndNotForItself) {
  std::future<void> other;
  {
    const InstanceTurn held("1.2.3");
    const InstanceTurn again("1.2.3");  // the same thread: no wait
    other = std::async(std::launch::async, [] { const InstanceTurn mine("1.2.3"); });
    EXPECT_TRUE(StillWaits(other));
    const InstanceTurn unrelated("1.2.4");
  }
  other.get();
}

TEST(InstanceTurns, ASetIsTakenOnlyWhenNoneOfItIsHeld) {
  std::promise<void> release;
  std::atomic<bool> holding = false;
  std::thread store([&] {
    const InstanceTurn held("1.2.3.2");
    holding = true;
    release.get_future().wait();
  });
  while (!holding) std::this_thread::yield();
  auto move = std::async(std::launch::async, [] {
    const InstanceTurns all({"1.2.3.1", "1.2.3.2", "1.2.3.3"});
  });
  EXPECT_TRUE(StillWaits(move));
  {
    // The turns not in the other's hands were not taken meanwhile.
    std::async(std::launch::async, [] { const InstanceTurn one("1.2.3.1"); }).get();
  }
  release.set_value();
  store.join();
  move.get();
}

}  // namespace
