#include "server/globals.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "platform/thread.h"
#include "runtime/log.h"
#include "server/wiring.h"

namespace tarvo {
namespace {

struct ZipThreadState {
  std::mutex lock;
  std::condition_variable ended;
  std::atomic<bool> running{false};
  bool active = false;  // a thread body is running; guarded by lock
};

ZipThreadState& ZipState() {
  static auto* state = new ZipThreadState;
  return *state;
}

}  // namespace

ExtendedPDU_Service& MainScriptHost() {
  static auto* host = new ExtendedPDU_Service();
  return *host;
}

std::mutex& MainLuaLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::mutex& AssociationCounterLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

void StartZipThread() {
  ZipThreadState& state = ZipState();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.running.exchange(true)) return;
  state.active = true;
  const bool started = platform::StartDetachedThread([&state] {
    wiring::ZipAndCleanupThread(state.running);
    std::lock_guard<std::mutex> done(state.lock);
    state.active = false;
    state.ended.notify_all();
  });
  if (!started) {
    state.active = false;
    state.running = false;
    ConsoleSink.Printf("***Failed to start the zip-and-cleanup thread\n");
  }
}

void StopZipThread() {
  ZipThreadState& state = ZipState();
  std::unique_lock<std::mutex> hold(state.lock);
  state.running = false;
  state.ended.wait(hold, [&state] { return !state.active; });
}

void StartLogFlusher() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  const bool running = platform::StartDetachedThread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      FlushLogSinks();
    }
  });
  if (!running) ConsoleSink.Printf("***Failed to start the log flush thread\n");
}

}  // namespace tarvo
