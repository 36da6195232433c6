// The DICOM clients of scripts: dicomquery, dicomquery2, dicomget, dicommove, dicomstore,
// dicomecho, dicomprint and tickcount. Each call opens an association of its own with the
// own AE title as calling title and releases it before it returns.
#include "codec/decompress.h"
#include "codec/recompress.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/internal.h"
#include "lua/upward.h"
#include "platform/clock.h"
#include "printmgmt/print_client.h"
#include "query/dimse_client.h"
#include "query/query_results.h"
#include "query/virtual_query.h"
#include "runtime/acrnema.h"
#include "runtime/log.h"
#include "runtime/log_dump.h"
#include "runtime/settings.h"
#include "runtime/status_string.h"

namespace tarvo::lua {
namespace {

namespace dc = dimse_client;

enum class Model { kPatientRoot, kStudyRoot, kPatientStudyOnly, kWorkList };

Model ModelOf(std::string_view level, bool worklist_allowed) {
  if (level.starts_with("PATIENTP") || level.starts_with("STUDYP")) return Model::kPatientStudyOnly;
  if (level.starts_with("PATIENT")) return Model::kPatientRoot;
  if (level.starts_with("WORKLIST") && worklist_allowed) return Model::kWorkList;
  return Model::kStudyRoot;
}

std::string_view FindClass(Model model) {
  switch (model) {
    case Model::kPatientRoot:
      return sop::kPatientRootFind;
    case Model::kPatientStudyOnly:
      return sop::kPatientStudyOnlyFind;
    case Model::kWorkList:
      return sop::kModalityWorklistFind;
    default:
      return sop::kStudyRootFind;
  }
}

std::string_view GetClass(Model model) {
  if (model == Model::kPatientRoot) return sop::kPatientRootGet;
  if (model == Model::kPatientStudyOnly) return sop::kPatientStudyOnlyGet;
  return sop::kStudyRootGet;
}

// The Query/Retrieve Level written into the identifier.
void PutLevel(DICOMDataObject& identifier, std::string_view level, Model model) {
  if (model == Model::kWorkList) return;
  std::string value(level);
  if (level == "PATIENTP") value = "PATIENT";
  if (level == "STUDYP") value = "STUDY";
  identifier.DeleteVR(tag::QueryRetrieveLevel);
  identifier.Push(VR::Text(tag::QueryRetrieveLevel.group, tag::QueryRetrieveLevel.element, value,
                           vrtype::CS, ' '));
}

// A SOP class UID as proposed: at most 64 characters, a last character that is neither a digit
// nor '.' dropped; empty when it cannot be proposed.
std::string ProposableClass(const DICOMObject& object) {
  const VR* vr = object.GetVR(tag::SOPClassUID);
  if (!vr || vr->empty() || vr->Length > 64) return {};
  std::string uid(vr->text());
  if (!uid.empty() && !(std::isdigit(static_cast<unsigned char>(uid.back())) || uid.back() == '.'))
    uid.pop_back();
  return uid;
}

// A C-FIND on an open association; appends every response's identifier.
void RunFind(PDU_Service& pdu, std::string_view sop_class, DICOMDataObject& identifier,
             SequenceItems& out) {
  DICOMCommandObject command;
  dc::MakeRequest(command, sop_class, dc::kCFindRQ, 1, true);
  if (!dc::Send(pdu, command, sop_class, &identifier)) return;
  while (true) {
    DICOMCommandObject response;
    if (!pdu.Read(&response)) return;
    if (!dc::AnnouncesData(response)) return;
    auto data = std::make_unique<DICOMDataObject>();
    if (!pdu.Read(data.get())) return;
    out.Add(data.release());
  }
}

bool OpenClient(ExtendedPDU_Service& pdu, std::string_view ae, const ACRNemaAddress& address,
                const std::vector<std::string>& syntaxes, int timeout) {
  const auto settings = CurrentSettings();
  pdu.ClearAbstractSyntaxes();
  pdu.SetCallingAETitle(settings->MyACRNema.substr(0, 16).c_str());
  pdu.SetCalledAETitle(std::string(ae.substr(0, 16)).c_str());
  pdu.SetApplicationContext(UID(dc::kApplicationContext));
  for (const std::string& syntax : syntaxes) pdu.AddAbstractSyntax(UID(syntax));
  if (timeout > 0) pdu.SetTimeOut(timeout);
  return pdu.Connect(address.address.c_str(), address.port.c_str());
}

// A query object argument: a DicomObject; `single` receives its object when it holds one.
bool QueryArgument(lua_State* L, int index, DICOMObject*& single) {
  single = nullptr;
  if (!isuserdata(L, index)) return false;
  Box* box = ToBox(L, index);
  if (box && box->ddo && !box->addo) single = box->ddo;
  return true;
}

// Pushes a new owned, empty array and answers it.
SequenceItems* PushResultArray(lua_State* L) {
  auto results = std::make_unique<SequenceItems>();
  SequenceItems* out = results.get();
  PushOwnedArray(L, std::move(results));
  return out;
}

int DicomQuery(lua_State* L) {
  const std::string ae = text_or_empty(L, 1);
  const std::string level = text_or_empty(L, 2);
  DICOMObject* query = nullptr;
  if (!QueryArgument(L, 3, query)) return 0;
  SequenceItems* out = PushResultArray(L);
  if (!query) return 1;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query);
  const Model model = ModelOf(level, true);
  const auto address = LookupACRNema(ae);
  if (!address || !copy) return 0;
  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const std::string sop_class(FindClass(model));
  if (!OpenClient(pdu, ae, *address, {sop_class}, CurrentSettings()->TCPIPTimeOut)) return 0;
  PutLevel(*copy, level, model);
  copy->DeleteVR(tag::TransferSyntaxUID);
  RunFind(pdu, sop_class, *copy, *out);
  pdu.Close();
  return 1;
}

int DicomQuery2(lua_State* L) {
  std::string_view ae;
  const bool has_ae = text(L, 1, ae);
  const std::string ae_text(ae);
  const std::string level = text_or_empty(L, 2);
  DICOMObject* query = nullptr;
  if (!QueryArgument(L, 3, query)) return 0;
  SequenceItems* out = PushResultArray(L);
  if (!query) return 1;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query);
  QueryResults found;
  if (copy) (void)VirtualQuery(*copy, level, 0, found, has_ae ? ae_text.c_str() : nullptr);
  for (auto& record : found.records) out->Add(record.release());
  return 1;
}

