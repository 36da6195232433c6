// Server commands that run Lua in the server, switch its debug output and test mode, answer
// small utility requests (UIDs, checksums, free space) and stop the server.
#pragma once

#include "web/command_call.h"

namespace tarvo::web {

void LuaCommand(CommandCall& call);                 // "lua:"
void LuaStartCommand(CommandCall& call);            // "luastart:"
void GlobalLuaCommand(CommandCall& call);           // "globallua:"
void DisplayStatusCommand(CommandCall& call);       // "display_status:"
void DebugLogOnCommand(CommandCall& call);          // "debuglog_on:"
void LogOnCommand(CommandCall& call);               // "log_on:"
void SafeQuitCommand(CommandCall& call);            // "safequit:"
void CheckLargestMallocCommand(CommandCall& call);  // "checklargestmalloc:"
void DebugLevelCommand(CommandCall& call);          // "debuglevel:"
void TestModeCommand(CommandCall& call);            // "testmode:"
void BrowsePatientCommand(CommandCall& call);       // "browsepatient:"
void GetFreeStoreCommand(CommandCall& call);        // "get_freestore:"
void GenUidCommand(CommandCall& call);              // "genuid:"
void ChangeUidCommand(CommandCall& call);           // "changeuid:"
void ChangeUidBackCommand(CommandCall& call);       // "changeuidback:"
void ChecksumCommand(CommandCall& call);            // "checksum:"
void EchoCommand(CommandCall& call);                // "echo:"
void StatusStringCommand(CommandCall& call);        // "status_string:"
void QuitCommand(CommandCall& call);                // "quit:"

}  // namespace tarvo::web
