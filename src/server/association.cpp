#include "server/association.h"

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>

#include "database/database.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/error.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/checked_pdu_service.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "query/client_storage.h"
#include "runtime/config.h"
#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "runtime/log_dump.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "server/accept_loop.h"
#include "server/address_quota.h"
#include "server/database_pool.h"
#include "server/dimse_names.h"
#include "server/echo_answer.h"
#include "server/globals.h"
#include "server/sop_list_cache.h"
#include "server/wiring.h"
#include "store/file_writer.h"
#include "store/save.h"
#include "store/storage_service.h"
#include "web/dispatcher.h"

namespace tarvo {
namespace {

// The longest log text a command carries to the console.
constexpr std::size_t kMaxLogText = 1023;
// Room in a command set for its own elements (the command group's UIDs, numbers and the
// private move options) beside a server command's text.
constexpr std::uint32_t kCommandElements = 4096;

constexpr QueryRetrieveService kQueryRetrieveServices[] = {
    {sop::kPatientRootFind, command::kCFindRQ, "C-Find (PatientRoot) located %d records\n",
     "C_Find_PatientRoot", ""},
    {sop::kPatientRootMovePrivate, command::kCMoveRQ, "C-Move (PatientRootVEK)\n",
     "C_Move_PatientRootVEK", "C-Move "},
    {sop::kPatientRootMove, command::kCMoveRQ, "C-Move (PatientRoot)\n", "C_Move_PatientRoot",
     "C-Move "},
    {sop::kPatientRootGet, command::kCGetRQ, "C-Get (PatientRoot)\n", "C_Get_PatientRoot",
     "C-Get "},
    {sop::kStudyRootFind, command::kCFindRQ, "C-Find (StudyRoot) located %d records\n",
     "C_Find_StudyRoot", ""},
    {sop::kStudyRootMovePrivate, command::kCMoveRQ, "C-Move (StudyRootVEK)\n",
     "C_Move_StudyRootVEK", "C-Move "},
    {sop::kStudyRootMove, command::kCMoveRQ, "C-Move (StudyRoot)\n", "C_Move_StudyRoot", "C-Move "},
    {sop::kStudyRootGet, command::kCGetRQ, "C-Get (StudyRoot)\n", "C_Get_StudyRoot", "C-Get "},
    {sop::kPatientStudyOnlyFind, command::kCFindRQ,
     "C-Find (PatientStudyOnly) located %d records\n", "C_Find_PatientStudyOnly", ""},
    {sop::kModalityWorklistFind, command::kCFindRQ,
     "C-Find (Modality Work List) located %d records\n", "C_Find_ModalityWorkList", ""},
    {sop::kPatientStudyOnlyMovePrivate, command::kCMoveRQ, "C-Move (PatientStudyOnlyVEK)\n",
     "C_Move_PatientStudyOnlyVEK", "C-Move "},
    {sop::kPatientStudyOnlyMove, command::kCMoveRQ, "C-Move (PatientStudyOnly)\n",
     "C_Move_PatientStudyOnly", "C-Move "},
    {sop::kPatientStudyOnlyGet, command::kCGetRQ, "C-Get (PatientStudyOnly)\n",
     "C_Get_PatientStudyOnly", "C-Get "},
};

// The [lua] event scripts, read once per association.
struct EventScripts {
  std::string association, command, endassociation, clienterror, printserver;
};

EventScripts ReadEventScripts() {
  const std::string file = ConfigFile();
  auto read = [&](std::string_view key) { return GetIniString("lua", key, "", file, 1024); };
  return {read("association"), read("command"), read("endassociation"), read("clienterror"),
          read("printserver")};
}

// The association object of a served association. Its acceptance asks for the database
// connection last, so that a sender is told "not now" (a transient rejection) when none can
// be had, rather than accepted and dropped.
class ServedAssociation final : public ExtendedPDU_Service {
 public:
  explicit ServedAssociation(std::function<bool()> ready) : ready_(std::move(ready)) {}
  bool ReadyToServe() override { return ready_(); }
  std::string CallingAERefusal(const char* title) override {
    std::string shown(title, strnlen(title, 16));
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return "Calling AE title not accepted: '" + shown + "' from " + Link.PeerAddressText() +
           " is not a RemoteAE entry of " + InBaseDir(CurrentSettings()->SOPClassList);
  }

