#include "uidmods/upward.h"

#include <mutex>
#include <set>

#include "runtime/log.h"
#include "store/upward.h"

namespace tarvo {
namespace {

std::mutex& Lock() {
  static auto* lock = new std::mutex;
  return *lock;
}

std::shared_ptr<const UIDModsUpward>& Current() {
  static auto* current =
      new std::shared_ptr<const UIDModsUpward>(std::make_shared<UIDModsUpward>());
  return *current;
}

}  // namespace

std::shared_ptr<const UIDModsUpward> CurrentUIDModsUpward() {
  std::lock_guard hold(Lock());
  return Current();
}

void SetUIDModsUpward(UIDModsUpward upward) {
  auto fresh = std::make_shared<const UIDModsUpward>(std::move(upward));
  std::lock_guard hold(Lock());
  Current() = std::move(fresh);
}

void SayNotYetOnce(std::string_view what) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard hold(lock);
    if (!said.insert(std::string(what)).second) return;
  }
  ConsoleSink.Write("*** not yet: " + std::string(what) + "\n");
}

int RunConverter(DICOMDataObject& object, int number, std::string_view script,
                 ExtendedPDU_Service* host, bool* refused) {
  if (refused) *refused = false;
  const auto upward = CurrentStoreUpward();
  if (!upward->ExecuteConverter) {
    if (number >= 0) return 0;
    SayNotYetOnce("converters; a converter script cannot run");
    if (refused) *refused = true;
    return 0;
  }
  ConverterCall call;
  call.object = &object;
  call.number = number;
  call.association = host;
  if (number < 0) call.script = script;
  return upward->ExecuteConverter(call);
}

bool ConvertersRunScripts() { return static_cast<bool>(CurrentStoreUpward()->ExecuteConverter); }

bool ConverterRejects(int status) {
  return status == kConverterDestroy || status == kConverterReject;
}

}  // namespace tarvo
