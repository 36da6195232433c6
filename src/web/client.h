// The server-command client: one association to the running server per command, the command
// in a C-ECHO request, the answer from the response.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {
class PDU_Service;
}  // namespace tarvo

namespace tarvo::web {

// What one command brought back.
struct CommandReply {
  // 1: no association, the request could not be sent or no response came; -1: the response
  // carried an answer; 0: it carried none.
  int result = 1;
  std::optional<std::string> answer;
  // Why the command failed (result 1), in words for the user; empty otherwise.
  std::string failure;
  // The server ran the command and it failed: the "***" lines the server wrote about it, each
  // ending in a line end (the response's status 0x0110 and its Error Comment); empty otherwise.
  std::string refusal;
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

// Commands to one server over one association: opened by the first command, kept for the
// next (each command its own C-ECHO request), released when the session ends. A command
// that fails closes it, so the next one opens a new association; nothing is sent twice.
class CommandSession {
 public:
  CommandSession(std::string address, std::string port);
  ~CommandSession();
  CommandSession(const CommandSession&) = delete;
  CommandSession& operator=(const CommandSession&) = delete;

  const std::string& Address() const { return address_; }
  const std::string& Port() const { return port_; }
  // As SendServerCommandTo.
  CommandReply Send(std::string_view log_text, std::string_view command, const std::string* upload);
  // Releases the association now; the next command opens a new one.
  void End();

 private:
  std::uint16_t NextMessageId();

  std::string address_, port_;
  std::unique_ptr<PDU_Service> pdu_;  // set while the association is open
  std::uint16_t message_id_ = 0;
};

// The text with every blank inside an anchor tag written as "%20": from two bytes after an
// "<A" (not at the very start of the text) up to the next '>'.
std::string EscapeLinkBlanks(std::string_view text);

// An answer as HTML mode writes it to a page: less its last byte when that is a zero byte
// and the length is even (the pad of an odd text), then with EscapeLinkBlanks.
std::string HtmlAnswer(std::string_view answer);

// The answer as a script receives it: a last blank or zero byte of an answer of two or more
// bytes is left out.
std::string ScriptAnswer(std::string answer);

}  // namespace tarvo::web
