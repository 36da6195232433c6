// Every "not yet" of the program. As a layer lands, its functions here call it and its lines
// go.
#include "server/wiring.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "codec/object_files.h"
#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/net/net_log.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "server/dimse_names.h"

namespace tarvo::wiring {
namespace {

class ToolkitLog : public NetLog, public DataServices {
 public:
  // The association layer's user-log lines.
  void Write(std::string_view text) override { UserLogSink.Write(text); }
  void Write(DataLogSink sink, std::string_view text) override {
    (sink == DataLogSink::kConsole ? ConsoleSink : DebugSink).Write(text);
  }
  int DebugLevel() override { return GetDebugLevel(); }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view) override {
    SayNotYet("the query and retrieve layer; stored images cannot be looked up by reference");
    return nullptr;
  }
};

}  // namespace

void SayNotYet(std::string_view what) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(std::string(what)).second) return;
  }
  const std::string line = "*** not yet: " + std::string(what) + "\n";
  if (ConsoleSink.IsOn()) {
    ConsoleSink.Write(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    TroubleLogSink.Write(line);
  }
}

void InstallWiring() {
  static ToolkitLog log;
  SetNetLog(&log);
  SetDataServices(&log);
  codec::ObjectFileAccess files;
  files.read = [](const std::string& path) { return LoadDICOMFile(path); };
  files.write = [](const std::string& path, DICOMDataObject& object) {
    PDU_Service pdu;
    pdu.AttachRTC(&GlobalDictionary, false);
    return WriteDICOMFile(pdu, path, kFileModePart10, &object);
  };
  files.save = [](const std::string& path, DICOMDataObject& object) {
    std::string name = path;
    return SaveDICOMFile(name, &object);
  };
  codec::SetObjectFileAccess(std::move(files));
}

void RunLua(ExtendedPDU_Service&, std::string_view event, const std::string& script, ScriptData&) {
  if (script.empty()) return;
  SayNotYet("Lua scripting; the [lua] " + std::string(event) + " script does not run");
}

int RunStartupLuaFile(ExtendedPDU_Service&, const std::string& file,
                      const std::vector<std::string>&) {
  SayNotYet("Lua scripting; " + file + " does not run");
  return 0;
}

int RunLocalLua(ExtendedPDU_Service&, const std::string&, const std::vector<std::string>&) {
  SayNotYet("Lua scripting (--dolua:)");
  return 1;
}

int WebCGIMain(const std::string&, const std::string&, const std::string&) {
  SayNotYet("the web program");
  return 1;
}

int SendServerCommand(const std::string&, const std::string*) {
  SayNotYet("the server-command client (-- options)");
  return 1;
}

void ExecuteServerCommand(std::string& command, ExtendedPDU_Service&, DICOMCommandObject&,
                          std::uint32_t, int, CommandAnswer&) {
  SayNotYet("server commands; \"" + command.substr(0, command.find(':') + 1) + "\" ignored");
}

void CallImportConverters() {}

std::uint16_t StoreObject(ExtendedPDU_Service&, DICOMCommandObject&,
                          std::unique_ptr<DICOMDataObject>, Database&, bool) {
  SayNotYet("the object store; C-STORE requests are refused");
  return static_cast<std::uint16_t>(CurrentSettings()->StorageFailedErrorCode);
}

namespace {

// Until the query and retrieve layer: every request is refused with a status, its
// identifier read first so that the association stays in step.
class QueryRetrieveNotYet : public QueryRetrieveServices {
 public:
  void StopReadAhead() override {}
  bool Serve(ExtendedPDU_Service& association, DICOMCommandObject& request, std::uint16_t field,
             int& records) override {
    DICOMDataObject identifier;
    if (!dimse::Complete(&request, &association, &identifier, field, true)) return false;
    SayNotYet("query and retrieve; C-FIND, C-MOVE and C-GET requests are refused");
    records = 0;
    constexpr std::uint16_t kRefused = 0xC000;
    switch (field) {
      case command::kCFindRQ:
        return ResponseOf<CFindRSP>(request).Write(&association, &request, kRefused, nullptr, "");
      case command::kCMoveRQ:
        return ResponseOf<CMoveRSP>(request).WriteCMoveRSP(&association, &request, kRefused, 0, 0,
                                                           0, 0);
      default:
        return ResponseOf<CGetRSP>(request).WriteCGetRSP(&association, &request, kRefused, 0, 0, 0,
                                                         0);
    }
  }
};

}  // namespace

std::unique_ptr<QueryRetrieveServices> MakeQueryRetrieveServices(Database&) {
  return std::make_unique<QueryRetrieveNotYet>();
}

bool RunObjectScript(const std::string&, DICOMDataObject&, DICOMCommandObject&,
                     ExtendedPDU_Service&) {
  SayNotYet("converters; objects of a retrieve that asks for a script are not sent");
  return false;
}

bool PrintSCP(ExtendedPDU_Service&, DICOMCommandObject&, int, const std::string&) { return false; }

void StartExportQueues(int count) {
  SayNotYet("export converters; " + std::to_string(count) + " export queue(s) not started");
}

void StartMirrorCopyQueue() { SayNotYet("mirror devices; no mirror copies are made"); }

void StartPrefetcher(int) { SayNotYet("the prefetcher"); }

void StartFolderMonitor(const std::string& folder) {
  SayNotYet("folder import; " + folder + " is not watched");
}

void ZipAndCleanupThread(const std::atomic<bool>&) {
  SayNotYet("the daily log archive and clean-up");
}

int FreeSpaceMB(const std::string& folder) {
  const auto free = platform::FreeSpace(NativePath(folder));
  return free ? static_cast<int>(*free / (1024 * 1024)) : 0;
}

int UtilityNotYet(std::string_view what) {
  SayNotYet(what);
  return 1;
}

}  // namespace tarvo::wiring
