// The result of one server command.
#pragma once

#include <string>

namespace tarvo {

// An answer of the server-command dispatcher: a text, or a file to send and delete (the file
// wins when both are set).
struct CommandAnswer {
  std::string text;
  std::string file;
};

}  // namespace tarvo
