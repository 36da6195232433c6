// Binding a client library's entry points by name at run time.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/library.h"

namespace tarvo {

// The first of `names` that loads, kept for the life of the process; null
// when none loads.
const platform::DynamicLibrary* LoadFirstLibrary(std::initializer_list<std::string_view> names,
                                                 std::string* loaded_name);

// Ends the process after a fatal message on standard error (the console
// form of a message box), with the exit code of a missing client library.
[[noreturn]] void FatalClientLibrary(const std::string& message);

// Binds `pointer` to the entry point `name`; false when it is missing.
template <typename Function>
bool BindEntry(const platform::DynamicLibrary& library, std::string_view name, Function*& pointer) {
  pointer = library.Function<Function>(name);
  return pointer != nullptr;
}

}  // namespace tarvo
