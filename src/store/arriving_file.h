// The file of an object that is still arriving: a received C-STORE data set of more than one
// fragment is written to a temporary file in the first device's folder fragment by fragment,
// behind the Part-10 header and meta group that the store would give it, while the rest of it
// is still on the wire.
// Once the object is whole and the store has chosen its name, the temporary is used only
// when it holds exactly the bytes the store would write (nothing fixed or converted the
// object, and it encodes as it arrived); otherwise the store writes the file itself and the
// temporary goes. A read that fails, an abort, a full disk or a refused store leave no
// temporary behind; a killed process may leave one named "arriving.PID_N.tmp", which is no
// stored object (regeneration passes such names over) and which the next server start
// removes.
//
// Threads: one object per C-STORE, used by the thread of its association.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dicomlib/net/pdu.h"

namespace tarvo {
class DICOMCommandObject;
class PDU_Service;
struct EncodedDICOMFile;
}  // namespace tarvo

namespace platform {
class WritableFile;
}

namespace tarvo {

class ArrivingFile final : public DataSetSink {
 public:
  // `folder`: where the temporary goes; `command`: the C-STORE-RQ whose data set follows.
  ArrivingFile(std::filesystem::path folder, const DICOMCommandObject& command,
               PDU_Service& association);
  ~ArrivingFile() override;
  ArrivingFile(const ArrivingFile&) = delete;
  ArrivingFile& operator=(const ArrivingFile&) = delete;

  void Arrived(std::uint8_t context, std::span<const std::uint8_t> bytes) override;

  // The temporary, closed and handed over, when it lies on the file system of `target` and
  // holds exactly `encoded`; otherwise it is removed and nullopt returned.
  std::optional<std::filesystem::path> TakeIfHolds(const EncodedDICOMFile& encoded,
                                                   const std::filesystem::path& target);

 private:
  bool Start(std::uint8_t context);
  void Drop();

  std::filesystem::path folder_, temporary_;
  std::string sop_class_, sop_instance_;
  PDU_Service& association_;
  std::unique_ptr<platform::WritableFile> file_;
  std::vector<std::uint8_t> first_;  // the first fragment, until a second one comes
  bool held_first_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Removes the temporaries in `folder` that a process no longer running left (its id is in the
// name); returns how many. A temporary that is still being written stays: even when removed,
// its store would only find it gone and write the file itself.
int RemoveStaleArrivals(const std::filesystem::path& folder);

}  // namespace tarvo
