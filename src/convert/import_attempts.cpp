#include "convert/import_attempts.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace tarvo::convert {
namespace {

struct Failed {
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  int counted = 0;
  std::chrono::steady_clock::time_point last;
};

struct FailedFiles {
  std::mutex lock;
  std::map<std::string, Failed> files;
};

FailedFiles& Table() {
  static auto* table = new FailedFiles;
  return *table;
}

bool SameVersion(const Failed& failed, const platform::FileInfo& info) {
  return failed.size == info.size && failed.modified == info.modified;
}

}  // namespace

bool AttemptDue(const std::string& path, const platform::FileInfo& info) {
  FailedFiles& table = Table();
  const std::lock_guard<std::mutex> hold(table.lock);
  const auto at = table.files.find(path);
  if (at == table.files.end()) return true;
  if (!SameVersion(at->second, info)) {
    table.files.erase(at);
    return true;
  }
  return std::chrono::steady_clock::now() - at->second.last >= kPauseBetweenAttempts;
}

int NoteFailedAttempt(const std::string& path, const platform::FileInfo& info, bool counted) {
  FailedFiles& table = Table();
  const std::lock_guard<std::mutex> hold(table.lock);
  Failed& failed = table.files[path];
  if (!SameVersion(failed, info)) failed = Failed{info.size, info.modified, 0, {}};
  if (counted) ++failed.counted;
  failed.last = std::chrono::steady_clock::now();
  return failed.counted;
}

void ForgetAttempts(const std::string& path) {
  FailedFiles& table = Table();
  const std::lock_guard<std::mutex> hold(table.lock);
  table.files.erase(path);
}

}  // namespace tarvo::convert
