// The C-STORE provider of the server: every object a peer sends is kept here.
//
// The called AE title may carry a suffix after '~': a compression mode the object is converted
// to before it is stored, where a mode beginning with 'V' asks for virtual storage (rows and a
// name, no file). Everything else goes through SaveToDisk. A store that fails answers the
// StorageFailedErrorCode status (default 272); success is answered only once the object is
// durable.
//
// Threads: one object per association, used by that association's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dicomlib/dimse/services.h"

namespace tarvo {

class Database;
class ExtendedPDU_Service;
class ArrivingFile;
class FileWriter;

class MyUnknownStorage : public UnknownStorage {
 public:
  // The association's connection (not owned); null: the hook accepts and stores nothing.
  Database* DB = nullptr;
  // Set per request: no import converters and no export queues (objects this server asked
  // to be sent to itself).
  int nopreget = 0;
  // The association's helper that writes files beside the row work (not owned; may be null).
  FileWriter* Writer = nullptr;

  MyUnknownStorage();
  ~MyUnknownStorage() override;

  // Takes the object (`data` is left empty) and stores it; returns the status.
  std::uint32_t StoreObject(DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service* pdu) override;
  // An object stored as it arrives is written to its file while it arrives (ArrivingFile).
  DataSetSink* ArrivingSink(DICOMCommandObject* command, PDU_Service* pdu) override;

 private:
  std::unique_ptr<ArrivingFile> arriving_;
};

// True for a C-STORE that is a sub-operation of this server's own C-MOVE to itself that asked
// for no converters: Move Originator Message ID kOwnMoveWithoutConverters and the own AE title
// as Move Originator, sent by a peer that may carry the mark: one that this process has such a
// move under way from (OwnMoveUnderWay; `calling` is the storing association's calling title),
// or one that InstructingPeers admits (`address`), for the moves that another process of this
// server asked for. Anyone else's mark is ignored: the object goes through the converters.
bool IsOwnRetrieveWithoutConverters(const DICOMCommandObject& command, std::string_view calling,
                                    std::string_view address);
// The same test for the bridge lookup (kOwnBridgeMove).
bool IsOwnBridgeRetrieve(const DICOMCommandObject& command, std::string_view calling,
                         std::string_view address);

// The message IDs of this server's C-MOVEs to itself, which the store tells apart by their
// Move Originator Message ID: objects stored without converters, and the bridge look-up's
// objects, kept as files for it. Other moves of the server never use them.
inline constexpr std::uint16_t kOwnMoveWithoutConverters = 0xFBAD;
inline constexpr std::uint16_t kOwnBridgeMove = 0x2BAD;

// Marks one of this server's C-MOVEs to itself as under way, from the peer `source` (an AE
// title) with `message_id`, for as long as the object lives. Any thread.
class OwnMoveUnderWay {
 public:
  OwnMoveUnderWay(std::uint16_t message_id, std::string_view source);
  ~OwnMoveUnderWay();
  OwnMoveUnderWay(const OwnMoveUnderWay&) = delete;
  OwnMoveUnderWay& operator=(const OwnMoveUnderWay&) = delete;

 private:
  std::uint16_t message_id_;
  std::string source_;
};

// Stores an object received on `association` (may be null for scripts and tests): the
// storage hook's work. Returns the DICOM status.
// `arriving` (may be null): the object's file as it arrived, used when it holds what would be
// written. `writer` (may be null): SaveToDisk's helper for the file.
std::uint32_t StoreIncoming(Database& db, DICOMCommandObject* command,
                            std::unique_ptr<DICOMDataObject> object,
                            ExtendedPDU_Service* association, bool skip_converters,
                            ArrivingFile* arriving = nullptr, FileWriter* writer = nullptr);

// Virtual storage: rows and a name, no file. Returns the status.
std::uint32_t StoreVirtually(Database& db, std::unique_ptr<DICOMDataObject> object,
                             ExtendedPDU_Service* association);

// Serves an association by itself, keeping every C-STORE as a Part-10 file in the
// "failsafe_storage" folder of MAG0, without database; answers each only after its file was
// written. Returns when the association ends or another command arrives.
void FailSafeStorage(ExtendedPDU_Service& association);

}  // namespace tarvo
