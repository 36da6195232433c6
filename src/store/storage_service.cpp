#include "store/storage_service.h"

#include <atomic>
#include <mutex>
#include <set>
#include <utility>

#include "codec/recompress.h"
#include "database/database.h"
#include "devices/device_dir.h"
#include "dicomlib/data/file.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/files.h"
#include "runtime/device_config.h"
#include "runtime/instructing_peers.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "store/arriving_file.h"
#include "store/db_common.h"
#include "store/db_entry.h"
#include "store/file_names.h"
#include "store/file_writer.h"
#include "store/fiximage.h"
#include "store/save.h"
#include "store/upward.h"

namespace tarvo {

namespace {

// This server's own moves under way: message ID and the padded title of the source.
struct OwnMoves {
  std::mutex lock;
  std::multiset<std::pair<std::uint16_t, std::string>> under_way;
};
OwnMoves& Moves() {
  static OwnMoves moves;
  return moves;
}

bool OwnRetrieve(const DICOMCommandObject& command, std::uint16_t id, std::string_view calling,
                 std::string_view address) {
  if (command.GetUINT16(tag::MoveOriginatorMessageID) != id ||
      !command.GetVR(tag::MoveOriginatorMessageID))
    return false;
  if (text::PaddedAETitle(command.GetString(tag::MoveOriginatorApplicationEntityTitle, 16)) !=
      text::PaddedAETitle(CurrentSettings()->MyACRNema))
    return false;
  // A sub-operation of a move this process has asked for, from the peer it asked; or one
  // from a peer that may instruct the server (another process of it may have asked).
  {
    OwnMoves& moves = Moves();
    std::lock_guard hold(moves.lock);
    if (moves.under_way.count({id, text::PaddedAETitle(calling)}) > 0) return true;
  }
  return InstructingPeers(address);
}

// The compression code of objects received on `association`: what follows the first '~' of
// the called title, else IncomingCompression.
codec::CompressionTarget StoreTarget(ExtendedPDU_Service* association) {
  return codec::TargetForCalledAE(CalledTitle(association), CurrentSettings()->IncomingCompression);
}

// Objects of associations being stored at this moment, this one included.
struct StoreInFlight {
  static std::atomic<int>& Count() {
    static std::atomic<int> count{0};
    return count;
  }
  StoreInFlight() : count(++Count()) {}
  ~StoreInFlight() { --Count(); }
  StoreInFlight(const StoreInFlight&) = delete;
  StoreInFlight& operator=(const StoreInFlight&) = delete;
  const int count;
};
constexpr int kStoresWithHelper = 2;

bool ImportConvertersConfigured() {
  const auto upward = CurrentStoreUpward();
  return upward->ExecuteConverter &&
         (!upward->ConfiguredImportConverters || !upward->ConfiguredImportConverters().empty());
}

std::uint32_t FailedStatus() {
  return static_cast<std::uint32_t>(CurrentSettings()->StorageFailedErrorCode);
}

}  // namespace

bool IsOwnRetrieveWithoutConverters(const DICOMCommandObject& command, std::string_view calling,
                                    std::string_view address) {
  return OwnRetrieve(command, kOwnMoveWithoutConverters, calling, address);
}
bool IsOwnBridgeRetrieve(const DICOMCommandObject& command, std::string_view calling,
                         std::string_view address) {
  return OwnRetrieve(command, kOwnBridgeMove, calling, address);
}

OwnMoveUnderWay::OwnMoveUnderWay(std::uint16_t message_id, std::string_view source)
    : message_id_(message_id), source_(text::PaddedAETitle(source)) {
  OwnMoves& moves = Moves();
  std::lock_guard hold(moves.lock);
  moves.under_way.insert({message_id_, source_});
}

OwnMoveUnderWay::~OwnMoveUnderWay() {
  OwnMoves& moves = Moves();
  std::lock_guard hold(moves.lock);
  if (auto it = moves.under_way.find({message_id_, source_}); it != moves.under_way.end())
    moves.under_way.erase(it);
}

MyUnknownStorage::MyUnknownStorage() = default;
MyUnknownStorage::~MyUnknownStorage() = default;

std::uint32_t MyUnknownStorage::StoreObject(DICOMCommandObject* command,
                                            std::unique_ptr<DICOMDataObject>& data,
                                            PDU_Service* pdu) {
  const auto arriving = std::move(arriving_);  // its temporary goes unless the store took it
  if (!DB || !data) return 0;
  // The helper is worth its hand-offs while few objects are being stored at once; with more,
  // their associations keep the cores busy already.
  const StoreInFlight in_flight;
  FileWriter* writer = in_flight.count <= kStoresWithHelper ? Writer : nullptr;
  // An object that no import converter will see is written while it is named: it is stored as
  // it came unless a fix changes it, and then the store writes it again.
  if (arriving && writer && (nopreget != 0 || !ImportConvertersConfigured()))
    (void)arriving->WriteAhead(*writer);
  return StoreIncoming(*DB, command, std::move(data), dynamic_cast<ExtendedPDU_Service*>(pdu),
                       nopreget != 0, arriving.get(), writer);
}

DataSetSink* MyUnknownStorage::ArrivingSink(DICOMCommandObject* command, PDU_Service* pdu) {
  arriving_.reset();
  auto* association = dynamic_cast<ExtendedPDU_Service*>(pdu);
  if (!DB || !command || !association) return nullptr;
  // Only an object kept as it was sent can be written before it is whole.
  if (const std::string mode = StoreTarget(association).mode;
      !mode.empty() && !text::EqualsNoCase(mode, "as"))
    return nullptr;
  const std::string folder = MAG0Folder();
  if (folder.empty()) return nullptr;
  arriving_ = std::make_unique<ArrivingFile>(folder, *command, *pdu);
  return arriving_.get();
}

std::uint32_t StoreIncoming(Database& db, DICOMCommandObject* command,
                            std::unique_ptr<DICOMDataObject> object,
                            ExtendedPDU_Service* association, bool skip_converters,
                            ArrivingFile* arriving, FileWriter* writer) {
  ++Statistics().ImagesReceived;
  const codec::CompressionTarget target = StoreTarget(association);
  (void)codec::recompress(object, target.mode, "", target.strip,
                          association);  // unconverted objects are kept as sent
  if (!object) return FailedStatus();
  if (!target.mode.empty() && (target.mode[0] == 'v' || target.mode[0] == 'V'))
    return StoreVirtually(db, std::move(object), association);
  const SaveResult saved = SaveToDisk(db, std::move(object),
                                      {.command = command,
                                       .association = association,
                                       .run_converters = !skip_converters,
                                       .arriving = arriving,
                                       .writer = writer});
  if (!saved.Accepted()) return FailedStatus();
  if (!saved.path.empty())
    ConsoleSink.Printf(
        saved.outcome == Saved::kReplaced ? "Rewritten file: %s\n" : "Written file: %s\n",
        saved.path.c_str());
  return 0;
}

std::uint32_t StoreVirtually(Database& db, std::unique_ptr<DICOMDataObject> object,
                             ExtendedPDU_Service* association) {
  Fiximage(*object);
  NameChoice choice;
  if (!GenerateFileName(*object, choice, true, 0, CalledTitle(association),
                        CallingTitle(association), db)) {
    ConsoleSink.Printf("**** Virtual storage filename problem - %s\n", choice.name.c_str());
    return FailedStatus();
  }
  if (choice.lua_expression) {
    const auto upward = CurrentStoreUpward();
    std::string name;
    if (upward->RunLua)
      name = upward->RunLua(association, "return " + choice.name.substr(4), object.get());
    if (name.empty() || !IsSafeStoredName(name)) {
      ConsoleSink.Printf("**** Virtual storage filename problem - %s\n", choice.name.c_str());
      return FailedStatus();
    }
    for (char& c : name)
      if (c == '/') c = '\\';
    choice.name = name;
  }
  if (SaveToDB(db, *object, choice.name, choice.device) != RowOutcome::kEntered) {
    ConsoleSink.Printf("**** Virtual storage db problem - %s\n", choice.name.c_str());
    return FailedStatus();
  }
  // A known object whose name changed extension leaves its old file, which no row names now.
  RemoveReplacedFile(choice, StoredFilePath(choice.device, choice.name));
  ConsoleSink.Printf("Virtual file: %s\n", choice.name.c_str());
  return 0;
}

void FailSafeStorage(ExtendedPDU_Service& association) {
  DICOMCommandObject command;
  while (true) {
    command.Reset();
    if (!association.Read(&command)) return;
    if (dimse::CommandField(command) != CStoreRQ::kCommandField ||
        !dimse::AnnouncesDataSet(command))
      return;
    const std::uint8_t context = association.MessageContextID;
    DICOMDataObject data;
    if (!association.Read(&data)) return;
    std::string folder = MAG0Folder();
    std::uint32_t status = FailedStatus();
    if (!folder.empty()) {
      folder += "failsafe_storage/";
      (void)platform::MakeFolders(folder);
      const std::string path = folder + GenUID() + ".dcm";
      // Answered only once the file is there: success means the object is kept.
      if (WriteDICOMFile(association, path, kFileModeImplicitPart10, &data)) {
        ConsoleSink.Printf("***Failsafe storage saved incoming file as: %s\n", path.c_str());
        status = 0;
      }
    }
    MyUnknownStorage response;  // a storage class only for its response writer
    if (!response.CStoreRSP::Write(&association, &command, static_cast<std::uint16_t>(status),
                                   context))
      return;
  }
}

}  // namespace tarvo
