/*
 * Wraps dlopen, dlsym and dlclose: both ways of opening go through Load, which builds an object
 * only around a handle that loaded, so the destructor has one to close.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

std::unique_ptr<DynamicLibrary> DynamicLibrary::Load(std::string_view name, std::string* error,
                                                     int flags) {
  const std::string text(name);
  // RTLD_NOW resolves the library's undefined symbols now, so a missing one makes the load fail
  // here instead of at a later call.
  void* handle = ::dlopen(text.c_str(), RTLD_NOW | flags);
  if (!handle) {
    if (error) {
      const char* reason = ::dlerror();  // NOLINT(concurrency-mt-unsafe): per thread in glibc
      *error = reason ? reason : "cannot load " + text;
    }
    return nullptr;
  }
  return std::unique_ptr<DynamicLibrary>(new DynamicLibrary(handle));
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(std::string_view name, std::string* error) {
  return Load(name, error, RTLD_LOCAL);
}

std::unique_ptr<DynamicLibrary> DynamicLibrary::OpenGlobal(std::string_view name,
                                                           std::string* error) {
  return Load(name, error, RTLD_GLOBAL);
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(handle_); }

void* DynamicLibrary::Symbol(std::string_view name) const {
  // dlsym needs a terminated string, which a string_view does not promise.
  const std::string text(name);
  return ::dlsym(handle_, text.c_str());
}

}  // namespace platform
