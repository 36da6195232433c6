#include "database/client_library.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/exit.h"

namespace tarvo {

const platform::DynamicLibrary* LoadFirstLibrary(std::initializer_list<std::string_view> names,
                                                 std::string* loaded_name) {
  static std::mutex lock;
  // Never destroyed, so never unloaded: a client library's own memory (unixODBC's data source
  // lists, a driver's threads) stays valid, and reachable, to the end of the process.
  static auto& kept = *new std::vector<std::unique_ptr<platform::DynamicLibrary>>;
  std::lock_guard<std::mutex> hold(lock);
  for (const std::string_view name : names) {
    auto library = platform::DynamicLibrary::Open(name);
    if (!library) continue;
    if (loaded_name) *loaded_name = std::string(name);
    kept.push_back(std::move(library));
    return kept.back().get();
  }
  return nullptr;
}

void FatalClientLibrary(const std::string& message) {
  std::fprintf(stderr, "tarvo: %s\n", message.c_str());
  tarvo::ExitProgram(999);
}

}  // namespace tarvo
