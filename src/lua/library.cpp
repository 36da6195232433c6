#include "lua/library.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/library.h"

namespace tarvo::lua {
namespace {

constexpr const char* kNames[kLuaApiSize] = {
    "luaL_addlstring",
    "luaL_addstring",
    "luaL_addvalue",
    "luaL_argerror",
    "luaL_buffinit",
    "luaL_callmeta",
    "luaL_checkany",
    "luaL_checkinteger",
    "luaL_checklstring",
    "luaL_checknumber",
    "luaL_checkoption",
    "luaL_checkstack",
    "luaL_checktype",
    "luaL_checkudata",
    "luaL_error",
    "luaL_findtable",
    "luaL_getmetafield",
    "luaL_gsub",
    "luaL_loadbuffer",
    "luaL_loadfile",
    "luaL_loadstring",
    "luaL_newmetatable",
    "luaL_newstate",
    "luaL_openlib",
    "luaL_openlibs",
    "luaL_optinteger",
    "luaL_optlstring",
    "luaL_optnumber",
    "luaL_prepbuffer",
    "luaL_pushresult",
    "luaL_ref",
    "luaL_register",
    "luaL_typerror",
    "luaL_unref",
    "luaL_where",
    "lua_atpanic",
    "lua_call",
    "lua_checkstack",
    "lua_close",
    "lua_concat",
    "lua_cpcall",
    "lua_createtable",
    "lua_dump",
    "lua_equal",
    "lua_error",
    "lua_gc",
    "lua_getallocf",
    "lua_getfenv",
    "lua_getfield",
    "lua_gethook",
    "lua_gethookcount",
    "lua_gethookmask",
    "lua_getinfo",
    "lua_getlocal",
    "lua_getmetatable",
    "lua_getstack",
    "lua_gettable",
    "lua_gettop",
    "lua_getupvalue",
    "lua_insert",
    "lua_iscfunction",
    "lua_isnumber",
    "lua_isstring",
    "lua_isuserdata",
    "lua_lessthan",
    "lua_load",
    "lua_newstate",
    "lua_newthread",
    "lua_newuserdata",
    "lua_next",
    "lua_objlen",
    "lua_pcall",
    "lua_pushboolean",
    "lua_pushcclosure",
    "lua_pushfstring",
    "lua_pushinteger",
    "lua_pushlightuserdata",
    "lua_pushlstring",
    "lua_pushnil",
    "lua_pushnumber",
    "lua_pushstring",
    "lua_pushthread",
    "lua_pushvalue",
    "lua_pushvfstring",
    "lua_rawequal",
    "lua_rawget",
    "lua_rawgeti",
    "lua_rawset",
    "lua_rawseti",
    "lua_remove",
    "lua_replace",
    "lua_resume",
    "lua_setallocf",
    "lua_setfenv",
    "lua_setfield",
    "lua_sethook",
    "lua_setlocal",
    "lua_setmetatable",
    "lua_settable",
    "lua_settop",
    "lua_setupvalue",
    "lua_status",
    "lua_toboolean",
    "lua_tocfunction",
    "lua_tointeger",
    "lua_tolstring",
    "lua_tonumber",
    "lua_topointer",
    "lua_tothread",
    "lua_touserdata",
    "lua_type",
    "lua_typename",
    "lua_xmove",
    "lua_yield",
    "luaopen_base",
    "luaopen_debug",
    "luaopen_io",
    "luaopen_math",
    "luaopen_os",
    "luaopen_package",
    "luaopen_string",
    "luaopen_table",
};

std::array<void*, kLuaApiSize>& BoundTable() {
  static std::array<void*, kLuaApiSize> table{};
  return table;
}

bool& Loaded() {
  static bool loaded = false;
  return loaded;
}

}  // namespace

const std::array<void*, kLuaApiSize>& LuaApiTable() { return BoundTable(); }

bool LuaLoaded() { return Loaded(); }

int BindLuaEntries(const platform::DynamicLibrary* module, void** table, std::size_t size) {
  if (!module || !table || size != kLuaApiSize) return 0;
  for (std::size_t i = 0; i < kLuaApiSize; ++i) {
    table[i] = module->Symbol(kNames[i]);
    if (!table[i]) return 0;
  }
  return 1;
}

bool LoadLuaLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The C++ build raises Lua errors as exceptions, so an error unwinds through our frames
    // and runs their destructors. Its symbols are loaded globally, so that C modules a script
    // loads with require find them. Kept loaded for the life of the process.
    static std::unique_ptr<platform::DynamicLibrary> library =
        platform::DynamicLibrary::OpenGlobal("liblua5.1-c++.so.0");
    std::array<void*, kLuaApiSize> bound{};
    if (library && BindLuaEntries(library.get(), bound.data(), bound.size()) == 1) {
      BoundTable() = bound;
      Loaded() = true;
      return;
    }
    std::printf("Error loading Lua DLL!\n");
    std::fflush(stdout);
  });
  return Loaded();
}

}  // namespace tarvo::lua
