// The two calls of print management into the scripting layer, which lies above it. Lua
// scripting installs them at start-up; until then the server's wiring installs forms that say
// scripting is not there yet.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"

namespace tarvo {
class PDU_Service;
}  // namespace tarvo

namespace tarvo::printmgmt {

// The [lua] "printserver" event: runs `script` for one print request with `event` as its
// command line (an operation's name, or the image file an image box would have been written
// to), the association, the request's command and its data set. True when the script ran;
// false when scripts cannot run, and the request is then served as without a script. The
// script's verdict is not used.
using PrintServerEvent =
    std::function<bool(PDU_Service& association, DICOMCommandObject& command, DICOMDataObject* data,
                       const std::string& script, std::string_view event)>;

// Installs the event runner (empty: none). At start-up, before associations are served.
void SetPrintServerEvent(PrintServerEvent runner);
// Runs the installed runner; false when none is installed.
bool RunPrintServerEvent(PDU_Service& association, DICOMCommandObject& command,
                         DICOMDataObject* data, const std::string& script, std::string_view event);

// The Lua state of the caller of the print client: the progress target the script gave and
// the running of a Lua text after each step.
class PrintCallerState {
 public:
  virtual ~PrintCallerState() = default;
  // The fifth argument of the calling script function as text: a number or string as it
  // stands, "function" for a function, "none" for anything else or nothing.
  virtual std::string ProgressTarget() = 0;
  // Loads `chunk` and calls it without arguments; a text that does not load or fails is
  // ignored.
  virtual void RunChunk(std::string_view chunk) = 0;
};

}  // namespace tarvo::printmgmt
