// Script hosts: the Lua state of an association object (or of the main thread's host), its
// set-up, the record of one run and the runners.
//
// Every association thread owns its host and so its state; the main thread's host is guarded by
// its caller's lock. A state serves one run at a time; a run may start another on the same host
// (a converter's "lua:" inside `script`), which saves and restores what the outer run sees.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace tarvo {

class DICOMCommandObject;
class DICOMDataObject;
class ExtendedPDU_Service;

inline constexpr int kScriptDestroy = 2;
inline constexpr int kScriptReject = 6;
inline constexpr int kScriptRetry = 7;

// The record of one run: made by its caller, read and written by the runner and the script
// functions.
struct ScriptData {
  ExtendedPDU_Service* PDU = nullptr;           // the host; Association reads its titles
  DICOMCommandObject* CommandObject = nullptr;  // bound as Command; may be null
  DICOMDataObject* DataObject = nullptr;        // bound as Data; null: a temporary one
  int ConverterNumber = 0;                      // negative: the text came from the caller
  std::string_view Modality, StationName, SOPInstanceUID, PatientID;  // for converters
  std::string* StorageOut = nullptr;  // a converter "storage" statement's device; may be null
  int ResultCode = 0;                 // 2 destroy, 6 reject, 7 retry, or the last script status
  std::uint32_t PeerAddress = 0;      // the peer's IPv4 address, first octet lowest; 0 none
  // Titles that Association shows for a run outside any association (the zip thread's
  // scripts: "global" and their event); empty: those of the host's accepted association.
  std::string_view Calling, Called;
  // An object the script loaded in place of the data object (readdicom); DataObject names it
  // after the run and the caller owns it through this.
  std::unique_ptr<DICOMDataObject> LeftObject;
};

inline bool EndsRun(const ScriptData& data) {
  return data.ResultCode == kScriptDestroy || data.ResultCode == kScriptReject;
}

namespace lua {

// Creates the host's state on first use (false when the library is not loaded).
bool EnsureLuaState(ExtendedPDU_Service& host);

// Runs the chunk on the host with the record bound; the string (or number) result, or none
// after an empty chunk, a syntax or run error ("*** lua syntax error ..." / "*** lua run
// error ..." on the console log) or another result.
std::optional<std::string> RunLua(ExtendedPDU_Service& host, std::string_view chunk,
                                  ScriptData& record);
// The same for the Lua file of that name, loaded as a file (its name is never Lua text); a
// file that cannot be read is reported as a syntax error naming the file.
std::optional<std::string> RunLuaFile(ExtendedPDU_Service& host, const std::string& file,
                                      ScriptData& record);

// A print-server event: `version` and `command_line` (the event name, "NULL" when empty) are
// set, then the chunk runs with the command and data objects; nothing when the chunk is empty.
void RunLuaEvent(ExtendedPDU_Service& host, DICOMCommandObject* command, DICOMDataObject* data,
                 std::string_view chunk, std::string_view event);

// Sets a string global ("NULL" for a null value).
void SetLuaGlobal(ExtendedPDU_Service& host, std::string_view name,
                  std::optional<std::string_view> value);

// Sets the global `arg`: a table of the command-line words, the program path at key 1.
void SetLuaArgs(ExtendedPDU_Service& host, const std::vector<std::string>& args);

// The chunk that runs a Lua file as it stands (the name is never read as code).
std::string DoFileChunk(std::string_view file);

// "return " followed by the expression; the string result, empty when it fails or gives none.
std::string EvalLuaExpression(ExtendedPDU_Service& host, DICOMCommandObject* command,
                              DICOMDataObject* data, std::string_view expression);

// The record of the run in progress on this state (registry, not a script global); null
// outside a run.
ScriptData* GetScriptData(lua_State* L);

// The program's version text ("1.5.0c" and the build tag), set into `version` by callers.
std::string VersionText();

// Installs what the layers below call of scripting: the closer of association states, the
// converters' Lua calls and the print server's event. Once, at start.
void InstallScripting();

}  // namespace lua
}  // namespace tarvo
