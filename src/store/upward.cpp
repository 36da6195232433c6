/*
 * Keeps the process-wide StoreUpward set in one Snapshot; a reader's shared pointer keeps its set
 * alive after a later swap.
 */
#include "store/upward.h"

#include "runtime/snapshot.h"

namespace tarvo {

namespace {
Snapshot<StoreUpward>& Current() {
  static auto* current = new Snapshot<StoreUpward>;  // used until exit
  return *current;
}
}  // namespace

std::shared_ptr<const StoreUpward> CurrentStoreUpward() { return Current().Get(); }
void SetStoreUpward(StoreUpward upward) { Current().Set(std::move(upward)); }

}  // namespace tarvo
