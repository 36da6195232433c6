#include "uidmods/upward.h"

#include "runtime/not_yet.h"
#include "runtime/snapshot.h"
#include "store/upward.h"

namespace tarvo {
namespace {

Snapshot<UIDModsUpward>& Current() {
  static auto* current = new Snapshot<UIDModsUpward>;  // used until exit
  return *current;
}

}  // namespace

std::shared_ptr<const UIDModsUpward> CurrentUIDModsUpward() { return Current().Get(); }
void SetUIDModsUpward(UIDModsUpward upward) { Current().Set(std::move(upward)); }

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
