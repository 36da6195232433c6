/*
 * Runs the DIMSE exchanges declared in the header for both roles: provider steps take a command
 * set already read, fetch its data set, call the subclass hooks and write the responses, while
 * user steps send a request and read until the final response. One PDU_Service carries a whole
 * exchange in strict order, so a data set must be consumed before the next command set is read.
 * Storage goes through two shared helpers, StoreAndCheck for sending and ServeStore for receiving.
 * The C-MOVE provider uses the first over a second association to the destination; the C-GET user
 * runs the second on its own association.
 */
#include "dicomlib/dimse/services.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <type_traits>

#include "dicomlib/net/net_log.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

using dimse::AnnouncesDataSet;
using dimse::CommandField;
namespace status = dimse::status;

namespace {

// Shared by the whole process, whereas service objects belong to one association's thread, hence
// the atomic. Null means that no converter is installed.
std::atomic<GetObjectConverter> get_object_converter{nullptr};

// A sub-operation count as a 16-bit field.
std::uint16_t Cap(std::size_t count) {
  // Clamps instead of letting the cast wrap: 70000 becomes 65535, where a plain cast would give
  // 4464.
  return static_cast<std::uint16_t>(std::min<std::size_t>(count, 0xFFFF));
}

std::uint16_t Status(const DICOMCommandObject& response) { return response.GetUINT16(tag::Status); }

// Reads the next command set; null when the read failed.
std::unique_ptr<DICOMCommandObject> NextCommand(PDU_Service* pdu) {
  auto command = std::make_unique<DICOMCommandObject>();
  if (!pdu->Read(command.get())) return nullptr;
  return command;
}

// The C-STORE user exchange: the request, then its answer read into `answer`.
bool StoreAndCheck(StandardStorage& storage, PDU_Service* pdu, DICOMDataObject* data,
                   const VR* move_originator_id, const char* move_originator_ae,
                   DICOMCommandObject& answer, std::uint8_t context_id = 0) {
  if (!pdu) return false;
  // The qualified name picks the base class's request writer; StandardStorage::Write hides it and
  // itself ends up in this helper, so an unqualified call would not reach it.
  if (!storage.CStoreRQ::Write(pdu, data, move_originator_id, move_originator_ae, context_id))
    return false;
  // `answer` is filled even when the result is false because of its status, so a caller that
  // passed its own command object can look up why the peer refused.
  if (!pdu->Read(&answer)) return false;
  // A warning status still means the peer stored the object.
  return CommandField(answer) == CStoreRSP::kCommandField && status::IsStoredStatus(Status(answer));
}

}  // namespace

void SetGetObjectConverter(GetObjectConverter converter) { get_object_converter = converter; }

// ---- Verification ----

bool Verification::GetUID(UID& uid) {
  uid = UID(sop::kVerification);
  return true;
}

bool Verification::Read(PDU_Service* pdu, DICOMCommandObject* command) {
  UID uid;
  GetUID(uid);
  if (!pdu || !command || !dimse::SOPClassIs(*command, uid)) return false;
  const std::uint16_t field = CommandField(*command);
  return field == CEchoRQ::kCommandField || field == CEchoRSP::kCommandField;
}

// Unlike Read, this also sends the reply. The command field is fetched before the reply is
// written, because writing it empties `command`. An incoming C-ECHO-RSP counts as recognised and
// gets no reply.
bool Verification::ReadAndAnswer(PDU_Service* pdu, DICOMCommandObject* command) {
  UID uid;
  GetUID(uid);
  if (!pdu || !command || !dimse::SOPClassIs(*command, uid)) return false;
  const std::uint16_t field = CommandField(*command);
  if (field == CEchoRSP::kCommandField) return true;
  if (field != CEchoRQ::kCommandField) return false;
  return CEchoRSP::Write(pdu, command, status::kSuccess);
}

bool Verification::Write(PDU_Service* pdu) {
  if (!pdu || !CEchoRQ::Write(pdu)) return false;
  auto answer = NextCommand(pdu);
  return answer && CommandField(*answer) == CEchoRSP::kCommandField;
}

// ---- Storage ----