// Receives the C-STORE sub-operations of a C-GET until its final response.
void ReceiveGet(ExtendedPDU_Service& pdu, SequenceItems& out) {
  while (true) {
    DICOMCommandObject command;
    if (!pdu.Read(&command)) return;
    const auto field = dc::Get16(command, tag::CommandField);
    if (field && *field == dimse::command::kCStoreRQ) {
      auto object = std::make_unique<DICOMDataObject>();
      if (!pdu.Read(object.get())) return;
      int changed = 0;
      (void)codec::DecompressImage(object, changed);
      RunTimeClassStorage storage;
      storage.SetUID(UID(ProposableClass(*object)));
      storage.CStoreRSP::Write(&pdu, &command, 0, 0);
      if (object) out.Add(object.release());
      continue;
    }
    if (dc::AnnouncesData(command)) {
      DICOMDataObject discarded;
      if (!pdu.Read(&discarded)) return;
    }
    if (!field || *field != dimse::command::kCGetRSP) return;
    const auto status = dc::Get16(command, tag::Status);
    if (status && (*status == dc::kPending || *status == 0xFF01)) continue;
    return;
  }
}

int DicomGet(lua_State* L) {
  const std::string ae = text_or_empty(L, 1);
  const std::string level = text_or_empty(L, 2);
  DICOMObject* query = nullptr;
  if (!QueryArgument(L, 3, query) || !query) return 0;
  const Model model = ModelOf(level, false);
  const auto address = LookupACRNema(ae);
  if (!address) return 0;
  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const int timeout = CurrentSettings()->TCPIPTimeOut;
  if (!OpenClient(pdu, ae, *address, {std::string(FindClass(model))}, timeout)) return 0;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query);
  if (!copy) return 0;
  PutLevel(*copy, level, model);
  copy->DeleteVR(tag::SOPClassUID);
  copy->Push(VR::Text(tag::SOPClassUID.group, tag::SOPClassUID.element, "", vrtype::UI, '\0'));
  copy->DeleteVR(tag::TransferSyntaxUID);
  std::unique_ptr<DICOMDataObject> get_identifier = CloneDICOMObject(copy.get());
  SequenceItems matches;
  RunFind(pdu, FindClass(model), *copy, matches);
  pdu.Close();
  std::vector<std::string> syntaxes{std::string(GetClass(model))};
  for (std::uint32_t i = 0; i < matches.Count; ++i) {
    const std::string uid = ProposableClass(*matches.Get(i));
    if (!uid.empty() && std::find(syntaxes.begin(), syntaxes.end(), uid) == syntaxes.end())
      syntaxes.push_back(uid);
  }
  DeleteArrayItems(matches);
  if (!OpenClient(pdu, ae, *address, syntaxes, timeout)) return 0;
  SequenceItems* out = PushResultArray(L);
  DICOMCommandObject command;
  dc::MakeRequest(command, GetClass(model), dimse::command::kCGetRQ, 1, true);
  if (dc::Send(pdu, command, GetClass(model), get_identifier.get())) ReceiveGet(pdu, *out);
  pdu.Close();
  return 1;
}

