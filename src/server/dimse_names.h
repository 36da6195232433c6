// Names the server uses around the toolkit's DIMSE messages: command fields, statuses, the
// private elements of its own protocol, and a response class for any SOP class.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/data/uid.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/messages.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo {

// The toolkit's command fields, and what the server adds to them.
namespace command {
using namespace dimse::command;
inline constexpr std::uint16_t kNone = 0xFFFF;  // a command without a CommandField
using dimse::kNoDataSet;
}  // namespace command

namespace status {
using dimse::status::kPending;
using dimse::status::kSuccess;
inline constexpr std::uint16_t kCancel = 0xFE00;
inline constexpr std::uint16_t kWarning = 0xB000;
inline constexpr std::uint16_t kUnableToProcess = 0xC000;
}  // namespace status

// Elements of the system's private group that commands carry.
namespace servertag {
inline constexpr Tag kLogText = tag::ServerLogText;
inline constexpr Tag kCommand = tag::ServerCommand;
inline constexpr Tag kAnswer = tag::ServerCommandAnswer;
inline constexpr Tag kUpload = tag::ServerCommandUpload;
inline constexpr Tag kAnswerValue{0x9999, 0x0403};
inline constexpr Tag kMaxImages{0x9999, 0x0500};
inline constexpr Tag kMaxLevel{0x9999, 0x0600};
inline constexpr Tag kCompression{0x9999, 0x0700};
inline constexpr Tag kScript{0x9999, 0x0900};
inline constexpr Tag kCallingTitle{0x9999, 0x0A00};
inline constexpr Tag kPart{0x9999, 0x0B00};
}  // namespace servertag

inline constexpr char kVerificationUID[] = "1.2.840.10008.1.1";

// The command field of `request`, kNone when it has none.
std::uint16_t CommandField(const DICOMObject& request);

// A UID element's value without the padding (a zero byte or, from careless peers, a blank).
std::string UidOf(const DICOMObject& object, Tag t);

// A response message class answering for the SOP class of `request`: the toolkit's writers
// take the class from GetUID.
template <typename Response>
class ResponseOf : public Response {
 public:
  explicit ResponseOf(const DICOMObject& request)
      : uid_(std::string_view(UidOf(request, tag::AffectedSOPClassUID))) {}
  bool GetUID(UID& uid) override {
    uid = uid_;
    return true;
  }

 private:
  UID uid_;
};

}  // namespace tarvo