std::uint32_t StandardStorage::StoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>&,
                                           PDU_Service*) {
  // The default hook reports success without taking the object, which stays in `data` for the
  // caller of the three-argument Read.
  return status::kSuccess;
}

std::uint32_t UnknownStorage::StoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>&,
                                          PDU_Service*) {
  return status::kSuccess;
}

namespace {

// Whether the object's own SOP class, where it names one, is `sop_class`.
bool ObjectIsOfClass(const DICOMDataObject& object, const UID& sop_class) {
  const VR* vr = object.GetVR(tag::SOPClassUID);
  UID own;
  // An object whose class element is absent, unreadable or empty counts as matching, so only an
  // explicit contradiction with the command is turned down.
  if (!vr || !own.SetFromVR(vr) || own.view().empty()) return true;
  return own == sop_class;
}

// The provider step shared by both storage classes.
template <typename Storage>
bool ServeStore(Storage& storage, PDU_Service* pdu, DICOMCommandObject* command,
                std::unique_ptr<DICOMDataObject>& data) {
  const std::uint16_t field = CommandField(*command);
  // Only a request has an object to store. A C-STORE-RSP returns true with nothing read or sent,
  // and any other command returns false.
  if (field != CStoreRQ::kCommandField) return field == CStoreRSP::kCommandField;
  // The answer goes back on the context the command came on, whatever the data set used.
  const std::uint8_t context = pdu->MessageContextID;
  UID sop_class;
  if (!AnnouncesDataSet(*command) || !dimse::AffectedSOPClass(*command, sop_class) ||
      sop_class.view().empty()) {
    // A store that brings no object, or names no class to answer for, cannot be answered:
    // the association ends here rather than leave the peer waiting.
    pdu->AbortAndClose();
    return false;
  }
  if (!dimse::ContextCarries(*pdu, context, sop_class)) {
    // A class that was refused, never proposed, or is not the one of its context is not
    // stored: its data set is read past and the peer told so.
    DICOMDataObject dropped;
    // The refused object is read into a throwaway so that its bytes are not taken for the next
    // command set. The result stays false even when the refusal was sent.
    if (!pdu->Read(&dropped)) return false;
    storage.CStoreRSP::Write(pdu, command, status::kSOPClassNotSupported, context);
    return false;
  }
  if (!data) data = std::make_unique<DICOMDataObject>();
  DataSetSink* sink = nullptr;
  // Only UnknownStorage and its subclasses have ArrivingSink, so the call must be discarded at
  // compile time for StandardStorage; an ordinary `if` would not compile.
  if constexpr (std::is_base_of_v<UnknownStorage, Storage>)
    sink = storage.ArrivingSink(command, pdu);
  pdu->DataSink = sink;
  const bool read = pdu->Read(data.get());
  // Cleared before the read result is checked, so a failed read cannot leave the link pointing at
  // a sink that belongs to this storage.
  pdu->DataSink = nullptr;
  if (!read) return false;
  if (!ObjectIsOfClass(*data, sop_class)) {
    // An object of another class than its command names would pass the SOP list under the
    // name of a class that it accepted (Verification, say): it is answered as not supported.
    return storage.CStoreRSP::Write(pdu, command, status::kSOPClassNotSupported, context);
  }
  // The hook runs before the response is written, so the peer learns the hook's own verdict. Only
  // the low 16 bits travel: a result of 0x1A700 is sent as 0xA700. The hook may have emptied
  // `data`, so it must not be dereferenced from here on.
  const std::uint32_t result = storage.StoreObject(command, data, pdu);
  return storage.CStoreRSP::Write(pdu, command, static_cast<std::uint16_t>(result), context);
}

}  // namespace

bool UnknownStorage::Read(PDU_Service* pdu, DICOMCommandObject* command,
                          std::unique_ptr<DICOMDataObject>& data) {
  if (!pdu || !command) return false;
  return ServeStore(*this, pdu, command, data);
}

bool UnknownStorage::Read(PDU_Service* pdu, DICOMCommandObject* command) {
  std::unique_ptr<DICOMDataObject> data;
  // The local pointer drops whatever the hook left behind, so with this overload an object
  // survives only if the hook took it.
  return Read(pdu, command, data);
}

