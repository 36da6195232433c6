#include "archival/upward.h"

#include <memory>
#include <mutex>

#include "archival/archive_db.h"

namespace tarvo {
namespace {

std::mutex& UpwardLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<const ArchivalUpward>& Installed() {
  static auto* upward =
      new std::shared_ptr<const ArchivalUpward>(std::make_shared<ArchivalUpward>());
  return *upward;
}

std::shared_ptr<const ArchivalUpward> Current() {
  std::lock_guard<std::mutex> hold(UpwardLock());
  return Installed();
}

}  // namespace

void SetArchivalUpward(ArchivalUpward upward) {
  auto next = std::make_shared<const ArchivalUpward>(std::move(upward));
  std::lock_guard<std::mutex> hold(UpwardLock());
  Installed() = std::move(next);
}

void RunFileConverter(const std::string& path, int number, ExtendedPDU_Service* host) {
  const auto upward = Current();
  if (upward->run_file_converter) {
    upward->run_file_converter(path, number, host);
    return;
  }
  archival::SayNotYetOnce(number == kArchiveConverter
                              ? "converters; the archive converter does not run"
                              : "converters; the move-device converter does not run");
}

void RunGlobalScript(std::string_view event, const std::string& script) {
  if (script.empty()) return;
  const auto upward = Current();
  if (upward->run_global_script) {
    upward->run_global_script(event, script);
    return;
  }
  archival::SayNotYetOnce("Lua scripting; the [lua] " + std::string(event) +
                          " script does not run");
}

}  // namespace tarvo