 private:
  std::function<bool()> ready_;
};

// One association from negotiation to its end.
class AssociationService {
 public:
  AssociationService(int socket, std::uint32_t peer)
      : socket_(socket), peer_(peer), settings_(CurrentSettings()) {}
  ~AssociationService() {
    query_retrieve_.reset();  // stops a read-ahead that still uses the connection
    ReturnDatabase(std::move(db_));
  }

  int Run();

 private:
  bool Negotiate();
  bool TakeAssociationPlace();
  bool OpenDatabase();
  void RaiseThreadCounters();
  void LowerOpenThreadCount();
  bool RunScript(std::string_view event, const std::string& script, bool with_command);
  // One command read; false when the association ends here (the value to return in `result`).
  bool ServeCommand(int& result);
  void LogCommand();
  void DumpToDebug(const DICOMObject& object);
  void DumpCommandToDebug();
  void ServeStore();
  void ServeEcho();
  bool ServeQueryRetrieve(std::uint16_t field);
  int EndUnknown(std::uint16_t field);
  int End();
  void LogStarted();

  int socket_;
  std::uint32_t peer_;
  std::shared_ptr<const Settings> settings_;
  std::unique_ptr<ExtendedPDU_Service> pdu_;
  std::optional<AddressQuota::Place> place_;  // this association among its address's
  std::unique_ptr<Database> db_;
  DICOMCommandObject command_;
  std::unique_ptr<wiring::QueryRetrieveServices> query_retrieve_;
  EventScripts scripts_;
  printmgmt::PrintState print_state_;
  FileWriter file_writer_;  // writes stored files while their rows are entered
  int thread_number_ = 0;
  std::int64_t start_ = 0;
  bool first_command_ = true;
  bool quiet_ = false;
  bool refusal_logged_ = false;
  std::string server_command_;
};

int AssociationService::Run() {
  SetDebugLevel(settings_->DebugLevel);
  start_ = platform::WallTime();
  if (!Negotiate()) return 0;  // the database is opened during the negotiation
  RaiseThreadCounters();
  query_retrieve_ = wiring::MakeQueryRetrieveServices(*db_);
  scripts_ = ReadEventScripts();
  if (!RunScript("association", scripts_.association, false)) {
    LowerOpenThreadCount();
    return 1;
  }
  first_command_ = true;
  int result = 1;
  while (ServeCommand(result)) {
  }
  return result;
}

bool AssociationService::Negotiate() {
  pdu_ = std::make_unique<ServedAssociation>(
      [this] { return TakeAssociationPlace() && OpenDatabase(); });
  ApplySOPList(*pdu_, InBaseDir(settings_->SOPClassList));
  pdu_->AttachRTC(&GlobalDictionary, false);
  pdu_->SetTimeOut(CurrentSettings()->TCPIPTimeOut);
  ReportTransferSyntaxTests = GetDebugLevel() >= 4;
  if (pdu_->Multiplex(socket_)) {
    // A peer that may not instruct the server has no use for a command set larger than a
    // server command's text and the command's own elements: a larger one ends the
    // association before it is read into memory.
    if (!InstructingPeers(pdu_->Link.PeerAddressText()))
      pdu_->CommandLimit =
          static_cast<std::uint32_t>(web::kMaxCommandLength) + 1 + kCommandElements;
    return db_ != nullptr;
  }
  // A request refused for now (no database, or too many from its address) has had its line.
  if (!refusal_logged_) ConsoleSink.Printf("*** multiplex: connection terminated\n");
  return false;
}

bool AssociationService::TakeAssociationPlace() {
  const std::string address = pdu_->Link.PeerAddressText();
  const std::size_t limit =
      AssociationLimit(settings_->MaxAssociationsPerAddress, platform::OpenDescriptorLimit());
  place_ = PeerQuota().TakeAssociation(address, limit);
  if (place_) return true;
  // Refused transiently: the peer may try again once one of its associations has ended.
  ConsoleSink.Printf("***Association from %s refused: it holds %zu associations already\n",
                     address.c_str(), limit);
  refusal_logged_ = true;
  return false;
}

bool AssociationService::OpenDatabase() {
  const auto& s = *settings_;
  if ((db_ = TakeDatabase())) return true;
  DebugSink.Printf("***Error connecting: %s %s\nRetrying\n", s.SQLServer.c_str(),
                   s.Username.c_str());
  if ((db_ = TakeDatabase())) return true;
  ConsoleSink.Printf("***Error connecting datasource:%s user:%s\n", s.SQLServer.c_str(),
                     s.Username.c_str());
  refusal_logged_ = true;  // the negotiation answers with a transient rejection
  return false;
}

void AssociationService::RaiseThreadCounters() {
  std::lock_guard<std::mutex> hold(AssociationCounterLock());
  thread_number_ = Statistics().ThreadCount++;
  ++Statistics().OpenThreadCount;
  pdu_->ThreadNumber = thread_number_;
}

void AssociationService::LowerOpenThreadCount() { (void)LowerOpenAssociations(); }

bool AssociationService::RunScript(std::string_view event, const std::string& script,
                                   bool with_command) {
  ScriptData data;
  data.PDU = pdu_.get();
  data.CommandObject = with_command ? &command_ : nullptr;
  data.PeerAddress = peer_;
  wiring::RunLua(*pdu_, event, script, data);
  return !EndsRun(data);
}

void AssociationService::LogStarted() {
  ConsoleSink.Printf("\n");
  ConsoleSink.Printf("KRALM THREAD %d: STARTED AT: %s\n", thread_number_, TimeText(start_).c_str());
}

void AssociationService::DumpToDebug(const DICOMObject& object) { LogDump(DebugSink, object); }

void AssociationService::DumpCommandToDebug() {
  if (!DebugSink.IsOn()) return;
  // The arguments of a server command may hold passwords (put_param:, submit:): the dump shows
  // the command's name only.
  std::unique_ptr<VR> server_command = command_.TakeVR(servertag::kCommand);
  if (server_command) {
    const std::string_view text = server_command->text();
    const auto colon = text.find(':');
    std::string masked(text.substr(0, colon == std::string_view::npos ? text.size() : colon + 1));
    if (colon != std::string_view::npos && colon + 1 < text.size()) masked += "...";
    command_.Push(VR::Text(servertag::kCommand.group, servertag::kCommand.element, masked));
  }
  DumpToDebug(command_);
  if (server_command) {
    command_.DeleteVR(servertag::kCommand);
    command_.Push(std::move(server_command));
  }
}

bool AssociationService::ServeCommand(int& result) {
  command_.Reset();
  query_retrieve_->StopReadAhead();
  // A release that a service step read where it expected a data set ends the association too.
  if (pdu_->ReleasedByPeer() || !pdu_->Read(&command_)) {
    result = End();
    return false;
  }
  if (!RunScript("command", scripts_.command, true)) {
    LowerOpenThreadCount();
    result = 1;
    return false;
  }
  LogCommand();
  const std::uint16_t field = CommandField(command_);
  switch (field) {
    case command::kCStoreRQ:
      ServeStore();
      return true;
    case command::kCEchoRQ:
      if (Verification().Read(pdu_.get(), &command_)) {
        ServeEcho();
        return true;
      }
      break;
    case command::kCFindRQ:
    case command::kCMoveRQ:
    case command::kCGetRQ:
      if (ServeQueryRetrieve(field)) return true;
      break;
    case command::kCCancelRQ:
      if (!quiet_) ConsoleSink.Printf("Cancel request\n");
      return true;
    default:
      if (wiring::PrintSCP(*pdu_, command_, print_state_, thread_number_, scripts_.printserver))
        return true;
      break;
  }
  result = EndUnknown(field);
  return false;
}

void AssociationService::LogCommand() {
  const VR* text = command_.GetVR(servertag::kCommand);
  quiet_ = text != nullptr;
  server_command_.clear();
  if (quiet_) {
    server_command_ = command_.GetString(servertag::kCommand);
    if (!server_command_.empty() && server_command_.back() == ' ') server_command_.pop_back();
    first_command_ = false;
  } else {
    ++Statistics().IncomingAssociations;
    if (first_command_) {
      LogStarted();
      DumpAAssociateRQ(*pdu_, false);
      first_command_ = false;
    }
  }
  const std::uint16_t message_id = command_.GetUINT16(tag::MessageID);
  const std::uint16_t originator_id = command_.GetUINT16(tag::MoveOriginatorMessageID);
  const std::string originator = command_.GetString(tag::MoveOriginatorApplicationEntityTitle, 16);
  if (!quiet_) {
    DebugSink.Printf("Server Command   := %4.4x\n", CommandField(command_));
    DebugSink.Printf("Message ID       := %4.4x\n", message_id);
    if (originator_id) DebugSink.Printf("Move Originator Message ID := %4.4x\n", originator_id);
    if (!originator.empty())
      DebugSink.Printf("Move Originator AE         := %s\n", LogText(originator).c_str());
    if (command_.GetVR(tag::MoveDestination))
      ConsoleSink.Printf("\tC-Move Destination: \"%s\"\n",
                         LogText(command_.GetString(tag::MoveDestination, 255)).c_str());
  }
  if (GetDebugLevel() > 0) DumpCommandToDebug();
  // Any peer's text, before any gate: it fills one line and never makes one.
  if (command_.GetVR(servertag::kLogText))
    ConsoleSink.Write(LogText(command_.GetString(servertag::kLogText).substr(0, kMaxLogText)) +
                      "\n");
}

void AssociationService::ServeStore() {
  const std::string calling = CallingTitle(pdu_.get());
  const std::string address = pdu_->Link.PeerAddressText();
  if (IsOwnBridgeRetrieve(command_, calling, address)) {
    // Asked for by this server's own bridge look-up: kept as a file for it, not archived.
    MyBridgeStorage bridge;
    if (!bridge.Read(pdu_.get(), &command_)) DebugSink.Printf("Failed STORAGE\n");
    return;
  }
  MyUnknownStorage storage;
  storage.DB = db_.get();
  storage.nopreget = IsOwnRetrieveWithoutConverters(command_, calling, address) ? 1 : 0;
  storage.Writer = &file_writer_;
  std::unique_ptr<DICOMDataObject> data;
  if (!storage.Read(pdu_.get(), &command_, data)) {
    ThreadDebugRaise raise(4);
    DebugSink.Printf("Failed STORAGE\n");
    // An object still here was not handed to the store: what of it arrived is shown.
    if (data && GetDebugLevel() > 0) DumpToDebug(*data);
    return;
  }
  WriteUserLogLine("C-Store", *pdu_);
}

void AssociationService::ServeEcho() {
  CommandAnswer answer;
  if (!quiet_) {
    ConsoleSink.Printf("C-Echo\n");
    ++Statistics().EchoRequest;
  }
  bool admitted = true;
  if (!server_command_.empty())
    admitted = wiring::ExecuteServerCommand(server_command_, *pdu_, command_, peer_, thread_number_,
                                            answer);
  // A peer that may not instruct the server gets the answer of a plain echo, with a status
  // that says the command was refused.
  if (!admitted) server_command_.clear();
  std::optional<std::string> answer_value;
  if (admitted && command_.GetVR(servertag::kAnswerValue)) {
    const VR* vr = command_.GetVR(servertag::kAnswerValue);
    answer_value = std::string(vr->text());
  }
  // A refused command is not answered as a success: its sender says so to its user. So is a
  // command that failed, with the lines that say why.
  std::uint16_t echo_status = status::kSuccess;
  if (!admitted)
    echo_status = dimse::status::kRefusedNotAuthorized;
  else if (!answer.refusal.empty())
    echo_status = dimse::status::kProcessingFailure;
  Verification().CEchoRSP::Write(pdu_.get(), &command_, echo_status,
                                 EchoAnswer(server_command_, answer, answer_value),
                                 admitted ? answer.refusal : std::string());
}

bool AssociationService::ServeQueryRetrieve(std::uint16_t field) {
  const std::string sop_class = UidOf(command_, tag::AffectedSOPClassUID);
  const QueryRetrieveService* service = FindQueryRetrieveService(sop_class, field);
  if (!service) return false;
  int records = 0;
  if (!query_retrieve_->Serve(*pdu_, command_, field, records)) return false;
  if (!quiet_) {
    if (field == command::kCFindRQ)
      ConsoleSink.Printf(service->console, records);
    else
      ConsoleSink.Printf("%s", service->console);
  }
  if (Counter* counter = FindStatistic(service->counter)) ++*counter;
  if (*service->user_log) WriteUserLogLine(service->user_log, *pdu_);
  return true;
}

int AssociationService::EndUnknown(std::uint16_t field) {
  ConsoleSink.Printf("\n***Client Error: command %4.4x failed **\n", field);
  ConsoleSink.Printf("***Connection Terminated\n");
  ++Statistics().UnknownRequest;
  {
    ThreadDebugRaise raise(4);
    DumpCommandToDebug();
  }
  query_retrieve_->StopReadAhead();
  pdu_->Close();
  RunScript("clienterror", scripts_.clienterror, true);
  LowerOpenThreadCount();
  return 0;
}

int AssociationService::End() {
  // After the peer's release has been answered the peer closes next: the link is closed here,
  // without a release of our own (the association object would send one when it goes).
  if (pdu_->ReleasedByPeer() && pdu_->Link.Connected) pdu_->Link.CloseAfterSending();
  if (first_command_) {
    LogStarted();
    if (pdu_->AcceptedContextCount > 0) {
      ConsoleSink.Printf("*** connection terminated\n");
    } else {
      DumpAAssociateRQ(*pdu_, true);
      ConsoleSink.Printf(
          "*** Association rejected: you may need to add the listed presentation context as sop "
          "to tarvosop.lst\n");
    }
  }
  query_retrieve_->StopReadAhead();
  RunScript("endassociation", scripts_.endassociation, false);
  const int open_now = LowerOpenAssociations();
  const std::int64_t end = platform::WallTime();
  Statistics().TotalTime += static_cast<int>(end - start_);
  if (!quiet_) {
    ConsoleSink.Printf("KRALM THREAD %d: ENDED AT: %s\n", thread_number_, TimeText(end).c_str());
    ConsoleSink.Printf("KRALM THREAD %d: TOTAL RUNNING TIME: %d SECONDS\n", thread_number_,
                       static_cast<int>(end - start_));
    if (open_now == 0) wiring::CallImportConverters();
  }
  return 1;
}

}  // namespace

const QueryRetrieveService* FindQueryRetrieveService(std::string_view sop_class,
                                                     std::uint16_t field) {
  for (const auto& service : kQueryRetrieveServices)
    if (service.sop_class == sop_class && service.field == field) return &service;
  return nullptr;
}

bool IsSafeFileNameUID(std::string_view uid) {
  return !uid.empty() && uid.find_first_of("/\\") == std::string_view::npos &&
         uid.find("..") == std::string_view::npos;
}

int StorageApp::ServerChild(int socket, std::uint32_t peer_address) {
  AssociationService service(socket, peer_address);
  return service.Run();
}

}  // namespace tarvo