bool StandardStorage::Read(PDU_Service* pdu, DICOMCommandObject* command,
                           std::unique_ptr<DICOMDataObject>& data) {
  if (!pdu || !command) return false;
  UID uid;
  // A command for another class is turned away before anything is read from the link, so its data
  // set is still waiting there.
  if (!GetUID(uid) || !dimse::SOPClassIs(*command, uid)) return false;
  return ServeStore(*this, pdu, command, data);
}

bool StandardStorage::Read(PDU_Service* pdu, DICOMCommandObject* command) {
  std::unique_ptr<DICOMDataObject> data;
  return Read(pdu, command, data);
}

bool StandardStorage::Write(PDU_Service* pdu, DICOMDataObject* data, const VR* move_originator_id,
                            const char* move_originator_ae, DICOMCommandObject* answer) {
  if (!answer) return false;
  return StoreAndCheck(*this, pdu, data, move_originator_id, move_originator_ae, *answer);
}

bool StandardStorage::Send(PDU_Service* pdu, DICOMDataObject* data) {
  DICOMCommandObject answer;
  return StoreAndCheck(*this, pdu, data, nullptr, nullptr, answer);
}

bool SendCStore(StandardStorage* storage, PDU_Service* pdu, DICOMDataObject* data,
                const VR* move_originator_id, const char* move_originator_ae,
                std::uint8_t context_id) {
  if (!storage) return false;
  DICOMCommandObject answer;
  return StoreAndCheck(*storage, pdu, data, move_originator_id, move_originator_ae, answer,
                       context_id);
}

void WriteUserLogLine(const char* operation, const AAssociateRQ& request) {
  // The precision in %16.16s stops reading after 16 characters, so a title that fills its field
  // needs no terminator; a shorter one is padded on the left.
  NetLogPrintf(NetLogSink::kUser, "\"%s\",\"%16.16s\"\n", operation, request.CallingAETitle);
}

// ---- Query ----

bool StandardQuery::Read(PDU_Service* pdu, DICOMCommandObject* command) {
  UID uid;
  GetUID(uid);
  if (!pdu || !command) return false;
  // CFindRQ::Read is tried only once the class matches. False from here means the command was not
  // served, whereas the refusals further down return true because the peer got its final response.
  if (!dimse::SOPClassIs(*command, uid) || !CFindRQ::Read(command)) return false;
  DICOMDataObject query;
  // The query is read before any check that may refuse it, so that the link is at a command
  // boundary whichever answer is sent.
  if (!pdu->Read(&query)) return false;
  // A query of this class on a context that was not accepted for it is refused, not searched.
  if (!dimse::ContextCarries(*pdu, pdu->CommandContextID, uid)) {
    CFindRSP::Write(pdu, command, status::kSOPClassNotSupported, nullptr, QueryLevel.c_str());
    return true;
  }
  if (!QueryConverterHook(pdu, command, &query)) {
    CFindRSP::Write(pdu, command, status::kQueryRefused, nullptr, QueryLevel.c_str());
    return true;
  }
  DICOMDataObjectList results;
  if (!SearchOn(&query, results)) {
    CFindRSP::Write(pdu, command, status::kQueryFailed, nullptr, QueryLevel.c_str());
    return true;
  }
  for (auto& result : results) {
    // The hook can veto a match, which is then skipped without a response. With three matches and
    // one veto the peer gets two pending responses and the closing success; with no matches, only
    // the success.
    if (ResultConverterHook(pdu, command, result.get()))
      CFindRSP::Write(pdu, command, status::kPending, result.get(), QueryLevel.c_str());
    // Frees the match at once, so a long result list shrinks in memory while it is being answered.
    result.reset();
  }
  CFindRSP::Write(pdu, command, status::kSuccess, nullptr, QueryLevel.c_str());
  return true;
}

