// How the layers meet: the hooks that lower layers call upward, installed once at start, and
// the services of an association.
#include "server/wiring.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "archival/prefetch.h"
#include "archival/upward.h"
#include "archival/zip_cleanup.h"
#include "codec/decompress.h"
#include "codec/object_files.h"
#include "codec/recompress.h"
#include "codec/render.h"
#include "convert/converter.h"
#include "convert/delayed_jobs.h"
#include "convert/export_queue.h"
#include "convert/folder_monitor.h"
#include "convert/mirror_copy.h"
#include "convert/upcalls.h"
#include "database/environment.h"
#include "devices/copy_file.h"
#include "dicomlib/data/data_services.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/file.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/net_log.h"
#include "dicomlib/net/pdu.h"
#include "dicomlib/print/print_meta.h"
#include "lua/state.h"
#include "lua/upward.h"
#include "platform/files.h"
#include "printmgmt/print_scripts.h"
#include "query/association_services.h"
#include "query/db_query.h"
#include "query/file_location.h"
#include "query/read_ahead.h"
#include "query/retrieve_classes.h"
#include "query/upcalls.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "server/database_pool.h"
#include "server/dimse_names.h"
#include "server/globals.h"
#include "server/retrieve.h"
#include "store/modify.h"
#include "store/remove.h"
#include "store/save.h"
#include "store/storage_service.h"
#include "store/upward.h"
#include "uidmods/image_list.h"
#include "uidmods/object_uids.h"
#include "uidmods/uid_changes.h"
#include "uidmods/upward.h"
#include "web/cgi_main.h"
#include "web/client.h"
#include "web/dispatcher.h"

