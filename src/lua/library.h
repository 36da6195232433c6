// The Lua 5.1 library, loaded by name at start, and its entry points bound one by one into one
// process-wide table through which every Lua call of the program goes.
#pragma once

#include <array>
#include <cstddef>

namespace platform {
class DynamicLibrary;
}

namespace tarvo::lua {

inline constexpr std::size_t kLuaApiSize = 122;

// The entry points, in table order.
enum LuaEntry : std::size_t {
  k_luaL_addlstring,
  k_luaL_addstring,
  k_luaL_addvalue,
  k_luaL_argerror,
  k_luaL_buffinit,
  k_luaL_callmeta,
  k_luaL_checkany,
  k_luaL_checkinteger,
  k_luaL_checklstring,
  k_luaL_checknumber,
  k_luaL_checkoption,
  k_luaL_checkstack,
  k_luaL_checktype,
  k_luaL_checkudata,
  k_luaL_error,
  k_luaL_findtable,
  k_luaL_getmetafield,
  k_luaL_gsub,
  k_luaL_loadbuffer,
  k_luaL_loadfile,
  k_luaL_loadstring,
  k_luaL_newmetatable,
  k_luaL_newstate,
  k_luaL_openlib,
  k_luaL_openlibs,
  k_luaL_optinteger,
  k_luaL_optlstring,
  k_luaL_optnumber,
  k_luaL_prepbuffer,
  k_luaL_pushresult,
  k_luaL_ref,
  k_luaL_register,
  k_luaL_typerror,
  k_luaL_unref,
  k_luaL_where,
  k_lua_atpanic,
  k_lua_call,
  k_lua_checkstack,
  k_lua_close,
  k_lua_concat,
  k_lua_cpcall,
  k_lua_createtable,
  k_lua_dump,
  k_lua_equal,
  k_lua_error,
  k_lua_gc,
  k_lua_getallocf,
  k_lua_getfenv,
  k_lua_getfield,
  k_lua_gethook,
  k_lua_gethookcount,
  k_lua_gethookmask,
  k_lua_getinfo,
  k_lua_getlocal,
  k_lua_getmetatable,
  k_lua_getstack,
  k_lua_gettable,
  k_lua_gettop,
  k_lua_getupvalue,
  k_lua_insert,
  k_lua_iscfunction,
  k_lua_isnumber,
  k_lua_isstring,
  k_lua_isuserdata,
  k_lua_lessthan,
  k_lua_load,
  k_lua_newstate,
  k_lua_newthread,
  k_lua_newuserdata,
  k_lua_next,
  k_lua_objlen,
  k_lua_pcall,
  k_lua_pushboolean,
  k_lua_pushcclosure,
  k_lua_pushfstring,
  k_lua_pushinteger,
  k_lua_pushlightuserdata,
  k_lua_pushlstring,
  k_lua_pushnil,
  k_lua_pushnumber,
  k_lua_pushstring,
  k_lua_pushthread,
  k_lua_pushvalue,
  k_lua_pushvfstring,
  k_lua_rawequal,
  k_lua_rawget,
  k_lua_rawgeti,
  k_lua_rawset,
  k_lua_rawseti,
  k_lua_remove,
  k_lua_replace,
  k_lua_resume,
  k_lua_setallocf,
  k_lua_setfenv,
  k_lua_setfield,
  k_lua_sethook,
  k_lua_setlocal,
  k_lua_setmetatable,
  k_lua_settable,
  k_lua_settop,
  k_lua_setupvalue,
  k_lua_status,
  k_lua_toboolean,
  k_lua_tocfunction,
  k_lua_tointeger,
  k_lua_tolstring,
  k_lua_tonumber,
  k_lua_topointer,
  k_lua_tothread,
  k_lua_touserdata,
  k_lua_type,
  k_lua_typename,
  k_lua_xmove,
  k_lua_yield,
  k_luaopen_base,
  k_luaopen_debug,
  k_luaopen_io,
  k_luaopen_math,
  k_luaopen_os,
  k_luaopen_package,
  k_luaopen_string,
  k_luaopen_table,
};

// The entry points in table order; an entry is null when binding stopped before it.
const std::array<void*, kLuaApiSize>& LuaApiTable();

// Loads the library and binds every entry point; false after "Error loading Lua DLL!" on
// standard output (the program then runs without scripting). Once; later calls answer the
// first outcome. The server calls it at start; elsewhere the first script calls it.
bool LoadLuaLibrary();
// Whether the library is loaded and bound.
bool LuaLoaded();

// Binds the entry points of an already loaded module into `table` in table order: 0 for a
// null module, a table of another size or a missing name; 1 when all are bound.
int BindLuaEntries(const platform::DynamicLibrary* module, void** table, std::size_t size);

}  // namespace tarvo::lua
