// What one server command works with, and the helpers that the command families share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dicomlib/data/object.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "web/command_answer.h"

namespace tarvo::web {

struct CommandContext {
  std::string& command;   // the whole text; a command may write a marker over its start
  std::string_view name;  // the command's name, colon included
  std::string arguments;  // the text after the colon
  ExtendedPDU_Service& association;
  DICOMCommandObject& request;
  std::uint32_t peer_address;  // IPv4, network order
  int thread_number;
  CommandAnswer& answer;
};

// The comma-separated fields of `text`, at most `limit` (the last keeps further commas).
std::vector<std::string> SplitFields(std::string_view text, char separator = ',',
                                     std::size_t limit = 0);

// A decimal number from the start of `text` (blanks skipped, a sign allowed, 0 without digits).
int Number(std::string_view text);

// The field `index`, or nothing when the text has fewer fields.
std::optional<std::string> Field(const std::vector<std::string>& fields, std::size_t index);

}  // namespace tarvo::web