namespace tarvo::wiring {
namespace {

// Serves two interfaces with one object, so InstallWiring can hand the same address to SetNetLog
// and SetDataServices. The two Write overloads are told apart by their arguments: a lone text goes
// to the user log, a text with a sink to the console or the debug log.
class ToolkitLog : public NetLog, public DataServices {
 public:
  // The association layer's user-log lines.
  void Write(std::string_view text) override { UserLogSink.Write(text); }
  // Just kConsole reaches the console; any other sink value falls through to the debug log, and so
  // would a value added to DataLogSink later.
  void Write(DataLogSink sink, std::string_view text) override {
    (sink == DataLogSink::kConsole ? ConsoleSink : DebugSink).Write(text);
  }
  int DebugLevel() override { return GetDebugLevel(); }
  std::unique_ptr<DICOMDataObject> LoadImageByReference(std::string_view reference) override {
    return query::LoadImageByReference(reference);
  }
};

// A series mosaic's images: the query layer lists the series held here in instance-number
// order and loads each by its file name.
class StoredSeriesImages : public codec::SeriesImages {
 public:
  std::vector<std::string> List(const std::string& study, const std::string& series) override {
    return ListImageFiles("local", "", study, series, "");
  }
  std::unique_ptr<DICOMDataObject> Load(const std::string& reference) override {
    return query::LoadImageByReference(reference);
  }
};

// Objects a C-GET brought in are kept plain; one that cannot be decoded is kept as received.
void MakeRetrievedObjectPlain(DICOMDataObject* object) {
  if (!object) return;
  // The decoder is handed a unique_ptr, while the caller keeps its own object at a fixed address.
  // So the contents move into a temporary and afterwards back into the same object, and the
  // caller's pointer stays valid.
  auto owned = std::make_unique<DICOMDataObject>(std::move(*object));
  // The call needs it, but its value is not read: the contents are moved back whether or not they
  // changed.
  int changed = 0;
  (void)codec::DecompressImage(owned, changed);
  if (owned) *object = std::move(*owned);
}

// A text the caller gave, or null for one it left out (a view without data).
const char* GivenText(std::string_view view, std::string& keep) {
  // Tests the data pointer, not the length: a default string_view gives null, while a view of ""
  // gives a pointer to an empty text. The copy in keep supplies the terminating zero that a view
  // need not have, so the returned pointer is good only while keep lives unchanged.
  if (!view.data()) return nullptr;
  keep.assign(view);
  return keep.c_str();
}

// The modes s0 to s9: converters 1400 to 1409.
class CompressionConverterRuns : public codec::CompressionConverters {
 public:
  // The number goes through unchanged, so the codec layer has to supply the full converter number,
  // not the digit of the mode. The object is only lent: a converter can change it in place, but
  // the unique_ptr still owns the same object afterwards.
  int Execute(int number, std::unique_ptr<DICOMDataObject>& object,
              ExtendedPDU_Service* association) override {
    return convert::ExecuteConverter(nullptr, object.get(), number, nullptr, nullptr, nullptr,
                                     nullptr, association, nullptr);
  }
};

// Each hook translates between the store layer's types and those of the layer that does the work.
// The lambdas capture nothing, so the table can be moved and called long after this function has
// ended.
StoreUpward MakeStoreUpward() {
  StoreUpward upward;
  upward.ExecuteConverter = [](const ConverterCall& call) {
    // Four separate buffers, because the pointers from GivenText must all stay good until
    // ExecuteConverter returns. With one shared buffer, each text would overwrite the one before
    // it.
    std::string modality, station, sop, patient;
    return convert::ExecuteConverter(
        call.command, call.object, call.number, GivenText(call.modality, modality),
        GivenText(call.station, station), GivenText(call.sop, sop),
        GivenText(call.patient, patient), call.association, call.storage, call.script);
  };
  upward.ConfiguredImportConverters = &convert::ConfiguredImportConverters;
  upward.RunLua = [](ExtendedPDU_Service* association, std::string_view chunk,
                     DICOMDataObject* object) {
    // Without an association there is no host to run the chunk on. The store layer sees the same
    // empty text for that case, for a run without a result and for a run whose result is empty.
    if (!association) return std::string();
    ScriptData data;
    data.PDU = association;
    data.DataObject = object;
    return lua::RunLua(*association, chunk, data).value_or("");
  };
  upward.SetLuaGlobal = [](ExtendedPDU_Service* association, std::string_view name,
                           std::string_view value) {
    if (association) lua::SetLuaGlobal(*association, name, value);
  };
  // The walk borrows a kept connection for all its elements and gives it back.
  upward.NewUIDsInDICOMObject = [](DICOMDataObject& object, std::string_view exceptions) {
    // If no connection comes back, the walk gets a null pointer, and the check after it keeps the
    // null from being given back.
    std::unique_ptr<Database> db = TakeDatabase();
    const int result = NewUIDsInDICOMObject(object, exceptions, {}, {}, db.get());
    if (db) ReturnDatabase(std::move(db));
    return result;
  };
  upward.QueueForExport = [](const ExportEntry& entry) {
    convert::ExportEntryFields fields;
    fields.file = entry.path;
    fields.modality = entry.modality;
    fields.station = entry.station;
    fields.sop = entry.sop;
    fields.patient = entry.patient;
    fields.calling = entry.calling;
    fields.called = entry.called;
    convert::QueueForExport(entry.slot, fields);
  };
  upward.QueueMirrorCopy = [](const std::string& source, const std::string& destination,
                              int folder_length) {
    convert::QueueMirrorCopy(source, destination, folder_length);
  };
  upward.LoadImageByReference = [](std::string_view reference) {
    return query::LoadImageByReference(reference);
  };
  upward.QueryOnImage = [](const DICOMDataObject& keys,
                           std::vector<std::unique_ptr<DICOMDataObject>>& out) {
    // The caller's keys are const, so the query works on a copy. If the copy or the query fails,
    // the hook answers false and leaves out as it was.
    std::unique_ptr<DICOMDataObject> identifier = CloneDICOMObject(&keys);
    QueryResults found;
    if (!identifier || !QueryOnImage(*identifier, found)) return false;
    // Appends, so records already in out stay in front; ownership of each found record passes to
    // the caller.
    for (auto& record : found.records) out.push_back(std::move(record));
    return true;
  };
  return upward;
}

// The converters' newuids and olduids statements and their %e and %r macros.
convert::IdentifierCalls MakeIdentifierCalls() {
  // ChangeUID and ChangeUIDBack report a number, which becomes true for anything but 0. The two
  // walks over an object return their number as it is.
  convert::IdentifierCalls calls;
  calls.ChangeUID = [](std::string_view old_uid, std::string_view type, std::string& new_uid,
                       std::string_view stage) {
    return ChangeUID(old_uid, type, new_uid, stage) != 0;
  };
  calls.ChangeUIDBack = [](std::string_view new_uid, std::string& old_uid) {
    return ChangeUIDBack(new_uid, old_uid) != 0;
  };
  calls.NewUIDsInDICOMObject = [](DICOMDataObject& object, std::string_view exceptions,
                                  std::string_view stage) {
    return NewUIDsInDICOMObject(object, exceptions, {}, stage);
  };
  calls.OldUIDsInDICOMObject = [](DICOMDataObject& object, std::string_view exceptions,
                                  std::string_view stage) {
    return OldUIDsInDICOMObject(object, exceptions, stage);
  };
  return calls;
}

// The file hook gives the converter number as text, so 7 goes as "7". Both hooks drop the result
// of their run, so the archival layer does not learn from them whether a file was changed or what
// a script decided.
ArchivalUpward MakeArchivalUpward() {
  ArchivalUpward upward;
  // The Archive and MoveDevice converters run on a stored file and store the changed object in
  // place of the old one; a file they reject stays as it was.
  upward.run_file_converter = [](const std::string& path, int number, ExtendedPDU_Service* host) {
    (void)ModifyPATIDofImageFile(path, std::nullopt, true, std::to_string(number), host);
  };
  // The zip-and-cleanup thread's scripts run on the main script host under its lock, as the
  // command line's do.
  upward.run_global_script = [](std::string_view event, const std::string& script) {
    // Held to the end of the hook, so that no other run under this lock can change the shared
    // host's titles between setting them and running the script. std::mutex is not recursive: a
    // thread that already holds LuaLock must not call this hook.
    std::lock_guard<std::mutex> hold(LuaLock());
    ExtendedPDU_Service& host = GlobalHost();
    // The title setter is given a zero-terminated text, which a string_view does not promise,
    // hence the copy.
    const std::string called(event);
    host.SetCallingAETitle("global");
    host.SetCalledAETitle(called.c_str());
    host.ThreadNumber = 0;
    ScriptData data;
    data.PDU = &host;
    data.Calling = "global";
    data.Called = event;
    (void)lua::RunLua(host, script, data);
  };
  return upward;
}

QueryUpcalls MakeQueryUpcalls() {
  // Recompression and downsizing are the pixel layer's, which the query layer calls itself;
  // Lua is not built yet and keeps its default.
  QueryUpcalls upcalls;
  upcalls.queue_prefetch = [](const DICOMDataObject& identifier, int retrieve) {
    (void)tarvo::QueuePrefetch(&identifier, retrieve);
  };
  // A command that is not a DICOMCommandObject turns into null through the dynamic_cast, and a
  // null command stays null.
  upcalls.execute_converter = [](DICOMObject* command, DICOMDataObject* data, int number,
                                 std::string_view station, ExtendedPDU_Service* association) {
    // Here an empty station counts as not given and goes on as null. The store layer's hook draws
    // the line elsewhere: there only a view without data becomes null.
    const std::string given(station);
    return convert::ExecuteConverter(dynamic_cast<DICOMCommandObject*>(command), data, number,
                                     nullptr, given.empty() ? nullptr : given.c_str(), nullptr,
                                     nullptr, association, nullptr);
  };
  upcalls.converter_configured = &convert::ConverterConfigured;
  upcalls.fix_kodak_patient_id = &convert::FixKodakPatientID;
  // Unlike the store layer's hook, this one keeps a missing result apart from an empty text:
  // nullopt comes back without an association or when the run itself gives none.
  upcalls.run_lua = [](ExtendedPDU_Service* association, std::string_view chunk,
                       DICOMDataObject* object) -> std::optional<std::string> {
    if (!association) return std::nullopt;
    ScriptData data;
    data.PDU = association;
    data.DataObject = object;
    return lua::RunLua(*association, chunk, data);
  };
  // Queries take their connections from the pool that associations use, and give them back.
  upcalls.lend_kept_database = &TakeKeptDatabase;
  upcalls.give_back_database = &ReturnDatabase;
  return upcalls;
}

}  // namespace

// Main calls this before it looks for a web request, chooses the configuration file or reads the
// command line, so the hooks are in place for each of those modes. A hook that depends on settings
// must therefore read them when it is called, not here.
void InstallWiring() {
  // Static because the two setters receive a bare address: the object has to outlive this function
  // and serve until the program ends.
  static ToolkitLog log;
  SetNetLog(&log);
  SetDataServices(&log);
  DatabaseEnvironment environment = ServerDatabaseEnvironment();
  // Reads the flag at each call. A copy taken here would miss a change made later in the start-up,
  // when the settings and the command line are processed.
  environment.non_threaded = [] { return NonThreadedMode != 0; };
  SetDatabaseEnvironment(std::move(environment));
  SetStoreUpward(MakeStoreUpward());
  convert::SetIdentifierCalls(MakeIdentifierCalls());
  SetNEventReportHandler(
      [](AbstractPrintManagementMeta* manager, PDU_Service* pdu, DICOMCommandObject* command) {
        return HandleNEventReport(manager, pdu, command) != 0;
      });
  convert::QueueCalls queues;
  queues.DelayedJob = &convert::QueueDelayedJobStatement;
  queues.CopyFileContents = [](const std::string& source, const std::string& destination) {
    return CopyFileContents(NativePath(source), NativePath(destination));
  };
  convert::SetQueueCalls(std::move(queues));
  UIDModsUpward uidmods;
  uidmods.AttachFile = [](std::string_view file, std::string_view script, std::string& stored,
                          ExtendedPDU_Service* association) {
    return convert::AttachFile(std::string(file), std::string(script), stored, association);
  };
  SetUIDModsUpward(std::move(uidmods));
  InstallOutOfSpacePurge();
  SetQueryUpcalls(MakeQueryUpcalls());
  lua::InstallScripting();
  web::InstallScriptCalls();
  SetArchivalUpward(MakeArchivalUpward());
  SetGetObjectConverter(&MakeRetrievedObjectPlain);
  codec::SetCompressionConverters(std::make_shared<CompressionConverterRuns>());
  codec::ObjectFileAccess files;
  files.read = [](const std::string& path) { return LoadDICOMFile(path); };
  files.write = [](const std::string& path, DICOMDataObject& object) {
    // Each write gets its own PDU_Service, so two writes share no service object, only the global
    // dictionary attached to it.
    PDU_Service pdu;
    pdu.AttachRTC(&GlobalDictionary, false);
    return WriteDICOMFile(pdu, path, kFileModePart10, &object);
  };
  files.save = [](const std::string& path, DICOMDataObject& object) {
    // Works on a copy, so a change that the save makes to the name does not reach the caller.
    std::string name = path;
    return SaveDICOMFile(name, &object);
  };
  codec::SetObjectFileAccess(std::move(files));
  codec::SetSeriesImages(std::make_shared<StoredSeriesImages>());
}

// The event name is accepted but not used. The script's verdict comes back in data, which the
// caller has to examine, as RunStartupScripts does with EndsRun. No lock is taken here, so that
// caller holds LuaLock around both the titles and the run.
void RunLua(ExtendedPDU_Service& host, std::string_view, const std::string& script,
            ScriptData& data) {
  (void)lua::RunLua(host, script, data);
}

namespace {

// Titles of the main thread's host for a run of `caller`.
void SetHostTitles(ExtendedPDU_Service& host, const char* calling, const char* called) {
  // The titles stay on the host after the run, so a later run has to set its own;
  // RunStartupScripts sets "global" again after the start-up file.
  host.SetCallingAETitle(calling);
  host.SetCalledAETitle(called);
  host.ThreadNumber = 0;
}

}  // namespace

// RunStartupScripts calls this with LuaLock held. Titles, version and arguments are set before the
// run so that the file can use them. The caller compares the returned code with kScriptDestroy and
// kScriptReject, and either one ends the program with exit code 1.
int RunStartupLuaFile(ExtendedPDU_Service& host, const std::string& file,
                      const std::vector<std::string>& args) {
  SetHostTitles(host, "standalone", "standalone");
  lua::SetLuaGlobal(host, "version", lua::VersionText());
  lua::SetLuaArgs(host, args);
  ScriptData data;
  data.PDU = &host;
  (void)lua::RunLua(host, lua::DoFileChunk(file), data);
  return data.ResultCode;
}

// A file source is turned into a chunk that runs the file; any other source is the chunk itself.
// The return value is 0 whatever the script does, and no lock is taken here.
int RunLocalLua(ExtendedPDU_Service& host, const LuaSource& source,
                const std::vector<std::string>& args) {
  SetHostTitles(host, "global", "dolua");
  lua::SetLuaGlobal(host, "version", lua::VersionText());
  lua::SetLuaArgs(host, args);
  ScriptData data;
  data.PDU = &host;
  (void)lua::RunLua(host, source.is_file ? lua::DoFileChunk(source.text) : source.text, data);
  return 0;
}

// Runs before Main has set the base directory and the configuration file, so its input is the
// request and the web server's environment. getenv gives null for a variable that is not set, and
// that null is passed on as it is.
int WebCGIMain(const std::string& extension, const std::string& program, const std::string& query) {
  web::CgiEnvironment env;
  env.extension = extension;
  env.program = program;
  env.query = query;
  env.content_length = std::getenv("CONTENT_LENGTH");
  env.server_name = std::getenv("SERVER_NAME");
  env.server_port = std::getenv("SERVER_PORT");
  env.https = std::getenv("HTTPS");
  env.ask_server = web::AskRunningServer;
  // Only the page reaches standard output; log lines go to the web server's error log.
  ConsoleSink.OnStream(stderr);
  return web::RunCgiRequest(env);
}

// Without a local_file the command goes alone. Otherwise upload owns the file's bytes until the
// exchange is over, since the request gets just a pointer to them.
int SendServerCommand(const std::string& command, const std::string* local_file) {
  std::optional<std::string> upload;
  if (local_file) {
    // A file that cannot be read goes as an empty upload.
    auto bytes = platform::ReadFile(NativePath(*local_file));
    // The length is given explicitly, so zero bytes inside the file are kept and do not end the
    // upload early.
    upload = bytes ? std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size())
                   : std::string();
  }
  const web::CommandReply reply = web::SendServerCommand(
      "Server command sent using TARVO -- option", command, upload ? &*upload : nullptr);
  // Written by length, so an answer with zero bytes in it comes out whole, and flushed before
  // anything goes to standard error.
  if (reply.answer) {
    std::fwrite(reply.answer->data(), 1, reply.answer->size(), stdout);
    std::fflush(stdout);
  }
  if (reply.result == 1 && !reply.failure.empty())
    std::fprintf(stderr, "***Server command not done: %s\n", reply.failure.c_str());
  // A refusal makes the exit code 1 even when the exchange itself ended with another result, so a
  // calling shell script can tell that the command was not carried out.
  if (!reply.refusal.empty()) {
    // The server's own lines: why it did not do what the command asked.
    std::fprintf(stderr, "***Server command failed; the server said:\n%s", reply.refusal.c_str());
    return 1;
  }
  return reply.result;
}

