#include "server/globals.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "runtime/log.h"

namespace tarvo {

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
