// The server's calls into the layers above the toolkit (the store, query and retrieve, the
// codec, converters, scripting, remote control and the web program), and the hooks that the
// lower layers call upward, installed in one place.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/state.h"
#include "printmgmt/print_scp.h"
#include "web/command_answer.h"

namespace tarvo {

class Database;

namespace wiring {

// Installs the hooks of the lower layers: the association log into ConsoleSink and DebugSink,
// the database environment, the store's and the query layer's calls upward, the out-of-space
// purge, the C-GET object converter and the codec's object-file access. Once, at start.
void InstallWiring();

// Hands the settings that the toolkit keeps for itself over to it; after every settings read.
void ApplyServerSettings();

// Runs `script` (may be empty: then nothing runs) in the Lua state of `host` for the [lua]
// event `event`. Leaves the verdict in `data.ResultCode`.
void RunLua(ExtendedPDU_Service& host, std::string_view event, const std::string& script,
            ScriptData& data);

// Runs the start-up Lua file with `arg` set to the arguments; the verdict it left.
int RunStartupLuaFile(ExtendedPDU_Service& host, const std::string& file,
                      const std::vector<std::string>& args);

// "--dolua:": runs a Lua file (loaded as it stands, never through a built chunk) or a chunk in
// this process, with `arg` set to the arguments; the exit code.
struct LuaSource {
  std::string text;  // the chunk, or the file name
  bool is_file = false;
};
int RunLocalLua(ExtendedPDU_Service& host, const LuaSource& source,
                const std::vector<std::string>& args);

// The web program for one request; the exit code.
int WebCGIMain(const std::string& extension, const std::string& program, const std::string& query);

// Sends a server command to the running server at CommandTargetIP and the TCPPort setting,
// with an optional local file's contents; writes the answer on standard output. The exit code
// of the "--" options: 1 unreachable or no response, -1 an answer came, 0 none.
int SendServerCommand(const std::string& command, const std::string* local_file);

// Executes one server command received in a C-ECHO. `command` may be rewritten to
// "text/plain" (a plain-text web answer was written to the answer file). False when the peer
// may not instruct this server: the command did not run and the request is a plain echo.
bool ExecuteServerCommand(std::string& command, ExtendedPDU_Service& association,
                          DICOMCommandObject& request, std::uint32_t peer_address,
                          int thread_number, CommandAnswer& answer);

// The import converters' call for the moment the last association has ended.
void CallImportConverters();

// The query and retrieve services of one association, with the read-ahead thread of its
// retrieves.
class QueryRetrieveServices {
 public:
  virtual ~QueryRetrieveServices() = default;
  // Stops a read-ahead thread a retrieve left running and waits until it has ended.
  virtual void StopReadAhead() = 0;
  // Serves a C-FIND, C-MOVE or C-GET request (`field`); false when no service takes it.
  // `records` receives a query's match count.
  virtual bool Serve(ExtendedPDU_Service& association, DICOMCommandObject& request,
                     std::uint16_t field, int& records) = 0;
};

// The services for an association whose database is `db` (lent for the association's life).
std::unique_ptr<QueryRetrieveServices> MakeQueryRetrieveServices(Database& db);

// Runs a requester's converter text (9999,0900) on an object before it is sent; false when it
// could not run, and the object is then not sent.
bool RunObjectScript(const std::string& script, DICOMDataObject& object,
                     DICOMCommandObject& request, ExtendedPDU_Service& association);

// The print server for any other command; false when it does not handle it. `state` lives for
// the whole association.
bool PrintSCP(ExtendedPDU_Service& association, DICOMCommandObject& request,
              printmgmt::PrintState& state, int thread_number, const std::string& script);

// Background work the start-up starts in server mode.
void StartExportQueues(int count);
void StartMirrorCopyQueue();
void StartPrefetcher(int mode);
void StartFolderMonitor(const std::string& folder);

}  // namespace wiring
}  // namespace tarvo