// The progress target of dicommove and dicomprint, read from the fifth argument.
struct Progress {
  std::string text = "none";
  int process = 0;
};

Progress ReadProgress(lua_State* L, int index) {
  Progress p;
  const int t = type(L, index);
  if (t == LUA_TNUMBER || t == LUA_TSTRING) {
    p.text = text_or_empty(L, index);
  } else if (t == LUA_TFUNCTION) {
    p.text = "function";
  }
  p.process = std::atoi(p.text.c_str());
  return p;
}

// Loads a text and calls it without arguments in the caller's state; a text that does not load
// or fails is passed over.
void RunChunkQuietly(lua_State* L, std::string_view chunk) {
  StackGuard guard(L);
  const std::string text(chunk);
  if (loadbuffer(L, text.data(), text.size(), text.c_str()) != 0) return;
  (void)pcall(L, 0, 0, 0);
}

void RunProgressChunk(lua_State* L, const Progress& p) {
  if (p.process != 0 || p.text == "function" || p.text == "none") return;
  RunChunkQuietly(L, p.text);
}

std::string MoveFailure(std::string_view text, const Progress& p) {
  ConsoleSink.Write(std::string(text) + "\n");
  SetStatusString(text);
  if (p.process) ProgressSink.Printf("Process=%d, Active=0\n", p.process);
  return std::string(text);
}

}  // namespace

std::string DicomMove(std::string_view source, std::string_view destination, bool patient_root,
                      std::uint16_t message_id, DICOMDataObject& identifier,
                      DICOMCommandObject* extra, lua_State* L) {
  const auto settings = CurrentSettings();
  const std::string own = settings->MyACRNema;
  const std::string from = source == "(local)" ? own : std::string(source);
  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  const Progress progress = L ? ReadProgress(L, 5) : Progress{};
  if (progress.process)
    ProgressSink.Printf("Process=%d, Type='dicommove', Active=1\n", progress.process);
  ACRNemaAddress address;
  if (from == own) {
    address.address = "127.0.0.1";
    address.port = settings->TCPPort;
  } else {
    const auto found = LookupACRNema(from);
    if (!found) return MoveFailure("***dicommove: AE not found: " + from, progress);
    address = *found;
  }
  if (!OpenClient(pdu, from, address,
                  {std::string(dc::kPatientRootMove), std::string(dc::kStudyRootMove)}, 0)) {
    if (from == own) return MoveFailure("***dicommove: local server not working", progress);
    return MoveFailure("***dicommove: could not connect to AE: " + from, progress);
  }
  const std::string_view sop_class = patient_root ? dc::kPatientRootMove : dc::kStudyRootMove;
  DICOMCommandObject command;
  dc::MakeRequest(command, sop_class, dc::kCMoveRQ, message_id, true);
  dc::PutAETitle(command, tag::MoveDestination, destination);
  if (extra) {
    while (std::unique_ptr<VR> vr = extra->Pop()) {
      if (vr->Element == 0) continue;
      command.DeleteVR(vr->Group, vr->Element);
      command.Push(std::move(vr));
    }
  }
  (void)dc::Send(pdu, command, sop_class, &identifier);
  while (true) {
    DICOMCommandObject response;
    if (!pdu.Read(&response)) return MoveFailure("***dicommove: association lost", progress);
    const auto field = dc::Get16(response, tag::CommandField);
    if (!field || *field != dc::kCMoveRSP) {
      pdu.Close();
      return MoveFailure("***dicommove: invalid C-move response", progress);
    }
    if (dc::AnnouncesData(response)) {
      DICOMDataObject discarded;
      (void)pdu.Read(&discarded);
    }
    const auto status = dc::Get16(response, tag::Status);
    if (!status || *status == 0) break;
    if (*status == dc::kPending) {
      const int completed = response.GetUINT16(tag::NumberOfCompletedSuboperations);
      const int remaining = response.GetUINT16(tag::NumberOfRemainingSuboperations);
      SetStatusString("dicommove: " + std::to_string(completed) + " of " +
                      std::to_string(completed + remaining) + " images transferred");
      if (progress.process) {
        ProgressSink.Printf("Process=%d, Total=%d, Current=%d\n", progress.process,
                            completed + remaining, completed);
      } else if (L) {
        RunProgressChunk(L, progress);
      }
      continue;
    }
    LogDump(DebugSink, response);
    pdu.Close();
    return MoveFailure("***dicommove: remote DICOM error", progress);
  }
  SetStatusString("");
  if (progress.process)
    ProgressSink.Printf("Process=%d, Type='dicommove', Active=0\n", progress.process);
  pdu.Close();
  return {};
}

