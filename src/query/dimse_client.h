// The requester side of the messages that query and retrieve sends itself:
// association set-up to a peer of the AE title map, and the command sets of
// C-FIND, C-MOVE, C-ECHO and C-CANCEL requests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/dimse/command_set.h"
#include "dicomlib/dimse/services.h"
#include "dicomlib/net/pdu_service.h"

namespace tarvo::dimse_client {

using dimse::kNoDataSet;
using dimse::command::kCCancelRQ;
using dimse::command::kCEchoRQ;
using dimse::command::kCFindRQ;
using dimse::command::kCFindRSP;
using dimse::command::kCMoveRQ;
using dimse::command::kCMoveRSP;
using dimse::status::kPending;
inline constexpr uint16_t kDataSet = dimse::kDataSetFollows;

inline constexpr std::string_view kApplicationContext = tarvo::net::kApplicationContextUID;
inline constexpr std::string_view kVerification = sop::kVerification;
inline constexpr std::string_view kPatientRootFind = sop::kPatientRootFind;
inline constexpr std::string_view kStudyRootFind = sop::kStudyRootFind;
inline constexpr std::string_view kWorkListFind = sop::kModalityWorklistFind;
inline constexpr std::string_view kPatientRootMove = sop::kPatientRootMove;
inline constexpr std::string_view kStudyRootMove = sop::kStudyRootMove;

// Sets up and connects `pdu` to `address`:`port` with the own AE title as
// calling and `called` as called title, proposing `syntaxes`. A receive
// time-out of 0 keeps the association's default. True when accepted.
bool Open(PDU_Service& pdu, std::string_view called, const std::string& address,
          const std::string& port, std::initializer_list<std::string_view> syntaxes,
          int timeout_seconds = 0);

// Command elements; each replaces an element of its tag.
void PutUS(DICOMObject& command, Tag tag, uint16_t value);
void PutText(DICOMObject& command, Tag tag, std::string_view text, char pad);
// 16 characters, padded with blanks (the title cut to 16).
void PutAETitle(DICOMObject& command, Tag tag, std::string_view title);
// A request's command set: class, command field, message ID, medium priority
// (not for a C-ECHO) and the data set type.
void MakeRequest(DICOMCommandObject& command, std::string_view sop_class, uint16_t field,
                 uint16_t message_id, bool with_data);

// Sends the command set, then the data set when given, on the context of
// `sop_class`. True when both were sent.
bool Send(PDU_Service& pdu, DICOMCommandObject& command, std::string_view sop_class,
          DICOMDataObject* data);

// A 16-bit command value, or nothing when absent or empty.
std::optional<uint16_t> Get16(const DICOMObject& command, Tag tag);
// True unless the command's data set type says that no data set follows.
bool AnnouncesData(const DICOMObject& command);

}  // namespace tarvo::dimse_client
