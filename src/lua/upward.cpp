#include "lua/upward.h"

#include <cstdio>

#include "runtime/not_yet.h"
#include "runtime/snapshot.h"

namespace tarvo::lua {
namespace {

LuaUpward Defaults() {
  LuaUpward upward;
  upward.send_server_command = [](std::string_view, const std::string*) {
    SayNotYetOnce("the server-command client; servercommand and configuration writes do nothing");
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

Snapshot<LuaUpward>& Installed() {
  static auto* upward = [] {
    auto* made = new Snapshot<LuaUpward>;  // used until exit
    made->Set(Defaults());
    return made;
  }();
  return *upward;
}

}  // namespace

void SetLuaUpward(LuaUpward upward) {
  Installed().Update([&](LuaUpward& installed) {
    if (upward.send_server_command)
      installed.send_server_command = std::move(upward.send_server_command);
    if (upward.write_web_output) installed.write_web_output = std::move(upward.write_web_output);
    if (upward.cgi_param) installed.cgi_param = std::move(upward.cgi_param);
  });
}

std::shared_ptr<const LuaUpward> CurrentLuaUpward() { return Installed().Get(); }

}  // namespace tarvo::lua
