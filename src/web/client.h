// The server-command client: one association to the running server per command, the command
// in a C-ECHO request, the answer from the response.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

// What one command brought back.
struct CommandReply {
  // 1: no association, the request could not be sent or no response came; -1: the response
  // carried an answer; 0: it carried none.
  int result = 1;
  std::optional<std::string> answer;
};

// Sends `command` (left out when empty) with `log_text` for the server's console (left out
// when empty) and, when `upload` is given, those bytes as the uploaded file, to the command
// target (CommandTargetIP) at the TCPPort setting.
CommandReply SendServerCommand(std::string_view log_text, std::string_view command,
                               const std::string* upload);

// As SendServerCommand, to the server at `address`:`port`.
CommandReply SendServerCommandTo(std::string_view address, std::string_view port,
                                 std::string_view log_text, std::string_view command,
                                 const std::string* upload);

// The text with every blank inside an anchor tag written as "%20": from two bytes after an
// "<A" (not at the very start of the text) up to the next '>'.
std::string EscapeLinkBlanks(std::string_view text);

// The answer as a script receives it: a last blank or zero byte of an answer of two or more
// bytes is left out.
std::string ScriptAnswer(std::string answer);

}  // namespace tarvo::web