bool ExecuteServerCommand(std::string& command, ExtendedPDU_Service& association,
                          DICOMCommandObject& request, std::uint32_t peer_address,
                          int thread_number, CommandAnswer& answer) {
  return web::ExecuteServerCommand(command, association, request, peer_address, thread_number,
                                   answer);
}

void CallImportConverters() {
  // No object: the import converters' moment for "no association is open any more", which
  // closes their forward associations (slots 0 to 19).
  const int count = std::min(GetMainIniInt("ImportConverters", "99"), 20);
  // With the default of 99 the cap gives 20, so slots 0 to 19 are all called. A setting of 3 calls
  // 0, 1 and 2; a setting of 0 or less calls none.
  for (int i = 0; i < count; ++i)
    (void)convert::ExecuteConverter(nullptr, nullptr, i, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr);
}

// Reduces the setting to 0 or 1, so 5 becomes 1. It is a copy: it has to run after
// ReadServerSettings, as in Main, and a setting changed later counts only after another call.
void ApplyServerSettings() { PadAEWithZeros = CurrentSettings()->PadAEWithZeros != 0 ? 1 : 0; }

namespace {

// A retrieve class of the query layer as the server's retrieve step sees it, with the
// association's read-ahead.
class RetrieveClass : public RetrieveObject {
 public:
  // Keeps references and owns nothing. Serve builds the object on its stack for one request, so
  // the class, the association and the read-ahead state all outlive it.
  RetrieveClass(ServerRetrieve& logic, ExtendedPDU_Service& association, ReadAheadState& state)
      : logic_(logic), association_(association), state_(state) {}

