// The Lua 5.1 library, loaded by name at start and bound entry point by entry point.
#pragma once

#include <array>
#include <cstddef>

namespace tarvo {

inline constexpr std::size_t kLuaApiSize = 122;

// The entry points in table order; an entry is null when binding stopped before it.
const std::array<void*, kLuaApiSize>& LuaApi();

// Loads the library and binds every entry point; false after "Error loading Lua DLL!" on
// standard output (the program then runs without scripting).
bool BindLua();

}  // namespace tarvo
