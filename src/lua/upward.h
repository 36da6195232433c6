// What scripts need of the layers above scripting: the server-command client, the web
// program's output and request. The server installs the command client, the web program its
// page and request. Until then the command client writes one "*** not yet" line and gives no
// answer; the output goes to standard output and the request has no parameters.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::lua {

struct LuaUpward {
  // Sends a server command to the running server (optionally with a file's contents); the
  // answer, or none when nothing came back.
  std::function<std::optional<std::string>(std::string_view command, const std::string* upload)>
      send_server_command;
  // Writes to the web program's output (a server's answer, a page line): as it stands, or in
  // the client's HTML form.
  std::function<void(std::string_view answer, bool html)> write_web_output;
  // The web request: without a name its raw data, else the parameter's value or the fallback.
  std::function<std::string(std::optional<std::string_view> name, std::string_view fallback)>
      cgi_param;
};

// Replaces the installed calls; members left empty keep their defaults.
void SetLuaUpward(LuaUpward upward);
// The installed calls; the version taken stays valid however long it is held.
std::shared_ptr<const LuaUpward> CurrentLuaUpward();

}  // namespace tarvo::lua
