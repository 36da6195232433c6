// What scripting installs into the layers below it at start: the closer of association
// states, the converters' Lua calls and the print server's "printserver" event.
#include "convert/upcalls.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "printmgmt/print_scripts.h"

namespace tarvo::lua {
namespace {

class StateCloser : public ScriptStateCloser {
 public:
  void Close(lua_State* L) override {
    if (!L || !LuaLoaded()) return;
    StateExtra* extra = Extra(L);
    close(L);
    delete extra;
  }
};

// A converter's chunk finds `version` and `command_line` set: the argument text a caller gave
// the converter (a `.lua(argument)` statement, "anonymize:") stays; without one it is "NULL".
void SetConverterGlobals(ExtendedPDU_Service& host) {
  if (!EnsureLuaState(host)) return;
  SetLuaGlobal(host, "version", VersionText());
  lua_State* L = host.LuaState;
  getglobal(L, "command_line");
  const bool unset = isnil(L, -1);
  pop(L, 1);
  if (unset) SetLuaGlobal(host, "command_line", std::nullopt);
}

void RunConverterLua(ExtendedPDU_Service* host, std::string_view chunk,
                     convert::ConverterScriptData& data) {
  if (!host) return;
  if (!chunk.empty()) SetConverterGlobals(*host);
  ScriptData record;
  record.PDU = host;
  record.CommandObject = data.command;
  record.DataObject = data.object;
  record.ConverterNumber = data.number;
  record.Modality = data.modality;
  record.StationName = data.station;
  record.SOPInstanceUID = data.sop;
  record.PatientID = data.patient;
  record.StorageOut = data.storage;
  record.ResultCode = data.result;
  (void)RunLua(*host, chunk, record);
  data.result = record.ResultCode;
}

}  // namespace

void InstallScripting() {
  static StateCloser closer;
  SetScriptStateCloser(&closer);
  convert::LuaCalls calls;
  calls.RunLua = &RunConverterLua;
  calls.SetLuaGlobal = [](ExtendedPDU_Service* host, std::string_view name,
                          std::string_view value) {
    if (host) SetLuaGlobal(*host, name, value);
  };
  calls.EvalLuaExpression = [](ExtendedPDU_Service* host, DICOMCommandObject* command,
                               DICOMDataObject* object,
                               std::string_view expression) -> std::optional<std::string> {
    if (!host || !LoadLuaLibrary()) return std::nullopt;
    return EvalLuaExpression(*host, command, object, expression);
  };
  convert::SetLuaCalls(std::move(calls));
  printmgmt::SetPrintServerEvent([](PDU_Service& association, DICOMCommandObject& command,
                                    DICOMDataObject* data, const std::string& script,
                                    std::string_view event) {
    auto* host = dynamic_cast<ExtendedPDU_Service*>(&association);
    if (!host || !LoadLuaLibrary()) return false;
    RunLuaEvent(*host, &command, data, script, event);
    return true;
  });
}

}  // namespace tarvo::lua