  std::string GetUID() const override { return std::string(logic_.SOPClassUID()); }
  bool RetrieveConverterHook(ExtendedPDU_Service& association, DICOMCommandObject& request,
                             DICOMDataObject& identifier) override {
    return logic_.RetrieveConverterHook(&association, request, identifier) != 0;
  }
  bool SearchOn(DICOMDataObject& identifier, ImageList& images) override {
    return logic_.SearchOn(identifier, images) != 0;
  }
  std::unique_ptr<DICOMDataObject> RetrieveOn(std::size_t index, ImageList& images,
                                              DICOMCommandObject& request) override {
    std::unique_ptr<DICOMDataObject> object;
    // An object is handed over only when the query layer reports success. On failure the result is
    // null, and anything already loaded is freed with the local pointer.
    if (!logic_.RetrieveOn(index, object, request, images, state_)) return nullptr;
    return object;
  }
  bool QualifyOn(std::string& destination, RetrieveDestination& out) override {
    (void)association_;
    return logic_.QualifyOn(destination, out.calling, out.host, out.port, out.compression) != 0;
  }

 private:
  ServerRetrieve& logic_;
  ExtendedPDU_Service& association_;
  ReadAheadState& state_;
};

// The query layer's services of one association behind the server's interface. The database
// connection is the association's; the query layer opens what it needs itself.
class ServerQueryRetrieve : public QueryRetrieveServices {
 public:
  void StopReadAhead() override { services_.StopReadAhead(); }