namespace {

int DicomMoveFunction(lua_State* L) {
  const std::string source = text_or_empty(L, 1);
  const std::string destination = text_or_empty(L, 2);
  std::unique_ptr<DICOMCommandObject> extra;
  if (Box* box = ToBox(L, 5); box && box->ddo && !box->addo) {
    extra = std::make_unique<DICOMCommandObject>();
    std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(box->ddo);
    while (copy) {
      std::unique_ptr<VR> vr = copy->Pop();
      if (!vr) break;
      extra->Push(std::move(vr));
    }
  }
  DICOMObject* query = nullptr;
  if (!QueryArgument(L, 3, query) || !query) return 0;
  std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(query);
  if (!copy) return 0;
  // With extra command elements in the fifth place there is no progress target.
  const std::string answer = DicomMove(source, destination, tointeger(L, 4) != 0, 1365, *copy,
                                       extra.get(), extra ? nullptr : L);
  if (answer.empty()) return 0;
  pushtext(L, answer);
  return 1;
}

int DicomStore(lua_State* L) {
  const std::string destination = text_or_empty(L, 1);
  if (!isuserdata(L, 2)) return 0;
  Box* box = ToBox(L, 2);
  std::vector<DICOMObject*> list;
  if (box && box->addo) {
    for (std::uint32_t i = 0; i < box->addo->Count; ++i) list.push_back(box->addo->Get(i));
  } else if (box && box->ddo) {
    list.push_back(box->ddo);
  }
  ExtendedPDU_Service pdu;
  pdu.AttachRTC(&GlobalDictionary, false);
  ACRNemaAddress address;
  if (const auto found = LookupACRNema(destination)) {
    address = *found;
  } else {
    const std::size_t colon = destination.find(':');
    address.address = destination.substr(0, colon);
    address.port = colon == std::string::npos ? "5678" : destination.substr(colon + 1);
    address.compression.clear();
  }
  pdu.SetRequestedCompressionType(address.compression.c_str());
  std::vector<std::string> syntaxes;
  for (DICOMObject* object : list) {
    const std::string uid = ProposableClass(*object);
    if (!uid.empty() && std::find(syntaxes.begin(), syntaxes.end(), uid) == syntaxes.end())
      syntaxes.push_back(uid);
  }
  syntaxes.emplace_back(dc::kVerification);
  if (destination.empty() ||
      !OpenClient(pdu, destination, address, syntaxes, CurrentSettings()->TCPIPTimeOut)) {
    ConsoleSink.Printf("*** dicomstore: failed to connect to host %s\n", destination.c_str());
    pushtext(L, "Failed to connect to host");
    return 1;
  }
  SequenceItems* out = PushResultArray(L);
  for (DICOMObject* object : list) {
    auto* response = new DICOMDataObject;
    out->Add(response);
    const std::string uid = ProposableClass(*object);
    if (uid.empty()) continue;
    if (!pdu.IsAbstractSyntaxAccepted(UID(uid))) {
      ConsoleSink.Printf("*** dicomstore: object no accepted\n");
      continue;
    }
    const std::string code = GetAcceptedCompression(pdu, UID(uid));
    std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(object);
    const bool keep_meta = code.size() >= 2 &&
                           (std::tolower(static_cast<unsigned char>(code[0])) == 'a' ||
                            std::tolower(static_cast<unsigned char>(code[0])) == 'i') &&
                           std::tolower(static_cast<unsigned char>(code[1])) == 's';
    bool sent = copy && codec::recompress(copy, code, "", !keep_meta, &pdu) && copy;
    if (sent) {
      RunTimeClassStorage storage;
      storage.SetUID(UID(uid));
      sent = storage.CStoreRQ::Write(&pdu, copy.get());
    }
    bool stored = false;
    if (sent) {
      DICOMCommandObject answer;
      if (pdu.Read(&answer)) {
        const auto field = dc::Get16(answer, tag::CommandField);
        const auto status = dc::Get16(answer, tag::Status);
        stored = field && *field == dimse::command::kCStoreRSP && (!status || *status == 0);
        while (std::unique_ptr<VR> vr = answer.Pop()) {
          if (vr->Element != 0) response->Push(std::move(vr));
        }
      }
    }
    if (!stored)
      ConsoleSink.Printf("*** dicomstore: failed to send DICOM image to %s\n", destination.c_str());
  }
  pdu.Close();
  return 1;
}

int DicomEcho(lua_State* L) {
  const std::string ae = text_or_empty(L, 1);
  DICOMObject* extra = nullptr;
  if (Box* box = ToBox(L, 2); box && box->ddo && !box->addo) extra = box->ddo;
  const auto address = LookupACRNema(ae);
  if (!address) return 0;
  PDU_Service pdu;
  const auto settings = CurrentSettings();
  pdu.ClearAbstractSyntaxes();
  pdu.SetCallingAETitle(settings->MyACRNema.substr(0, 16).c_str());
  pdu.SetCalledAETitle(ae.substr(0, 16).c_str());
  pdu.SetApplicationContext(UID(dc::kApplicationContext));
  pdu.AddAbstractSyntax(UID(dc::kVerification));
  if (!pdu.Connect(address->address.c_str(), address->port.c_str())) return 0;
  DICOMCommandObject command;
  dc::MakeRequest(command, dc::kVerification, dc::kCEchoRQ, 2, false);
  if (extra) {
    std::unique_ptr<DICOMDataObject> copy = CloneDICOMObject(extra);
    while (copy) {
      std::unique_ptr<VR> vr = copy->Pop();
      if (!vr) break;
      if (vr->Element != 0) command.Push(std::move(vr));
    }
  }
  (void)dc::Send(pdu, command, dc::kVerification, nullptr);
  auto response = std::make_unique<DICOMCommandObject>();
  if (!pdu.Read(response.get())) return 0;
  auto result = std::make_unique<DICOMDataObject>();
  while (std::unique_ptr<VR> vr = response->Pop()) {
    if (vr->Element != 0) result->Push(std::move(vr));
  }
  PushOwned(L, std::move(result));
  pdu.Close();
  return 1;
}

// The calling script's state as the print client sees it: the fifth argument of dicomprint
// and the running of a progress text in the caller's state.
class ScriptPrintCaller : public printmgmt::PrintCallerState {
 public:
  explicit ScriptPrintCaller(lua_State* L) : L_(L) {}
  std::string ProgressTarget() override { return ReadProgress(L_, 5).text; }
  void RunChunk(std::string_view chunk) override { RunChunkQuietly(L_, chunk); }

