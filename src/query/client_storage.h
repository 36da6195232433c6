// Storage hooks of objects that arrive because this server asked for them
// and that do not enter the archive.
//
// The toolkit's storage step reads a C-STORE, calls the hook and answers with
// the status the hook returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dicomlib/data/object.h"
#include "dicomlib/dimse/services.h"

namespace tarvo {

class ExtendedPDU_Service;

inline constexpr uint16_t kStoreSuccess = 0x0000;
inline constexpr uint16_t kStoreRefused = 0xA700;  // out of resources: not kept

// A bridge move (message ID kOwnBridgeMove from this server's own title): recompresses
// the object to the mode after the first "~" of the called AE title (else
// IncomingCompression) and keeps it as a Part-10 file named by its SOP
// Instance UID in TempDir (or MAG0's printer_files), for the bridge lookup.
// The UID must be a plain file name; an object that cannot be kept answers
// kStoreRefused. The object is emptied.
uint16_t BridgeStoreObject(DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& object,
                           ExtendedPDU_Service* association);

// The folder of bridge files.
std::string BridgeFolder();

// A client C-GET: the object is made uncompressed for its caller.
uint16_t UnknownGetStoreObject(DICOMCommandObject* command,
                               std::unique_ptr<DICOMDataObject>& object,
                               ExtendedPDU_Service* association);

// The toolkit's storage classes for the two hooks. The dispatcher builds a
// MyBridgeStorage for each bridge C-STORE; a client C-GET uses MyUnknownGet.
class MyBridgeStorage : public UnknownStorage {
 public:
  std::uint32_t StoreObject(DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service* pdu) override;
};
class MyUnknownGet : public UnknownStorage {
 public:
  std::uint32_t StoreObject(DICOMCommandObject* command, std::unique_ptr<DICOMDataObject>& data,
                            PDU_Service* pdu) override;
};

// True for a text that names one file in a folder: not empty, at most 255
// characters, no '/', '\' or zero byte, and not "." or "..".
bool IsPlainFileName(std::string_view name);

}  // namespace tarvo
