// The result of one server command.
#pragma once

#include <string>

namespace tarvo {

// An answer of the server-command dispatcher: a text, or a file to send and delete (the file
// wins when both are set), and the "***" lines that the command wrote while it ran: its
// refusal or failure, which its sender is told.
struct CommandAnswer {
  std::string text;
  std::string file;
  std::string refusal;
};

}  // namespace tarvo