bool StandardQuery::Write(PDU_Service* pdu, DICOMDataObject* query, DICOMDataObjectList* results) {
  if (!pdu || !CFindRQ::Write(pdu, query)) return false;
  // A null response marks the start of the exchange for the hook; later calls pass the response,
  // with its data set if it has one.
  CallBack(nullptr, query);
  while (true) {
    auto response = NextCommand(pdu);
    if (!response) return false;
    auto data = std::make_unique<DICOMDataObject>();
    if (CommandField(*response) != CFindRSP::kCommandField) return false;
    // The end is recognised by the missing data set, not by the status value.
    if (!AnnouncesDataSet(*response)) {
      CallBack(response.get(), nullptr);
      // A failure status ends the query as failed; the matches gathered so far stay.
      return !status::IsFailure(Status(*response));
    }
    if (!pdu->Read(data.get())) return false;
    // Called before the object is moved into `results`. Without a result list the object dies at
    // the end of this turn, so the hook must not keep the pointer.
    CallBack(response.get(), data.get());
    if (results) results->push_back(std::move(data));
  }
}

// ---- Retrieve ----

namespace {

// The user side of one C-MOVE: reads on while responses are pending; true when the final
// response has status 0 (or none).
bool MoveExchange(CMoveRQ& request_part, RetrieveHooks& hooks, PDU_Service* pdu,
                  DICOMDataObject* identifier, const char* destination) {
  if (!pdu || !request_part.Write(pdu, identifier, destination)) return false;
  hooks.CallBack(nullptr, identifier);
  while (true) {
    auto response = NextCommand(pdu);
    if (!response || CommandField(*response) != CMoveRSP::kCommandField) return false;
    std::unique_ptr<DICOMDataObject> data;
    if (AnnouncesDataSet(*response)) {
      data = std::make_unique<DICOMDataObject>();
      if (!pdu->Read(data.get())) return false;
    }
    hooks.CallBack(response.get(), data.get());
    // Any status other than kPending ends the loop, and only success yields true. The hook has
    // already seen the final response by then.
    if (Status(*response) != status::kPending) return Status(*response) == status::kSuccess;
  }
}

}  // namespace

bool StandardRetrieve::Write(PDU_Service* pdu, DICOMDataObject* identifier,
                             const char* destination) {
  // The same object is passed twice because the helper needs two unrelated bases: CMoveRQ to write
  // the request and RetrieveHooks for the callbacks. That lets both retrieve classes share one
  // loop.
  return MoveExchange(*this, *this, pdu, identifier, destination);
}

bool StandardRetrieveVEK::Write(PDU_Service* pdu, DICOMDataObject* identifier,
                                const char* destination) {
  return MoveExchange(*this, *this, pdu, identifier, destination);
}

