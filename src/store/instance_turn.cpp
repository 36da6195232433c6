/*
 * Lets one thread at a time work on a SOP instance UID, through a process-wide map from each UID
 * to the thread that holds it. Both constructors wait on one condition variable until no other
 * thread holds what they ask for, then enter their UIDs under the same lock. The destructors take
 * out what their object entered and wake the waiters.
 */
#include "store/instance_turn.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tarvo {
namespace {

// Leaked on purpose: turns may be released by threads still running at exit.
std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}
std::condition_variable& Released() {
  static auto* released = new std::condition_variable;
  return *released;
}
std::map<std::string, std::thread::id, std::less<>>& Holders() {
  static auto* holders = new std::map<std::string, std::thread::id, std::less<>>;
  return *holders;
}

// Whether another thread holds the turn of `sop`; the caller holds Lock().
bool HeldByOther(const std::string& sop) {
  const auto found = Holders().find(sop);
  return found != Holders().end() && found->second != std::this_thread::get_id();
}

void Release(const std::vector<std::string>& sops) {
  if (sops.empty()) return;
  {
    std::lock_guard hold(Lock());
    for (const std::string& sop : sops) Holders().erase(sop);
  }
  // Wakes all waiters: each waits for UIDs of its own, and a single one chosen might still be
  // blocked.
  Released().notify_all();
}

}  // namespace

InstanceTurn::InstanceTurn(std::string sop) : sop_(std::move(sop)) {
  if (sop_.empty()) return;
  std::unique_lock hold(Lock());
  Released().wait(hold, [&] { return !HeldByOther(sop_); });
  // emplace adds nothing when this thread already holds the turn; held_ then stays false and only
  // the outer object releases it.
  held_ = Holders().emplace(sop_, std::this_thread::get_id()).second;
}

InstanceTurn::~InstanceTurn() {
  if (held_) Release({sop_});
}

InstanceTurns::InstanceTurns(std::vector<std::string> sops) {
  std::sort(sops.begin(), sops.end());
  sops.erase(std::unique(sops.begin(), sops.end()), sops.end());
  std::erase(sops, std::string());
  std::unique_lock hold(Lock());
  Released().wait(hold, [&] { return std::none_of(sops.begin(), sops.end(), HeldByOther); });
  for (std::string& sop : sops)
    if (Holders().emplace(sop, std::this_thread::get_id()).second) held_.push_back(std::move(sop));
}

InstanceTurns::~InstanceTurns() { Release(held_); }

}  // namespace tarvo
