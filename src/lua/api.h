// The Lua calls of the program, each through the table of bound entry points (library.h).
// Only the types and constants of the Lua headers are used; the functions and the macros of
// the headers are not (the library is not linked).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

extern "C++" {
#include <lua5.1/lua.h>
}

#include "lua/library.h"

namespace tarvo::lua {

template <typename Signature>
Signature* Entry(LuaEntry entry) {
  return reinterpret_cast<Signature*>(LuaApiTable()[entry]);
}

// The state and the stack.
inline lua_State* newstate() { return Entry<lua_State*()>(k_luaL_newstate)(); }
inline void openlibs(lua_State* L) { Entry<void(lua_State*)>(k_luaL_openlibs)(L); }
inline void close(lua_State* L) { Entry<void(lua_State*)>(k_lua_close)(L); }
inline int gettop(lua_State* L) { return Entry<int(lua_State*)>(k_lua_gettop)(L); }
inline void settop(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_settop)(L, index);
}
inline void pop(lua_State* L, int n) { settop(L, -n - 1); }
inline int checkstack(lua_State* L, int n) {
  return Entry<int(lua_State*, int)>(k_lua_checkstack)(L, n);
}
inline void pushvalue(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_pushvalue)(L, index);
}
inline void remove(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_remove)(L, index);
}
inline void insert(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_insert)(L, index);
}

// Types and reads.
inline int type(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_type)(L, index);
}
inline const char* typename_of(lua_State* L, int t) {
  return Entry<const char*(lua_State*, int)>(k_lua_typename)(L, t);
}
inline bool isnil(lua_State* L, int index) { return type(L, index) == LUA_TNIL; }
inline bool isnone(lua_State* L, int index) { return type(L, index) == LUA_TNONE; }
inline bool istable(lua_State* L, int index) { return type(L, index) == LUA_TTABLE; }
inline bool isuserdata_full(lua_State* L, int index) { return type(L, index) == LUA_TUSERDATA; }
inline bool isboolean(lua_State* L, int index) { return type(L, index) == LUA_TBOOLEAN; }
inline bool isfunction(lua_State* L, int index) { return type(L, index) == LUA_TFUNCTION; }
inline bool isnumber(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_isnumber)(L, index) != 0;
}
// A string or a number.
inline bool isstring(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_isstring)(L, index) != 0;
}
inline bool isuserdata(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_isuserdata)(L, index) != 0;
}
inline const char* tolstring(lua_State* L, int index, std::size_t* length) {
  return Entry<const char*(lua_State*, int, std::size_t*)>(k_lua_tolstring)(L, index, length);
}
inline lua_Number tonumber(lua_State* L, int index) {
  return Entry<lua_Number(lua_State*, int)>(k_lua_tonumber)(L, index);
}
inline lua_Integer tointeger(lua_State* L, int index) {
  return Entry<lua_Integer(lua_State*, int)>(k_lua_tointeger)(L, index);
}
inline bool toboolean(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_toboolean)(L, index) != 0;
}
inline void* touserdata(lua_State* L, int index) {
  return Entry<void*(lua_State*, int)>(k_lua_touserdata)(L, index);
}
inline const void* topointer(lua_State* L, int index) {
  return Entry<const void*(lua_State*, int)>(k_lua_topointer)(L, index);
}
inline std::size_t objlen(lua_State* L, int index) {
  return Entry<std::size_t(lua_State*, int)>(k_lua_objlen)(L, index);
}
// The text of a string or number (converting a number in place, as Lua does); none for others.
inline bool text(lua_State* L, int index, std::string_view& out) {
  if (!isstring(L, index)) return false;
  std::size_t length = 0;
  const char* data = tolstring(L, index, &length);
  if (!data) return false;
  out = std::string_view(data, length);
  return true;
}
// The same as a copy; empty when there is none.
inline std::string text_or_empty(lua_State* L, int index) {
  std::string_view out;
  return text(L, index, out) ? std::string(out) : std::string();
}

// Pushes.
inline void pushnil(lua_State* L) { Entry<void(lua_State*)>(k_lua_pushnil)(L); }
inline void pushnumber(lua_State* L, lua_Number n) {
  Entry<void(lua_State*, lua_Number)>(k_lua_pushnumber)(L, n);
}
inline void pushinteger(lua_State* L, lua_Integer n) {
  Entry<void(lua_State*, lua_Integer)>(k_lua_pushinteger)(L, n);
}
inline void pushlstring(lua_State* L, const char* s, std::size_t length) {
  Entry<void(lua_State*, const char*, std::size_t)>(k_lua_pushlstring)(L, s, length);
}
inline void pushtext(lua_State* L, std::string_view s) { pushlstring(L, s.data(), s.size()); }
inline void pushboolean(lua_State* L, bool b) {
  Entry<void(lua_State*, int)>(k_lua_pushboolean)(L, b ? 1 : 0);
}
inline void pushlightuserdata(lua_State* L, void* p) {
  Entry<void(lua_State*, void*)>(k_lua_pushlightuserdata)(L, p);
}
inline void pushcclosure(lua_State* L, lua_CFunction f, int n) {
  Entry<void(lua_State*, lua_CFunction, int)>(k_lua_pushcclosure)(L, f, n);
}
inline void pushcfunction(lua_State* L, lua_CFunction f) { pushcclosure(L, f, 0); }
inline void* newuserdata(lua_State* L, std::size_t size) {
  return Entry<void*(lua_State*, std::size_t)>(k_lua_newuserdata)(L, size);
}

