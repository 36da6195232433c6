#include "server/command_line.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "database/database.h"
#include "database/layout.h"
#include "platform/env.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/shared_memory.h"
#include "platform/socket.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/device_config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "runtime/uid.h"
#include "server/exit.h"
#include "server/globals.h"
#include "server/usage.h"
#include "server/utilities.h"
#include "server/wiring.h"

namespace tarvo {
namespace {

constexpr char kDefaultConsolePort[] = "1111";

// State of one walk.
struct Walk {
  const std::vector<std::string>& args;
  ExtendedPDU_Service& host;
  bool console_chosen = false;
  std::optional<std::uint64_t> uid_counter = std::nullopt;  // the "-c" value, once given
  int child_socket = -1;
};

bool IsPipeName(std::string_view name) {
  return !name.empty() && (name[0] == '\\' || name[0] == '/');
}

std::string OperatorConsole() { return CurrentSettings()->OperatorConsole; }

// A log sink to the operator console: its named pipe, or UDP to its host on `port`.
void ToOperatorConsole(LogSink& sink, std::string_view port) {
  const std::string console = OperatorConsole();
  if (IsPipeName(console))
    sink.OnPipe(console);
  else
    sink.OnUDP(console, port);
}

std::string_view PortOrDefault(std::string_view value) {
  return !value.empty() && value[0] >= '0' && value[0] <= '9' ? value : kDefaultConsolePort;
}

void ToFile(LogSink& sink, std::string_view file, bool time_stamp) {
  sink.OnFile(InBaseDir(file));
  if (time_stamp) sink.SetTimeStamp(true);
}

// An association child: the mapping's first four bytes are the socket we inherited.
void TakeChildSocket(Walk& walk, const std::string& name) {
  ToOperatorConsole(ConsoleSink, kDefaultConsolePort);
  const auto word = platform::ReadSharedMemoryWord(name);
  if (!word) {
    ConsoleSink.Printf("***Child: Unable to OpenFileMapping : %d (%s)\n", errno, name.c_str());
    std::fprintf(stderr, "***Child: Unable to OpenFileMapping : %d (%s)\n", errno, name.c_str());
    ExitProgram(1);
  }
  const int fd = static_cast<int>(*word);
  platform::Socket probe{platform::UniqueFd(fd)};
  const bool connected = fd >= 0 && !probe.PeerAddress().empty();
  (void)probe.Release();
  if (!connected) {
    ConsoleSink.Printf("***Child: descriptor %d of %s is not a connected socket\n", fd,
                       name.c_str());
    std::fprintf(stderr, "***Child: descriptor %d of %s is not a connected socket\n", fd,
                 name.c_str());
    ExitProgram(1);
  }
  walk.child_socket = fd;
}

// Ends the walk after a utility: the process ends with its code.
[[noreturn]] void EndUtility(int code, int run_mode) {
  RunServer = 0;
  if (run_mode >= 0) SetRunMode(run_mode);
  ExitProgram(code);
}

// "--" options: the client, and the two that run here.
[[noreturn]] void ClientOption(Walk& walk, std::string_view value) {
  if (value.starts_with("dolua:")) {
    if (!walk.console_chosen) ConsoleSink.OnStdout();
    LoadKFactorFile(InBaseDir(CurrentSettings()->kFactorFile));
    LoadACRNemaMap();
    // A file's name, as it stands or in lua/, runs that file; anything else is a chunk.
    wiring::LuaSource source{std::string(value.substr(6)), false};
    for (const std::string& file : {source.text, "lua/" + source.text}) {
      if (!source.text.empty() && platform::FileExists(file) && !platform::IsFolder(file)) {
        source = {file, true};
        break;
      }
    }
    std::lock_guard<std::mutex> hold(LuaLock());
    ExitProgram(wiring::RunLocalLua(walk.host, source, walk.args));
  }
  if (value.starts_with("addlocalfile:")) {
    const std::string_view rest = value.substr(13);
    const auto comma = rest.find(',');
    const std::string file(rest.substr(0, comma));
    const std::string command =
        comma == std::string_view::npos
            ? "addimagefile:" + file
            : "addimagefile:" + file + "," + std::string(rest.substr(comma + 1));
    std::fwrite(command.data(), 1, command.size(), stdout);
    std::fwrite(file.data(), 1, file.size(), stdout);
    if (!platform::FileExists(file) || platform::IsFolder(file)) {
      std::fprintf(stderr, "\n***Cannot read local file %s\n", file.c_str());
      ExitProgram(1);
    }
    ExitProgram(wiring::SendServerCommand(command, &file) & 0xFF);
  }
  ExitProgram(wiring::SendServerCommand(std::string(value), nullptr) & 0xFF);
}

// A MAG device whose folder is not there: it is made now (MAG0's working folders) or by the
// first store, and the images stored there before are out of reach until it is back. Said
// before anything makes it, so that a mistyped or unmounted folder is not found out by a
// retrieve.
void ReportMissingDeviceFolders() {
  const auto devices = CurrentDevices();
  for (std::size_t n = 0; n < devices->MAG.size(); ++n) {
    const std::string& folder = devices->MAG[n];
    if (!NamesDeviceFolder(folder) || platform::IsFolder(NativePath(folder))) continue;
    std::error_code error;
    const std::string whole =
        std::filesystem::absolute(NativePath(folder), error).lexically_normal().string();
    ConsoleSink.Printf(
        "*** MAG%zu folder %s (MAGDevice%zu in %s) does not exist: it is made now, empty, "
        "and images stored there before cannot be found until it is back\n",
        n, error ? folder.c_str() : whole.c_str(), n, ConfigFile().c_str());
  }
}

// The end of the walk: rights, layouts, map, the incoming folder.
void FinishWalk() {
  const auto settings = CurrentSettings();
  {
    auto file = platform::CurrentEnv().OpenForWriting(InBaseDir(settings->TroubleLog),
                                                      platform::WriteMode::kAppend);
    if (!file || !file->Close()) ConsoleSink.Printf("*** Not enough rights to write to logfiles\n");
  }
  ReportMissingDeviceFolders();
  const std::string mag0 = MAG0Folder();
  {
    const std::string folder = mag0 + "printer_files";
    // Without a MAG0 folder there is nothing to test: the start-up says that it is missing.
    bool ok = mag0.empty() || platform::MakeFolders(folder);
    if (ok && !mag0.empty()) {
      auto file = platform::CurrentEnv().OpenForWriting(folder + "/accesstest.log",
                                                        platform::WriteMode::kAppend);
      ok = file && file->Close();
    }
    if (!ok) ConsoleSink.Printf("*** Not enough rights to write in MAG0\n");
  }
  const std::string layout_file = InBaseDir(settings->kFactorFile);
  if (!LoadKFactorFile(layout_file)) {
    ConsoleSink.Printf("***Error loading kfactor file:%s\n", layout_file.c_str());
    std::fprintf(stderr, "***Error loading kfactor file:%s\n", layout_file.c_str());
    ExitProgram(1);
  }
  if (!LoadACRNemaMap()) {
    const std::string map_file = InBaseDir(settings->ACRNemaMap);
    ConsoleSink.Printf("***Error loading acr-nema map file:%s\n", map_file.c_str());
  }
  const std::string incoming = mag0 + "incoming";
  if (!mag0.empty() && IsDirectory(incoming)) {
    ConsoleSink.Printf("Monitoring for files in: %s/\n", incoming.c_str());
    wiring::StartFolderMonitor(incoming + "/");
  }
}

// Returns false when the option is not one of the set-up options.
bool SetUpOption(Walk& walk, char letter, std::string_view value) {
  switch (letter) {
    case '!':
      ToOperatorConsole(ConsoleSink, PortOrDefault(value));
      break;
    case '#':
      ToFile(ConsoleSink, value, true);
      ToFile(DebugSink, value, true);
      StartZipThread();
      break;
    case '^':
      ToFile(ConsoleSink, value, true);
      StartZipThread();
      break;
    case 'l':
      ToFile(ConsoleSink, value, false);
      break;
    case 'L':
      ToFile(DebugSink, value, false);
      ToFile(ConsoleSink, value, false);
      break;
    case 'u':
      if (IsPipeName(value)) {
        ConsoleSink.OnPipe(value);
        DebugSink.OnPipe(value);
      } else {
        ConsoleSink.OnUDP(OperatorConsole(), value);
        DebugSink.OnUDP(OperatorConsole(), value);
      }
      break;
    case 'v':
      DebugSink.OnStdout();
      ConsoleSink.OnStdout();
      break;
    case 'b':
      DebugSink.OnStdout();
      ConsoleSink.OnStdout();
      SetDebugLevel(4);
      NonThreadedMode = 1;
      break;
    case 'x':
      if (value.starts_with("!"))
        ProgressSink.OnTCP(OperatorConsole(), value.substr(1));
      else
        ProgressSink.OnUDP(OperatorConsole(), value);
      return true;
    case 'p':
      ChangeSettings([&](Settings& s) { s.TCPPort = std::string(value); });
      return true;
    case 'q':
      SetCommandTargetIP(value);
      return true;
    case 'h':
      ChangeSettings([&](Settings& s) { s.MyACRNema = std::string(value.substr(0, 16)); });
      return true;
    case 'c':
      walk.uid_counter =
          static_cast<std::uint64_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
      SetUIDCount(*walk.uid_counter);
      return true;
    case 'w':
      return true;
    default:
      return false;
  }
  walk.console_chosen = true;
  return true;
}

// Runs a utility option and ends the process; false when the letter is not a utility.
bool UtilityOption(Walk& walk, std::size_t index, char letter, std::string_view value) {
  const std::string_view option = walk.args[index];
  // A utility's error lines reach standard error and the trouble log whatever the log options.
  if (std::string_view("tosezrigmkdafnj").find(letter) != std::string_view::npos)
    SetUtilityErrorEcho(true);
  switch (letter) {
    case 't':
      EndUtility(ConsoleTest(), 0);
    case 'o':
      SetRunMode(0);
      EndUtility(DatabaseTest(), 0);
    case 's':
      SetRunMode(0);
      EndUtility(CreateDataSource(option), 0);
    case 'e':
      SetDebugLevel(4);
      EndUtility(CreateDatabaseAndLogin(walk.args, index), -1);
    case 'r':
      SetRunMode(2);
      EndUtility(RegenerateDatabase(value), 2);
    case 'i':
      SetRunMode(0);
      EndUtility(InitializeDatabase(value), 0);
    case 'z':
      SetRunMode(5);
      EndUtility(ZapPatient(value), 5);
    case 'g':
      SetRunMode(5);
      EndUtility(GrabImages(value), 5);
    case 'm':
      SetRunMode(0);
      EndUtility(DumpAcrNemaMap(), 0);
    case 'k':
      SetRunMode(0);
      EndUtility(DumpLayouts(), 0);
    case 'd':
      SetRunMode(0);
      // The list is the whole point of -d: without a log option it goes to standard output.
      if (!walk.console_chosen) ConsoleSink.OnStdout();
      EndUtility(DeviceSpaceList(), 0);
    case 'a':
      SetRunMode(5);
      EndUtility(ArchivalUtility(option), 5);
    case 'f':
      SetRunMode(5);
      EndUtility(FileUtility(option, walk.uid_counter), 5);
    case 'n':
    case 'j':
      SetRunMode(0);
      EndUtility(CompressionUtility(option, walk.args, index), 0);
    default:
      return false;
  }
}

char OptionLetter(std::string_view arg) {
  const char c = arg.size() >= 2 ? arg[1] : '\0';
  if (c == 'l' || c == 'L' || c == 'x') return c;
  if (c == 'X') return '\0';
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void SetRunMode(int mode) { tarvo::RunMode = mode; }

bool IsDirectory(const std::string& path) { return platform::IsFolder(path); }

int ProcessCommandLine(const std::vector<std::string>& args, ExtendedPDU_Service& host) {
  ReadMainConfig();
  const auto settings = CurrentSettings();
  ToFile(UserLogSink, settings->UserLog, true);
  ToFile(TroubleLogSink, settings->TroubleLog, true);

  Walk walk{args, host};
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
      TakeChildSocket(walk, arg);
      continue;
    }
    const char letter = OptionLetter(arg);
    const std::string_view value = std::string_view(arg).substr(arg.size() >= 2 ? 2 : arg.size());
    if (letter == '-') ClientOption(walk, value);
    if (SetUpOption(walk, letter, value)) continue;
    if (UtilityOption(walk, i, letter, value)) continue;
    SetRunMode(0);
    RunServer = 0;
    PrintUsage();
    std::fprintf(stderr, "***Unknown option: %s\n", arg.c_str());
    ExitProgram(1);
  }
  FinishWalk();
  return walk.child_socket;
}

}  // namespace tarvo