bool StandardRetrieve::Read(PDU_Service* pdu, DICOMCommandObject* command) {
  PDU_Service destination_link;
  UID uid;
  GetUID(uid);
  if (!pdu || !command || !dimse::SOPClassIs(*command, uid) || !CMoveRQ::Read(command))
    return false;
  DICOMDataObject identifier;
  if (!pdu->Read(&identifier)) return false;
  DICOMDataObjectList results;
  // Ends the command early with a final response whose counts are all zero. It returns true
  // because a refused move has still been answered.
  auto answer = [&](std::uint16_t s) {
    WriteCMoveRSP(pdu, command, s, 0, 0, 0, 0);
    return true;
  };
  const VR* destination_vr = command->GetVR(tag::MoveDestination);
  if (!destination_vr) return answer(status::kNoMoveDestination);
  // The title is cut to 16 characters, then at the first NUL, and finally loses one trailing
  // space, the padding that makes an odd length even: "STORE " becomes "STORE".
  std::string destination(destination_vr->text().substr(0, 16));
  destination = destination.substr(0, destination.find('\0'));
  if (destination.empty()) return answer(status::kEmptyMoveDestination);
  if (destination.back() == ' ') destination.pop_back();
  char calling[17] = {}, host[64] = {}, port[64] = {};
  // The destination is resolved before the search, so an unknown title is answered without
  // searching.
  if (!QualifyOn(destination.c_str(), calling, host, port))
    return answer(status::kUnknownMoveDestination);
  if (!RetrieveConverterHook(pdu, command, &identifier)) return answer(status::kRetrieveRefused);
  if (!SearchOn(&identifier, results)) return answer(status::kSearchFailed);

  destination_link.SetApplicationContext(UID(tarvo::net::kApplicationContextUID));
  destination_link.SetCallingAETitle(calling);
  destination_link.SetCalledAETitle(destination.c_str());
  // Entries without a SOP class are dropped before the count is taken, since the loops below
  // depend on that element. SearchOn must not leave null pointers in the list, because each entry
  // is dereferenced here.
  std::erase_if(results, [](const auto& r) { return !r->GetVR(tag::SOPClassUID); });
  // The classes have to be added before Connect, as an association's presentation contexts are
  // negotiated when it is set up.
  for (const auto& result : results) {
    UID sop;
    sop.SetFromVR(result->GetVR(tag::SOPClassUID));
    destination_link.AddAbstractSyntax(sop);
  }
  if (!destination_link.Connect(host, port)) return answer(status::kSubAssociationFailed);

  const std::size_t n = results.size();
  std::uint32_t failed = 0;
  std::size_t handled = 0;
  std::uint16_t final_status = status::kSuccess;
  for (std::size_t i = 0; i < n; ++i, handled = i) {
    UID sop;
    sop.SetFromVR(results[i]->GetVR(tag::SOPClassUID));
    std::unique_ptr<DICOMDataObject> object;
    StandardStorage* storage = nullptr;
    // The object is loaded only if the destination accepted its class. A refused class or a failed
    // load costs just this entry, and the loop carries on.
    if (!destination_link.IsAbstractSyntaxAccepted(sop) ||
        !RetrieveOn(results[i].get(), object, storage)) {
      ++failed;
    } else if (!SendCStore(storage, &destination_link, object.get())) {
      // A failed send, including a failure status from the destination, gives up on the rest. The
      // current entry and those after it count as failed: with n = 5 and i = 2, that adds 3.
      failed += static_cast<std::uint32_t>(n - i);
      final_status = status::kSubOperationsStopped;
      break;
    }
    WriteCMoveRSP(pdu, command, status::kPending, Cap(n - 1 - i), Cap(i + 1), Cap(failed), 0);
    results[i].reset();
  }
  if (final_status == status::kSuccess) handled = n;
  WriteCMoveRSP(pdu, command, final_status, 0, Cap(handled), Cap(failed), 0);
  return true;
}

namespace {

// The storage side of a C-GET's sub-operations on the requesting association.
class MyUnknownGet : public UnknownStorage {
 public:
  std::uint32_t StoreObject(DICOMCommandObject*, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service*) override {
    // The pointer is loaded once, so the one tested is the one called even if another thread
    // installs a different converter meanwhile. The object is converted in place and stays in
    // `data` for WriteGet to collect.
    if (GetObjectConverter convert = get_object_converter.load()) convert(data.get());
    return 0;
  }
};

}  // namespace

bool StandardRetrieveVEK::WriteGet(PDU_Service* pdu, DICOMDataObject* identifier,
                                   DICOMDataObjectList* results) {
  if (!pdu || !results) return false;
  MyUnknownGet storage;
  if (!CGetRQ::Write(pdu, identifier)) return false;
  CallBack(nullptr, identifier);
  while (true) {
    // The peer mixes C-STORE requests with its C-GET responses on this one association, so each
    // turn must first find out which of them arrived.
    auto command = NextCommand(pdu);
    if (!command) return false;
    auto data = std::make_unique<DICOMDataObject>();
    // Tried first: a C-GET-RSP either continues the loop while pending or decides the result.
    // Whatever it does not recognise goes to the storage step.
    if (CGetRSP::Read(command.get(), pdu, data.get())) {
      CallBack(command.get(), nullptr);
      if (Status(*command) == status::kPending) continue;
      return Status(*command) == status::kSuccess;
    }
    // A stray C-STORE-RSP is passed over: only a C-STORE-RQ brings an object. (Answering
    // the request empties its command set, so the field is read first.)
    const bool brings_object = CommandField(*command) == CStoreRQ::kCommandField;
    // Reads the object, converts it through the hook and answers the peer. A false result or an
    // emptied `data` ends the C-GET as failed, while objects collected earlier stay in `results`.
    if (!storage.Read(pdu, command.get(), data) || !data) return false;
    if (!brings_object) {
      CallBack(command.get(), nullptr);
      continue;
    }
    CallBack(command.get(), data.get());
    results->push_back(std::move(data));
  }
}

}  // namespace tarvo