  // A C-FIND goes straight to the query layer. Any other field is handled as a retrieve, with
  // C-GET told apart from the rest, so the caller should pass find, get and move requests only.
  bool Serve(ExtendedPDU_Service& association, DICOMCommandObject& request, std::uint16_t field,
             int& records) override {
    // Set before the branches because the retrieve path does not fill it: a retrieve reports 0
    // records.
    records = 0;
    if (field == command::kCFindRQ) {
      const char* name = nullptr;
      return services_.ServeFind(association, request, records, name);
    }
    DICOMDataObject identifier;
    const bool get = field == command::kCGetRQ;
    if (!dimse::Complete(&request, &association, &identifier, field, true)) {
      DebugSink.Printf(get ? "Get: wrong command\n" : "Retrieve: wrong command\n");
      return false;
    }
    // services_ lasts longer than one request, so its read-ahead flags are reset before this
    // request uses the state.
    services_.ResetReadAheadFlags();
    ServerRetrieve* logic = services_.RetrieveClass(UidOf(request, tag::AffectedSOPClassUID), get);
    if (!logic) return false;
    RetrieveClass object(*logic, association, services_.ReadAhead());
    return ServeRetrieve(object, association, request, identifier, get) != 0;
  }

 private:
  AssociationQueryServices services_;
};

}  // namespace

