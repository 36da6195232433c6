// What the converters call in the groups built above them: Lua scripting, identifier changes
// and the background queues. Each group is one struct of calls that its layer installs at start
// (server wiring); a call left empty falls back to a default that writes one "*** not yet" line
// (once per process and call) and gives the failure result stated beside it.
//
// Threads: install before the first converter runs; the calls are then made from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "convert/run_context.h"

namespace tarvo {
class DICOMCommandObject;
class DICOMDataObject;
class ExtendedPDU_Service;
}  // namespace tarvo

namespace tarvo::convert {

// The record a converter's Lua chunk receives as "scriptdata"; the chunk may change `result`,
// which the converter reads afterwards.
struct ConverterScriptData {
  ExtendedPDU_Service* association = nullptr;
  DICOMCommandObject* command = nullptr;
  DICOMDataObject* object = nullptr;
  int number = 0;
  std::string modality, station, sop, patient;
  std::string* storage = nullptr;
  int result = 0;
};

struct LuaCalls {
  // Runs `chunk` in the Lua state of `host` (null: the caller has none) with `data`. Default:
  // nothing runs and `data.result` stays as preset.
  std::function<void(ExtendedPDU_Service* host, std::string_view chunk, ConverterScriptData& data)>
      RunLua;
  // Sets a string global in the Lua state of `host`. Default: nothing set.
  std::function<void(ExtendedPDU_Service* host, std::string_view name, std::string_view value)>
      SetLuaGlobal;
  // Evaluates an expression in the Lua state of `host`: its string result. Default: nullopt.
  std::function<std::optional<std::string>(ExtendedPDU_Service* host, DICOMCommandObject* command,
                                           DICOMDataObject* object, std::string_view expression)>
      EvalLuaExpression;
};

struct IdentifierCalls {
  // The replacement UID for `old_uid`, made and recorded on first use; `type` is recorded with
  // it, `stage` (empty: none) separates renamings. Default: false.
  std::function<bool(std::string_view old_uid, std::string_view type, std::string& new_uid,
                     std::string_view stage)>
      ChangeUID;
  // The old UID recorded for a replacement UID. Default: false.
  std::function<bool(std::string_view new_uid, std::string& old_uid)> ChangeUIDBack;
  // New UIDs for the object, but the elements of `exceptions` (names or tags, each ended by
  // '|'); `stage` empty: none. 1 on success. Default: 0, the object unchanged.
  std::function<int(DICOMDataObject& object, std::string_view exceptions, std::string_view stage)>
      NewUIDsInDICOMObject;
  // The old UIDs restored likewise. Default: 0, the object unchanged.
  std::function<int(DICOMDataObject& object, std::string_view exceptions, std::string_view stage)>
      OldUIDsInDICOMObject;
};

struct QueueCalls {
  // Queues the delayed job of a statement (its written text says which: "delete patient ...",
  // "prefetch", "preretrieve ...", "forward study ...", "merge study ...", ...), with the keys
  // from the run's object or values. Default: nothing queued.
  std::function<void(RunContext& ctx, const Statement& statement)> DelayedJob;
  // Copies a file in blocks, removing a partly written destination on failure; true on
  // success. Default: the devices layer's CopyFileContents.
  std::function<bool(const std::string& source, const std::string& destination)> CopyFileContents;
};

// Replace the installed calls; members left empty keep their defaults.
void SetLuaCalls(LuaCalls calls);
void SetIdentifierCalls(IdentifierCalls calls);
void SetQueueCalls(QueueCalls calls);

// The calls with their defaults applied.
void RunLua(ExtendedPDU_Service* host, std::string_view chunk, ConverterScriptData& data);
void SetLuaGlobal(ExtendedPDU_Service* host, std::string_view name, std::string_view value);
std::optional<std::string> EvalLuaExpression(ExtendedPDU_Service* host, DICOMCommandObject* command,
                                             DICOMDataObject* object, std::string_view expression);
bool ChangeUID(std::string_view old_uid, std::string_view type, std::string& new_uid,
               std::string_view stage = {});
bool ChangeUIDBack(std::string_view new_uid, std::string& old_uid);
int NewUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage);
int OldUIDsInDICOMObject(DICOMDataObject& object, std::string_view exceptions,
                         std::string_view stage);
void QueueDelayedJob(RunContext& ctx, const Statement& statement);
bool CopyFileContents(const std::string& source, const std::string& destination);

}  // namespace tarvo::convert
