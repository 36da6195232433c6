#include "lua/upward.h"

#include <cstdio>
#include <mutex>
#include <set>

#include "runtime/log.h"

namespace tarvo::lua {
namespace {

void NotYet(std::string_view what) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> said;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!said.insert(std::string(what)).second) return;
  }
  ConsoleSink.Write("*** not yet: " + std::string(what) + "\n");
}

LuaUpward Defaults() {
  LuaUpward upward;
  upward.send_server_command = [](std::string_view, const std::string*) {
    NotYet("the server-command client; servercommand and configuration writes do nothing");
    return std::optional<std::string>();
  };
  // Outside the web program there is no page and no request: output goes to standard
  // output, and every parameter is absent.
  upward.write_web_output = [](std::string_view text, bool) {
    std::fwrite(text.data(), 1, text.size(), stdout);
  };
  upward.cgi_param = [](std::optional<std::string_view>, std::string_view fallback) {
    return std::string(fallback);
  };
  return upward;
}

LuaUpward& Installed() {
  static LuaUpward upward = Defaults();
  return upward;
}

}  // namespace

void SetLuaUpward(LuaUpward upward) {
  LuaUpward& installed = Installed();
  if (upward.send_server_command)
    installed.send_server_command = std::move(upward.send_server_command);
  if (upward.write_web_output) installed.write_web_output = std::move(upward.write_web_output);
  if (upward.cgi_param) installed.cgi_param = std::move(upward.cgi_param);
}

const LuaUpward& CurrentLuaUpward() { return Installed(); }

}  // namespace tarvo::lua
