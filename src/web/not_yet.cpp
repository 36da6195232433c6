/*
 * Prints each distinct text once, remembering those already said in a set that all threads share.
 */
#include "web/not_yet.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "runtime/log.h"

namespace tarvo::web {

void SayNotYet(std::string_view what) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    // Covers the set alone; the line is written after release.
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(std::string(what)).second) return;
  }
  const std::string line = "*** not yet: " + std::string(what) + "\n";
  if (ConsoleSink.IsOn()) {
    ConsoleSink.Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    TroubleLogSink.Write(line);
  }
}

}  // namespace tarvo::web
