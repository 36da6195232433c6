#include "server/startup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "archival/move_set.h"
#include "database/database.h"
#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "lua/library.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/dicom_error_handler.h"
#include "runtime/ini.h"
#include "runtime/ini_check.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "server/accept_loop.h"
#include "server/association.h"
#include "server/command_line.h"
#include "server/exit.h"
#include "server/globals.h"
#include "server/paths.h"
#include "server/wiring.h"
#include "store/arriving_file.h"
#include "web/status_report.h"

namespace tarvo {
namespace {

// A start-up failure: the message on standard output, exit code 1.
[[noreturn]] void StartFailure(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  ExitProgram(1);
}

// A configuration file that exists but holds no text the reader can use.
bool ReadableText(const std::string& file) {
  const auto text = platform::ReadTextFile(file);
  return text && text->find('\0') == std::string::npos;
}

// PATH gets the base directory's "clibs" folder in front, made absolute so that no
// relative entry ends up in the search path.
void ExtendPath() {
  const char* path = std::getenv("PATH");
  if (!path) return;
  std::error_code error;
  const std::string base = BaseDir().empty() ? "." : BaseDir();
  const auto folder = std::filesystem::absolute(std::filesystem::path(base) / "clibs", error);
  if (error) return;
  const std::string value = folder.lexically_normal().string() + ":" + path;
  // Start-up, before any other thread runs: nothing reads the environment meanwhile.
  setenv("PATH", value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
}

bool LoadDictionary() {
  const std::string name = GetMainIni("Dictionary", "tarvo.dic", 64);
  SetDicomDict(HasPathSeparator(name) ? NativePath(name) : BaseDir() + name);
  if (GlobalDictionary.LoadDictionary(DicomDict().c_str())) return true;
  std::printf("Dictionary file %s is missing, some server functions will not work correctly\n",
              DicomDict().c_str());
  std::fflush(stdout);
  return false;
}

// The start-up Lua file and the [lua] startup script; a verdict of destroy or reject ends
// the program.
void RunStartupScripts(const std::vector<std::string>& args) {
  std::string file = StartupLuaName(args.empty() ? "tarvo" : args[0]);
  if (!platform::FileExists(file)) file = "lua/" + file;
  if (platform::FileExists(file)) {
    ConsoleSink.OnStdout();
    LoadKFactorFile("dicom.sql");
    LoadACRNemaMap("acrnema.map");
    int verdict = 0;
    {
      std::lock_guard<std::mutex> hold(LuaLock());
      verdict = wiring::RunStartupLuaFile(GlobalHost(), file, args);
    }
    if (verdict == kScriptDestroy || verdict == kScriptReject) ExitProgram(1);
  }
  const std::string startup = GetIniString("lua", "startup", "", ConfigFile(), 1024);
  ScriptData data;
  data.PDU = &GlobalHost();
  {
    std::lock_guard<std::mutex> hold(LuaLock());
    // The start-up file ran as "standalone"; the script runs as the server's own.
    GlobalHost().SetCallingAETitle("global");
    GlobalHost().SetCalledAETitle("global");
    wiring::RunLua(GlobalHost(), "startup", startup, data);
  }
  if (EndsRun(data)) ExitProgram(1);
}

// The child: one association on the inherited socket.
[[noreturn]] void RunChild(int socket, const std::vector<std::string>& args) {
  ConsoleSink.Printf("Child: Socketfd = %d\n", socket);
  const std::string name = args.size() > 1 ? args[1] : "";
  const std::int64_t start = platform::WallTime();
  ConsoleSink.Printf("KRALM: %s: STARTED AT: %s\n", name.c_str(), TimeText(start).c_str());
  TheStorageApp().ServerChild(socket, 0);
  const std::int64_t end = platform::WallTime();
  ConsoleSink.Printf("KRALM: %s: ENDED AT: %s\n", name.c_str(), TimeText(end).c_str());
  ConsoleSink.Printf("KRALM: %s: TOTAL RUNNING TIME: %d SECONDS\n", name.c_str(),
                     static_cast<int>(end - start));
  ExitProgram(0);
}

std::string BuildText() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "?";
  const auto info = platform::GetFileInfo(self);
  if (!info || info->is_folder) return "?";
  return TimeText(info->modified);
}

void ReportDatabaseType() {
  const auto s = CurrentSettings();
  Database db;
  if (db.Open(s->SQLServer, s->Username, s->Password, s->SQLHost))
    ConsoleSink.Printf("%s", DatabaseTypeLine(db.Kind));
}

// What the configuration asks of layers that run beside the accept loop.
void StartBackgroundWork() {
  const int exports = std::min(GetMainIniInt("ExportConverters", "0"), 20);
  if (exports > 0 && !NonThreadedMode) wiring::StartExportQueues(exports);
  // By its leading integer: a folder path counts as 0, so it starts the queue.
  if (IniNumber(GetMainIni("MIRRORDevice0", "-1")) != -1 && !NonThreadedMode)
    wiring::StartMirrorCopyQueue();
  const int prefetcher = GetMainIniInt("Prefetcher", "0");
  if (prefetcher != 0 && !NonThreadedMode) wiring::StartPrefetcher(prefetcher);
  const std::string watch = GetMainIni("WatchFolder", "", 1024);
  if (!watch.empty()) {
    ConsoleSink.Printf("Also monitoring for files in: %s\n", watch.c_str());
    wiring::StartFolderMonitor(watch);
  }
}

// What the ini reader would pass over in silence, as one line each, and a line that counts them,
// so that the operator meets them before the server says that it runs.
void ReportIniMistakes() {
  const std::string file = ConfigFile();
  const auto text = platform::ReadTextFile(file);
  if (!text) return;
  const std::vector<std::string> found = CheckIniText(file, *text, MainSection());
  for (const std::string& line : found) ConsoleSink.Printf("%s\n", line.c_str());
  if (found.size() == 1)
    ConsoleSink.Printf("1 line of %s was not understood; see above\n", file.c_str());
  else if (found.size() > 1)
    ConsoleSink.Printf("%zu lines of %s were not understood; see above\n", found.size(),
                       file.c_str());
}

[[noreturn]] void RunServerMode(bool dictionary_loaded) {
  const auto settings = CurrentSettings();
  const std::string port = settings->TCPPort.empty() ? "104" : settings->TCPPort;
  // Listening comes first: a server that cannot listen never says that it runs.
  auto listener = DriverApp::Listen(port);
  if (!listener) ExitProgram(1);
  ReportIniMistakes();
  const std::string build = BuildText();
  if (NonThreadedMode)
    ConsoleSink.Printf("TARVO (%s, build %s, bits %d) runs in non-threaded debug mode\n",
                       std::string(kVersionText).c_str(), build.c_str(), 64);
  else
    ConsoleSink.Printf("TARVO (%s, build %s, bits %d) is running as threaded server\n",
                       std::string(kVersionText).c_str(), build.c_str(), 64);
  ReportDatabaseType();
  if (const std::string mag0 = MAG0Folder(); !mag0.empty())
    if (const int stale = RemoveStaleArrivals(mag0); stale > 0)
      ConsoleSink.Printf("Removed %d files of objects still arriving when a server ended\n", stale);
  archival::FinishInterruptedMoves();
  if (!dictionary_loaded)
    ConsoleSink.Printf(
        "*** File tarvo.dic is missing, some server functions will not work correctly\n");
  StartLogFlusher();
  StartBackgroundWork();
  for (;;) {
    const int result = TheStorageApp().Serve(*listener);
    listener.reset();
    if (TerminationRequested()) {
      ConsoleSink.Printf("Server stopped on request\n");
      ExitProgram(0);
    }
    // The debug mode binds again after a failed accept, for ever.
    if (!NonThreadedMode) ExitProgram(result);
    listener = DriverApp::Listen(port);
    if (!listener) ExitProgram(1);
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  platform::IgnoreBrokenPipes();
  platform::SetFlagOnTermination(TerminationRequested());
  wiring::InstallWiring();

  const auto query = WebRequestQuery(args, std::getenv("CONTENT_LENGTH"),
                                     std::getenv("QUERY_STRING"), std::getenv("GATEWAY_INTERFACE"));
  if (query) ExitProgram(wiring::WebCGIMain(ProgramExtension(args[0]), args[0], *query));

  Statistics().StartTime = static_cast<int>(platform::WallTime());
  const ConfigLocation where = ChooseConfigLocation(args);
  if (!where.error.empty()) StartFailure(where.error);
  SetBaseDir(where.base_dir);
  SetConfigFile(where.config_file);
  ExtendPath();
  if (!platform::FileExists(ConfigFile()) || platform::IsFolder(ConfigFile()))
    StartFailure("Configuration file " + ConfigFile() + " not found, but required.\n" +
                 "Without -w it is dicom.ini in the program's folder, else in the current " +
                 "folder; name the instance's folder with -wFOLDER.\n");
  if (!ReadableText(ConfigFile()))
    StartFailure("Configuration file " + ConfigFile() + " cannot be read as text.\n");
  if (MainSection().empty())
    StartFailure("StoreKeep entry in " + ConfigFile() + " not found, but required.\n");

  const bool dictionary_loaded = LoadDictionary();
  const int no_dicom_check = GetMainIniInt("NoDicomCheck", "0");
  ChangeSettings([&](Settings& s) { s.NoDicomCheck = no_dicom_check; });
  if (no_dicom_check == 0) SetDicomErrorHandler(&ServerDicomErrorHandler);
  ReadServerSettings();
  wiring::ApplyServerSettings();
  RunStartupScripts(args);

  const int child_socket = ProcessCommandLine(args, GlobalHost());
  if (child_socket >= 0) RunChild(child_socket, args);
  if (!RunServer) ExitProgram(0);
  // The server says at once whether it can script; a web request or a single command loads
  // the library only when it runs a script.
  lua::LoadLuaLibrary();
  RunServerMode(dictionary_loaded);
}

}  // namespace tarvo
