#pragma once

// Shared libraries loaded at run time by name (client libraries that are optional).

#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A loaded library; unloaded when destroyed, so whatever came from it must go first.
class DynamicLibrary {
 public:
  // Loads `name` ("liblua5.1.so.0", or a path) with the usual search rules. nullptr when
  // it cannot be loaded; `error`, when given, receives the loader's reason.
  [[nodiscard]] static std::unique_ptr<DynamicLibrary> Open(std::string_view name,
                                                            std::string* error = nullptr);
  // The same, with the library's symbols made visible to libraries loaded after it (so that a
  // plug-in module of an interpreter finds the interpreter's functions).
  [[nodiscard]] static std::unique_ptr<DynamicLibrary> OpenGlobal(std::string_view name,
                                                                  std::string* error = nullptr);
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  // Address of an exported symbol, or nullptr.
  [[nodiscard]] void* Symbol(std::string_view name) const;
  // The same, typed as a function: `lib->Function<int(const char*)>("puts")`.
  template <typename Signature>
  [[nodiscard]] Signature* Function(std::string_view name) const {
    return reinterpret_cast<Signature*>(Symbol(name));
  }

 private:
  static std::unique_ptr<DynamicLibrary> Load(std::string_view name, std::string* error, int flags);
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform
