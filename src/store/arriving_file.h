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
// An object that arrives in one fragment has nothing to write while it arrives; once it is
// whole, WriteAhead has the association's FileWriter write it the same way while the store
// names it, so that the two overlap.
//
// Threads: one object per C-STORE, used by the thread of its association and, for the work
// handed to it, by that association's FileWriter.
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

class FileWriter;

class ArrivingFile final : public DataSetSink {
 public:
  // `folder`: where the temporary goes; `command`: the C-STORE-RQ whose data set follows.
  ArrivingFile(std::filesystem::path folder, const DICOMCommandObject& command,
               PDU_Service& association);
  ~ArrivingFile() override;
  ArrivingFile(const ArrivingFile&) = delete;
  ArrivingFile& operator=(const ArrivingFile&) = delete;

  void Arrived(std::uint8_t context, std::span<const std::uint8_t> bytes) override;

  // For an object that arrived whole in one fragment: has `writer` write its temporary (the
  // destructor waits for that). False when there is nothing to write ahead.
  bool WriteAhead(FileWriter& writer);

  // The temporary, closed and handed over, when it lies on the file system of `target` and
  // holds exactly `encoded`; otherwise it is removed and nullopt returned. After WriteAhead,
  // only from work handed to the same writer after it.
  std::optional<std::filesystem::path> TakeIfHolds(const EncodedDICOMFile& encoded,
                                                   const std::filesystem::path& target);

 private:
  bool Open();
  bool Start(std::uint8_t context);
  void Drop();

  std::filesystem::path folder_, temporary_;
  std::string sop_class_, sop_instance_;
  PDU_Service& association_;
  std::unique_ptr<platform::WritableFile> file_;
  std::vector<std::uint8_t> first_;  // the first fragment, until a second one comes
  std::uint8_t first_context_ = 0;
  bool held_first_ = false;
  FileWriter* writer_ = nullptr;             // set by WriteAhead
  std::unique_ptr<EncodedDICOMFile> ahead_;  // what WriteAhead writes before first_
  bool written_ahead_ = false;
  bool started_ = false;
  bool failed_ = false;
};

// Removes the temporaries in `folder` that a process no longer running left (its id is in the
// name); returns how many. A temporary that is still being written stays: even when removed,
// its store would only find it gone and write the file itself.
int RemoveStaleArrivals(const std::filesystem::path& folder);

}  // namespace tarvo
