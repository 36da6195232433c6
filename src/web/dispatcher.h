// Executes the server commands that a C-ECHO request carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "web/command_answer.h"

namespace tarvo::web {

// The longest command text the server takes.
inline constexpr std::size_t kMaxCommandLength = 63999;

// Runs one command on the association's thread and leaves its answer in `answer`. A command
// runs only for the peers InstructingPeers admits; from any other peer it is refused with a
// "***" line naming the address, and the result is false (the request is answered as an
// ordinary echo). True otherwise, also for a name that no command has (no effect, no answer).
bool ExecuteServerCommand(std::string& command, ExtendedPDU_Service& association,
                          DICOMCommandObject& request, std::uint32_t peer_address,
                          int thread_number, CommandAnswer& answer);

// The names of all commands, in the order they are tested.
std::vector<std::string_view> CommandNames();

}  // namespace tarvo::web
