/*
 * Runs a program to its end on the caller's thread: a copy of the options gives up inherited
 * input, and the exit status or a logged start failure comes back.
 */
#include "runtime/execute_process.h"

#include <cerrno>

#include "runtime/log.h"

namespace tarvo {

std::optional<int> ExecuteProcess(const std::vector<std::string>& argv,
                                  const platform::ProcessOptions& options) {
  platform::ProcessOptions own = options;
  own.inherit_input = false;
  // Cleared so that the message cannot show an errno left by an earlier call.
  errno = 0;
  std::optional<platform::Process> process = platform::StartProcess(argv, own);
  if (!process) {
    // Saved before the console write, which may change errno.
    const int error = errno;
    ConsoleSink.Printf("***Failed to create process %s: %d\n",
                       argv.empty() ? "" : argv.front().c_str(), error);
    return std::nullopt;
  }
  return process->Wait(std::chrono::milliseconds(-1));
}

}  // namespace tarvo
