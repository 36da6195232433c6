// The Global and Association tables: views of the server's counters, settings and texts, and of
// the association a script runs on. Both tables stay empty; every access goes through their
// metamethods.
#include <cstring>
#include <mutex>

#include "database/database.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "lua/upward.h"
#include "runtime/config.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/status_string.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"

namespace tarvo::lua {
namespace {

// A text that only this table holds, behind a lock of its own.
class LockedText {
 public:
  explicit LockedText(std::string initial) : text_(std::move(initial)) {}
  std::string Get() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }
  void Set(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock_);
    text_.assign(text);
  }

 private:
  std::mutex lock_;
  std::string text_;
};

LockedText& AutoRoutePipe() {
  static auto* text = new LockedText("\\\\.\\pipe\\AutoRoutePipe");
  return *text;
}
LockedText& AutoRouteExec() {
  static auto* text = new LockedText("aroute.exe");
  return *text;
}

// The integer variables.
std::optional<int> ReadInteger(std::string_view key) {
  if (text::EqualsNoCase(key, "DebugLevel")) return GetDebugLevel();
  if (text::EqualsNoCase(key, "NumIndexing")) return NumIndexing.load();
  if (Counter* counter = FindStatistic(key)) return counter->load();
  return GetIntSetting(key);
}

bool WriteInteger(std::string_view key, int value) {
  if (text::EqualsNoCase(key, "DebugLevel")) {
    SetDebugLevel(value);
    return true;
  }
  if (text::EqualsNoCase(key, "NumIndexing")) {
    NumIndexing = value;
    return true;
  }
  if (Counter* counter = FindStatistic(key)) {
    counter->store(value);
    return true;
  }
  return SetIntSetting(key, value);
}

// The text variables, with the size of their buffers.
struct TextVariable {
  std::string_view name;
  std::size_t size;
  std::string (*get)();
  void (*set)(std::string_view);
};

const TextVariable kTexts[] = {
    {"RootConfig", 64, [] { return RootConfig(); }, [](std::string_view v) { SetRootConfig(v); }},
    {"BaseDir", 256, [] { return BaseDir(); },
     [](std::string_view v) { SetBaseDir(std::string(v)); }},
    {"ConfigFile", 256, [] { return ConfigFile(); },
     [](std::string_view v) { SetConfigFile(std::string(v)); }},
    {"DicomDict", 256, [] { return DicomDict(); },
     [](std::string_view v) { SetDicomDict(std::string(v)); }},
    {"AutoRoutePipe", 128, [] { return AutoRoutePipe().Get(); },
     [](std::string_view v) { AutoRoutePipe().Set(v); }},
    {"AutoRouteExec", 128, [] { return AutoRouteExec().Get(); },
     [](std::string_view v) { AutoRouteExec().Set(v); }},
    {"DroppedFileCompression", 16,
     [] { return GetTextSetting("DroppedFileCompression").value_or(""); },
     [](std::string_view v) { SetTextSetting("DroppedFileCompression", v); }},
    {"IncomingCompression", 16, [] { return GetTextSetting("IncomingCompression").value_or(""); },
     [](std::string_view v) { SetTextSetting("IncomingCompression", v); }},
    {"ArchiveCompression", 16, [] { return GetTextSetting("ArchiveCompression").value_or(""); },
     [](std::string_view v) { SetTextSetting("ArchiveCompression", v); }},
    {"TestMode", 16, [] { return TestModeSuffix(); },
     [](std::string_view v) { SetTestModeSuffix(v); }},
    {"StatusString", 256, [] { return StatusString(); },
     [](std::string_view v) { SetStatusString(v); }},
    // The version text is constant.
    {"TARVOVERSION", 8, [] { return std::string(kVersionText); }, nullptr},
};

const TextVariable* FindText(std::string_view key) {
  for (const TextVariable& variable : kTexts) {
    if (text::EqualsNoCase(key, variable.name)) return &variable;
  }
  return nullptr;
}

std::string ConfigValue(std::string_view key) { return GetMainIni(key, "", 512); }

int GlobalIndex(lua_State* L) {
  std::string_view key;
  if (!text(L, 2, key)) return 0;
  if (std::optional<int> value = ReadInteger(key)) {
    pushinteger(L, *value);
    return 1;
  }
  if (const TextVariable* variable = FindText(key)) {
    pushtext(L, variable->get());
    return 1;
  }
  const std::string value = ConfigValue(key);
  if (value.empty()) return 0;
  pushtext(L, value);
  return 1;
}

int GlobalNewIndex(lua_State* L) {
  std::string_view key;
  if (!text(L, 2, key)) return 0;
  const std::string value = text_or_empty(L, 3);
  if (!ConfigValue(key).empty()) {
    // The running server changes its configuration file and reads it again.
    const auto upward = CurrentLuaUpward();
    for (const std::string& command :
         {"put_param:" + std::string(key) + "," + value, std::string("read_ini:")}) {
      if (auto answer = upward->send_server_command(command, nullptr))
        upward->write_web_output(*answer, true);
    }
  }
  if (ReadInteger(key)) {
    (void)WriteInteger(key, static_cast<int>(tointeger(L, 3)));
  } else if (const TextVariable* variable = FindText(key)) {
    if (variable->set) variable->set(std::string_view(value).substr(0, variable->size - 1));
  }
  return 0;
}

// A title of the host's association; a host that never had one (the main thread's) has none.
std::string Title(ExtendedPDU_Service* host, bool calling) {
  if (!host || host->AcceptedContextCount == 0) return {};
  char title[20] = {};
  if (!(calling ? host->GetCallingAETitle(title) : host->GetCalledAETitle(title))) return {};
  std::string text(title, strnlen(title, 16));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

int AssociationIndex(lua_State* L) {
  std::string_view key;
  ScriptData* record = GetScriptData(L);
  if (!text(L, 2, key) || !record) return 0;
  if (key == "Calling" || key == "Called") {
    const std::string_view given = key == "Calling" ? record->Calling : record->Called;
    pushtext(L, given.empty() ? Title(record->PDU, key == "Calling") : std::string(given));
    return 1;
  }
  if (key == "ConnectedIP") {
    const std::uint32_t a = record->PeerAddress;
    pushtext(L, std::to_string(a & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) + "." +
                    std::to_string((a >> 16) & 0xFF) + "." + std::to_string(a >> 24));
    return 1;
  }
  if (key == "Thread") {
    pushinteger(L, record->PDU ? record->PDU->ThreadNumber : 0);
    return 1;
  }
  return 0;
}

void MakeTable(lua_State* L, const char* name, lua_CFunction index, lua_CFunction newindex) {
  newtable(L);
  newtable(L);
  pushcfunction(L, index);
  setfield(L, -2, "__index");
  if (newindex) {
    pushcfunction(L, newindex);
    setfield(L, -2, "__newindex");
  }
  setmetatable(L, -2);
  setglobal(L, name);
}

}  // namespace

void RegisterGlobalTables(lua_State* L) {
  MakeTable(L, "Global", &GlobalIndex, &GlobalNewIndex);
  MakeTable(L, "Association", &AssociationIndex, nullptr);
}

}  // namespace tarvo::lua
