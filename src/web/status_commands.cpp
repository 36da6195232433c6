#include "web/status_commands.h"

#include <cstdint>
#include <span>

#include "codec/private_compression.h"
#include "devices/free_space.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/state.h"
#include "platform/files.h"
#include "query/clients.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/status_string.h"
#include "runtime/temp_file.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "uidmods/uid_changes.h"
#include "web/format.h"

namespace tarvo::web {
namespace {

// Writes a report to its listing target: an answer file when the target is empty, one that
// starts with `cgi_head` for "cgi" and with "<pre>" for "pre", else the file the target names
// (then nothing is answered).
void WriteToTarget(CommandCall& call, const std::string& target, std::string_view cgi_head,
                   const std::string& text) {
  std::string out;
  std::string file = target;
  if (target.empty() || target == "cgi" || target == "pre") {
    file = NewTempFile(".txt");
    if (target == "cgi") out = std::string(cgi_head);
    if (target == "pre") out = "<pre>";
  }
  out += text;
  if (!platform::ReplaceFile(file, out, platform::FileSync::kUnsynced)) {
    ConsoleSink.Printf("*** cannot write %s\n", file.c_str());
    return;
  }
  if (file != target) call.answer_file = file;
}

}  // namespace

// "echo:" AE[,target]
void EchoCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  const std::string& ae = fields[0];
  const std::string text = ae + (SendCEcho(ae) ? " is UP" : " is DOWN");
  WriteToTarget(call, FieldAt(fields, 1).value_or(""), "Content-type: text/html\n\n<pre>", text);
}

// "status_string:" [target]
void StatusStringCommand(CommandCall& call) {
  if (call.arguments == "cgi") {
    WriteToTarget(call, "cgi", "Content-type: text/plain\n\n<pre>", StatusString() + " ");
    // The reply drops the pad blank again when the length is odd.
    if (!call.answer_file.empty()) call.command.replace(0, 10, "text/plain");
    return;
  }
  WriteToTarget(call, call.arguments, "", StatusString());
}

void LuaCommand(CommandCall& call) {
  ScriptData data;
  data.PDU = &call.association;
  data.CommandObject = &call.request;
  data.PeerAddress = call.peer;
  const std::optional<std::string> result = lua::RunLua(call.association, call.arguments, data);
  if (result) call.answer_text = *result;
  // A chunk that names a file in `returnfile` answers with that file, which is then deleted.
  ScriptData lookup;
  lookup.PDU = &call.association;
  const std::optional<std::string> file =
      lua::RunLua(call.association, "return returnfile", lookup);
  if (file && !file->empty()) call.answer_file = *file;
}

void DebugLevelCommand(CommandCall& call) { SetDebugLevel(LeadingNumber(call.arguments)); }

void TestModeCommand(CommandCall& call) {
  // The text becomes part of stored file names: it may not name another folder.
  for (const char c : call.arguments) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      ConsoleSink.Printf("*** testmode: refused a text with a folder separator or control byte\n");
      return;
    }
  }
  SetTestModeSuffix(call.arguments);
}

void BrowsePatientCommand(CommandCall& call) {
  ConsoleSink.Printf("Browse patient: %s\n", call.arguments.c_str());
}

void GetFreeStoreCommand(CommandCall& call) {
  const auto fields = CutFields(call.arguments, ',', 2);
  const std::string& device = fields[0];
  int free = -1;
  const struct {
    std::string_view kind;
    unsigned (*space)(unsigned);
  } kinds[] = {{"MAG", &MAGFreeSpace}, {"CACHE", &CACHEFreeSpace}, {"MIRROR", &MIRRORFreeSpace}};
  for (const auto& k : kinds) {
    if (!text::StartsWithNoCase(device, k.kind)) continue;
    const int number = LeadingNumber(std::string_view(device).substr(k.kind.size()));
    if (number >= 0) free = static_cast<int>(k.space(static_cast<unsigned>(number)));
    break;
  }
  const auto format = FieldAt(fields, 1);
  call.answer_text = FormatValues(format ? std::string_view(*format) : "%d", {free});
}

void GenUidCommand(CommandCall& call) { call.answer_text = GenUID(); }

void ChangeUidCommand(CommandCall& call) {
  std::string uid;
  if (ChangeUID(call.arguments, "--changeuid", uid)) call.answer_text = uid;
}

void ChangeUidBackCommand(CommandCall& call) {
  std::string uid;
  if (ChangeUIDBack(call.arguments, uid)) call.answer_text = uid;
}

void ChecksumCommand(CommandCall& call) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(call.arguments.data());
  call.answer_text = std::to_string(codec::ComputeCRC(std::span(bytes, call.arguments.size())));
}

void QuitCommand(CommandCall&) { ExitProgram(0); }

}  // namespace tarvo::web