// Tables.
inline void createtable(lua_State* L, int narr, int nrec) {
  Entry<void(lua_State*, int, int)>(k_lua_createtable)(L, narr, nrec);
}
inline void newtable(lua_State* L) { createtable(L, 0, 0); }
inline void getfield(lua_State* L, int index, const char* key) {
  Entry<void(lua_State*, int, const char*)>(k_lua_getfield)(L, index, key);
}
inline void setfield(lua_State* L, int index, const char* key) {
  Entry<void(lua_State*, int, const char*)>(k_lua_setfield)(L, index, key);
}
inline void gettable(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_gettable)(L, index);
}
inline void settable(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_settable)(L, index);
}
inline void rawget(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_rawget)(L, index);
}
inline void rawset(lua_State* L, int index) {
  Entry<void(lua_State*, int)>(k_lua_rawset)(L, index);
}
inline void rawgeti(lua_State* L, int index, int n) {
  Entry<void(lua_State*, int, int)>(k_lua_rawgeti)(L, index, n);
}
inline void rawseti(lua_State* L, int index, int n) {
  Entry<void(lua_State*, int, int)>(k_lua_rawseti)(L, index, n);
}
inline int setmetatable(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_setmetatable)(L, index);
}
inline int getmetatable(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_getmetatable)(L, index);
}
inline int next(lua_State* L, int index) {
  return Entry<int(lua_State*, int)>(k_lua_next)(L, index);
}
inline void getglobal(lua_State* L, const char* name) { getfield(L, LUA_GLOBALSINDEX, name); }
inline void setglobal(lua_State* L, const char* name) { setfield(L, LUA_GLOBALSINDEX, name); }

// Running code.
inline int loadbuffer(lua_State* L, const char* buffer, std::size_t size, const char* name) {
  return Entry<int(lua_State*, const char*, std::size_t, const char*)>(k_luaL_loadbuffer)(
      L, buffer, size, name);
}
inline int loadfile(lua_State* L, const char* file) {
  return Entry<int(lua_State*, const char*)>(k_luaL_loadfile)(L, file);
}
inline int pcall(lua_State* L, int nargs, int nresults, int handler) {
  return Entry<int(lua_State*, int, int, int)>(k_lua_pcall)(L, nargs, nresults, handler);
}
inline void call(lua_State* L, int nargs, int nresults) {
  Entry<void(lua_State*, int, int)>(k_lua_call)(L, nargs, nresults);
}
inline int gc(lua_State* L, int what, int data) {
  return Entry<int(lua_State*, int, int)>(k_lua_gc)(L, what, data);
}

// Errors: these raise a Lua error, which unwinds to the protected call as a C++ exception.
[[noreturn]] inline void error(lua_State* L) {
  Entry<int(lua_State*)>(k_lua_error)(L);
  __builtin_unreachable();
}
[[noreturn]] inline void raise(lua_State* L, std::string_view message) {
  pushtext(L, message);
  error(L);
}
[[noreturn]] inline void argerror(lua_State* L, int arg, const char* message) {
  Entry<int(lua_State*, int, const char*)>(k_luaL_argerror)(L, arg, message);
  __builtin_unreachable();
}
inline void checktype(lua_State* L, int arg, int t) {
  Entry<void(lua_State*, int, int)>(k_luaL_checktype)(L, arg, t);
}
inline std::string_view checklstring(lua_State* L, int arg) {
  std::size_t length = 0;
  const char* data =
      Entry<const char*(lua_State*, int, std::size_t*)>(k_luaL_checklstring)(L, arg, &length);
  return std::string_view(data, length);
}
inline lua_Number checknumber(lua_State* L, int arg) {
  return Entry<lua_Number(lua_State*, int)>(k_luaL_checknumber)(L, arg);
}
inline lua_Integer optinteger(lua_State* L, int arg, lua_Integer fallback) {
  return Entry<lua_Integer(lua_State*, int, lua_Integer)>(k_luaL_optinteger)(L, arg, fallback);
}
inline lua_Integer checkinteger(lua_State* L, int arg) {
  return Entry<lua_Integer(lua_State*, int)>(k_luaL_checkinteger)(L, arg);
}

// Keeps the stack top of a native function's caller as it was found.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(gettop(L)) {}
  ~StackGuard() { settop(L_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  int top() const { return top_; }

 private:
  lua_State* L_;
  int top_;
};

}  // namespace tarvo::lua