// The database argument is not used. The threading flag is handed to the query layer on each call,
// before the services that depend on it are made.
std::unique_ptr<QueryRetrieveServices> MakeQueryRetrieveServices(Database&) {
  SetNonThreadedMode(NonThreadedMode != 0);
  return std::make_unique<ServerQueryRetrieve>();
}

// The script travels as the last argument, with kCallerText in place of a converter number. False
// means that the script ended in destroy or reject; any other status gives true.
bool RunObjectScript(const std::string& script, DICOMDataObject& object,
                     DICOMCommandObject& request, ExtendedPDU_Service& association) {
  const int status =
      convert::ExecuteConverter(&request, &object, convert::kCallerText, nullptr, nullptr, nullptr,
                                nullptr, &association, nullptr, script);
  return status != convert::kDestroy && status != convert::kReject;
}

bool PrintSCP(ExtendedPDU_Service& association, DICOMCommandObject& request,
              printmgmt::PrintState& state, int thread_number, const std::string& script) {
  return printmgmt::PrintSCP(association, request, state, thread_number, script);
}

// Starts as many as it is told. The limit of 20 and the test for the non-threaded mode are made by
// StartBackgroundWork.
void StartExportQueues(int count) {
  convert::StartExportQueues(count);
  ConsoleSink.Printf("Started %d export queue thread(s)\n", count);
}

void StartMirrorCopyQueue() {
  convert::QueueMirrorCopy("", "", 0);
  ConsoleSink.Printf("Started mirror copy queue thread\n");
}

// The tarvo:: prefix is needed: without it the name would find this very function first, and the
// call would recurse without end.
void StartPrefetcher(int mode) { tarvo::StartPrefetcher(mode); }

// "in" becomes "in/", while "in/" and "in\" stay as they are. The folder must not be empty, since
// it would turn into "/", the root; StartBackgroundWork checks that before it calls.
void StartFolderMonitor(const std::string& folder) {
  // The walk appends names to the folder; a setting written without its separator gets one.
  const std::string watched =
      folder.ends_with('/') || folder.ends_with('\\') ? folder : folder + "/";
  // A monitor that cannot start is reported, and the server goes on without it.
  if (!convert::StartMonitorThread(watched))
    ConsoleSink.Printf("***Cannot start the monitor of %s\n", folder.c_str());
}

}  // namespace tarvo::wiring
