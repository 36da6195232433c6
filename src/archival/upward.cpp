/*
 * Forwards archival's calls to the hooks that the server installed, or writes a notice when a hook
 * is unset. The hooks live in one process-wide snapshot, which SetArchivalUpward replaces as a
 * whole.
 */
#include "archival/upward.h"

#include "archival/archive_db.h"
#include "runtime/not_yet.h"
#include "runtime/snapshot.h"

namespace tarvo {
namespace {

Snapshot<ArchivalUpward>& Installed() {
  static auto* upward = new Snapshot<ArchivalUpward>;  // used until exit
  return *upward;
}

std::shared_ptr<const ArchivalUpward> Current() { return Installed().Get(); }

}  // namespace

void SetArchivalUpward(ArchivalUpward upward) { Installed().Set(std::move(upward)); }

void RunFileConverter(const std::string& path, int number, ExtendedPDU_Service* host) {
  // The shared pointer keeps this set of hooks alive during the call, even when another thread
  // installs a new set meanwhile.
  const auto upward = Current();
  if (upward->run_file_converter) {
    upward->run_file_converter(path, number, host);
    return;
  }
  SayNotYetOnce(number == kArchiveConverter ? "converters; the archive converter does not run"
                                            : "converters; the move-device converter does not run");
}

void RunGlobalScript(std::string_view event, const std::string& script) {
  // Tested before the hook, so an unset script causes no notice.
  if (script.empty()) return;
  const auto upward = Current();
  if (upward->run_global_script) {
    upward->run_global_script(event, script);
    return;
  }
  SayNotYetOnce("Lua scripting; the [lua] " + std::string(event) + " script does not run");
}

}  // namespace tarvo
