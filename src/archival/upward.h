// What archival needs from the layers above it, installed by the server at start-up. Unset,
// each call writes one "*** not yet" line (once per process) and does nothing.
//
// Threads: install before archival runs; the calls then come from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

class ExtendedPDU_Service;

// Converter numbers that archival runs.
inline constexpr int kArchiveConverter = 1900;
inline constexpr int kMoveDeviceConverter = 2000;

struct ArchivalUpward {
  // Runs converter `number` on the stored file at `path` (a full native path on a MAG device)
  // and stores the changed object in place of the old one; a rejected file stays as it was.
  std::function<void(const std::string& path, int number, ExtendedPDU_Service* host)>
      run_file_converter;
  // Runs a [lua] script of the zip-and-cleanup thread (`event` "nightly" or "background") in
  // the global script state under its lock, with the calling title "global" and the called
  // title `event`.
  std::function<void(std::string_view event, const std::string& script)> run_global_script;
};

void SetArchivalUpward(ArchivalUpward upward);

// The calls, with their "not yet" defaults.
void RunFileConverter(const std::string& path, int number, ExtendedPDU_Service* host);
void RunGlobalScript(std::string_view event, const std::string& script);

}  // namespace tarvo
