#include "lua/state.h"

#include <mutex>

#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"

namespace tarvo::lua {
namespace {

constexpr const char* kExtraKey = "tarvo.extra";
// Compiled chunks kept per state; past this many the cache starts again.
constexpr std::size_t kMaxCachedChunks = 256;

// Compiles the chunk (or takes it from the cache) and leaves the function on the stack; false
// with the error message there instead.
bool Compile(lua_State* L, StateExtra& extra, std::string_view chunk) {
  if (auto found = extra.chunks.find(chunk); found != extra.chunks.end()) {
    rawgeti(L, LUA_REGISTRYINDEX, found->second);
    return true;
  }
  const std::string text(chunk);
  if (loadbuffer(L, text.data(), text.size(), text.c_str()) != 0) return false;
  if (extra.chunks.size() >= kMaxCachedChunks) {
    for (const auto& [key, ref] : extra.chunks)
      Entry<void(lua_State*, int, int)>(k_luaL_unref)(L, LUA_REGISTRYINDEX, ref);
    extra.chunks.clear();
  }
  pushvalue(L, -1);
  const int ref = Entry<int(lua_State*, int)>(k_luaL_ref)(L, LUA_REGISTRYINDEX);
  extra.chunks.emplace(text, ref);
  return true;
}

void LogError(const char* kind, lua_State* L, std::string_view chunk) {
  std::string_view message;
  if (!text(L, -1, message)) message = "(error object is not a string)";
  std::string line = "*** lua ";
  line += kind;
  line += " error ";
  line += message;
  line += " in '";
  line += chunk;
  line += "'\n";
  ConsoleLine(line);
}

void BindRunGlobals(lua_State* L, Run& run) {
  auto command_life = std::make_shared<Life>();
  auto data_life = std::make_shared<Life>();
  run.lives.push_back(command_life);
  run.lives.push_back(data_life);
  PushBox(L, run.record->CommandObject, nullptr, false, run.life, command_life);
  setglobal(L, "Command");
  PushBox(L, run.record->DataObject, nullptr, false, run.life, data_life);
  setglobal(L, "Data");
  PushBox(L, nullptr, nullptr, false, nullptr, nullptr);
  setglobal(L, "DicomObject");
  pushlightuserdata(L, run.record);
  setglobal(L, "scriptdata");
}

constexpr const char* kRunGlobals[] = {"Command", "Data", "DicomObject", "scriptdata"};

}  // namespace

StateExtra* Extra(lua_State* L) {
  getfield(L, LUA_REGISTRYINDEX, kExtraKey);
  auto* extra = static_cast<StateExtra*>(touserdata(L, -1));
  pop(L, 1);
  return extra;
}

Run* CurrentRun(lua_State* L) {
  StateExtra* extra = Extra(L);
  return extra ? extra->run : nullptr;
}

ScriptData* GetScriptData(lua_State* L) {
  Run* run = CurrentRun(L);
  return run ? run->record : nullptr;
}

bool BelongsToRun(lua_State* L, const DICOMObject* object) {
  if (!object) return false;
  for (Run* run = CurrentRun(L); run; run = run->outer) {
    if (object == run->record->CommandObject || object == run->record->DataObject ||
        object == run->given)
      return true;
  }
  return false;
}

std::string VersionText() { return std::string(kVersionText); }

bool EnsureLuaState(ExtendedPDU_Service& host) {
  if (!LoadLuaLibrary()) return false;
  if (host.LuaState) return true;
  lua_State* L = newstate();
  if (!L) return false;
  openlibs(L);
  auto* extra = new StateExtra;
  extra->host = &host;
  pushlightuserdata(L, extra);
  setfield(L, LUA_REGISTRYINDEX, kExtraKey);
  RegisterGeneralFunctions(L);
  RegisterDatabaseFunctions(L);
  RegisterNetworkFunctions(L);
  RegisterStoredObjectFunctions(L);
  RegisterPixelFunctions(L);
  RegisterObjectFunctions(L);
  RegisterListingFunctions(L);
  RegisterGlobalTables(L);
  // require "pack" installs the pack library into the string table.
  getglobal(L, "package");
  if (istable(L, -1)) {
    getfield(L, -1, "preload");
    if (istable(L, -1)) {
      pushcfunction(L, &LoadPackLibrary);
      setfield(L, -2, "pack");
    }
    pop(L, 1);
    // C modules in the base folder's "clibs" come first.
    getfield(L, -1, "cpath");
    std::string cpath = BaseDir() + "clibs/?.so";
    std::string_view old;
    if (text(L, -1, old) && !old.empty()) cpath += ";" + std::string(old);
    pop(L, 1);
    pushtext(L, cpath);
    setfield(L, -2, "cpath");
  }
  pop(L, 1);
  host.LuaState = L;
  return true;
}

namespace {

// Runs what `load` leaves on the stack (a function, or an error message when it returns
// false) with the record bound; `shown` names the code in error lines.
template <typename Load>
std::optional<std::string> RunLoaded(ExtendedPDU_Service& host, std::string_view shown,
                                     ScriptData& record, Load load) {
  lua_State* L = host.LuaState;
  StateExtra* extra = Extra(L);
  StackGuard guard(L);
  checkstack(L, 8);

  Run run;
  run.record = &record;
  run.given = record.DataObject;
  if (!record.DataObject) {
    run.temporary = std::make_unique<DICOMDataObject>();
    record.DataObject = run.temporary.get();
  }
  // What an outer run on this state sees is put back afterwards.
  for (const char* name : kRunGlobals) getglobal(L, name);
  const int saved = gettop(L) - 3;
  run.outer = extra->run;
  BindRunGlobals(L, run);
  extra->run = &run;

  std::optional<std::string> result;
  if (!load(L, *extra)) {
    LogError("syntax", L, shown);
  } else if (pcall(L, 0, 1, 0) != 0) {
    LogError("run", L, shown);
  } else if (type(L, -1) == LUA_TSTRING || type(L, -1) == LUA_TNUMBER) {
    std::string_view out;
    if (text(L, -1, out)) result = std::string(out);
  }

  extra->run = run.outer;
  run.life->alive = false;
  for (auto& life : run.lives) life->alive = false;
  for (int i = 3; i >= 0; --i) {
    pushvalue(L, saved + i);
    setglobal(L, kRunGlobals[i]);
  }
  if (run.temporary && record.DataObject == run.temporary.get()) record.DataObject = nullptr;
  if (run.loaded && record.DataObject == run.loaded.get())
    record.LeftObject = std::move(run.loaded);
  return result;
}

}  // namespace

std::optional<std::string> RunLua(ExtendedPDU_Service& host, std::string_view chunk,
                                  ScriptData& record) {
  if (chunk.empty() || !EnsureLuaState(host)) return std::nullopt;
  return RunLoaded(host, chunk, record,
                   [chunk](lua_State* L, StateExtra& extra) { return Compile(L, extra, chunk); });
}

std::optional<std::string> RunLuaFile(ExtendedPDU_Service& host, const std::string& file,
                                      ScriptData& record) {
  if (!EnsureLuaState(host)) return std::nullopt;
  return RunLoaded(host, file, record,
                   [&file](lua_State* L, StateExtra&) { return loadfile(L, file.c_str()) == 0; });
}

void RunLuaEvent(ExtendedPDU_Service& host, DICOMCommandObject* command, DICOMDataObject* data,
                 std::string_view chunk, std::string_view event) {
  if (chunk.empty() || !EnsureLuaState(host)) return;
  SetLuaGlobal(host, "version", VersionText());
  SetLuaGlobal(host, "command_line",
               event.empty() ? std::nullopt : std::optional<std::string_view>(event));
  ScriptData record;
  record.PDU = &host;
  record.CommandObject = command;
  record.DataObject = data;
  (void)RunLua(host, chunk, record);
}

void SetLuaGlobal(ExtendedPDU_Service& host, std::string_view name,
                  std::optional<std::string_view> value) {
  if (!EnsureLuaState(host)) return;
  lua_State* L = host.LuaState;
  pushtext(L, value ? *value : std::string_view("NULL"));
  setglobal(L, std::string(name).c_str());
}

void SetLuaArgs(ExtendedPDU_Service& host, const std::vector<std::string>& args) {
  if (!EnsureLuaState(host)) return;
  lua_State* L = host.LuaState;
  createtable(L, static_cast<int>(args.size()), 0);
  for (std::size_t i = 0; i < args.size(); ++i) {
    pushtext(L, args[i]);
    rawseti(L, -2, static_cast<int>(i + 1));
  }
  setglobal(L, "arg");
}

std::string DoFileChunk(std::string_view file) {
  // A long bracket whose level occurs nowhere in the name.
  std::string level;
  while (file.find("]" + level + "]") != std::string_view::npos) level += '=';
  return "dofile([" + level + "[" + std::string(file) + "]" + level + "])";
}

std::string EvalLuaExpression(ExtendedPDU_Service& host, DICOMCommandObject* command,
                              DICOMDataObject* data, std::string_view expression) {
  ScriptData record;
  record.PDU = &host;
  record.CommandObject = command;
  record.DataObject = data;
  return RunLua(host, "return " + std::string(expression), record).value_or("");
}

void ConsoleLine(std::string_view text) { ConsoleSink.Write(text); }

}  // namespace tarvo::lua