 private:
  lua_State* L_;
};

int DicomPrint(lua_State* L) {
  if (!isuserdata(L, 1)) return 0;
  Box* box = ToBox(L, 1);
  const std::string printer = text_or_empty(L, 2);
  const std::string options = text_or_empty(L, 4);
  // The print client takes the images it prints. An array the script owns gives them up and
  // keeps empty entries; any other object (a sequence of Data, a single object) is printed
  // from copies, so nothing the script or the caller can still reach is emptied under it.
  std::vector<std::unique_ptr<DICOMDataObject>> images;
  if (box && box->addo && box->owned) {
    // Views into the items name nothing once their contents are gone.
    EndViews(L, box->addo);
    for (std::uint32_t i = 0; i < box->addo->Count; ++i)
      images.push_back(std::make_unique<DICOMDataObject>(std::move(*box->addo->Get(i))));
  } else if (box && box->addo) {
    for (std::uint32_t i = 0; i < box->addo->Count; ++i)
      images.push_back(CloneDICOMObject(box->addo->Get(i)));
  } else if (box && box->ddo) {
    images.push_back(CloneDICOMObject(box->ddo));
  }
  ScriptPrintCaller caller(L);
  if (printmgmt::DcmPrint(images, printer, "", &options, &caller) == printmgmt::kPrinted) return 0;
  pushtext(L, "Failed to print DICOM image(s)");
  return 1;
}

int TickCount(lua_State* L) {
  pushinteger(L, static_cast<lua_Integer>(platform::TickCountMs() & 0xFFFFFFFFu));
  return 1;
}

}  // namespace

void DeleteArrayItems(SequenceItems& items) {
  for (std::uint32_t i = 0; i < items.Count; ++i) delete items.Get(i);
  items.FreeStorage();
}

void RegisterNetworkFunctions(lua_State* L) {
  Register(L, "dicomquery", &DicomQuery);
  Register(L, "dicomquery2", &DicomQuery2);
  Register(L, "dicommove", &DicomMoveFunction);
  Register(L, "dicomget", &DicomGet);
  Register(L, "dicomstore", &DicomStore);
  Register(L, "dicomecho", &DicomEcho);
  Register(L, "dicomprint", &DicomPrint);
  Register(L, "tickcount", &TickCount);
}

}  // namespace tarvo::lua
