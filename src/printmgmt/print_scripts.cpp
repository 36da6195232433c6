#include "printmgmt/print_scripts.h"

#include <memory>
#include <mutex>

namespace tarvo::printmgmt {
namespace {

// Installed at start-up, read by every association thread.
std::mutex runner_lock;
std::shared_ptr<const PrintServerEvent> installed_runner;

}  // namespace

void SetPrintServerEvent(PrintServerEvent runner) {
  auto installed = runner ? std::make_shared<const PrintServerEvent>(std::move(runner)) : nullptr;
  std::lock_guard<std::mutex> hold(runner_lock);
  installed_runner = std::move(installed);
}

bool RunPrintServerEvent(PDU_Service& association, DICOMCommandObject& command,
                         DICOMDataObject* data, const std::string& script, std::string_view event) {
  std::shared_ptr<const PrintServerEvent> runner;
  {
    std::lock_guard<std::mutex> hold(runner_lock);
    runner = installed_runner;
  }
  return runner && *runner && (*runner)(association, command, data, script, event);
}

}  // namespace tarvo::printmgmt
