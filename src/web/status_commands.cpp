#include "web/status_commands.h"

#include <cstdint>
#include <mutex>
#include <span>

#include "archival/zip_cleanup.h"
#include "codec/private_compression.h"
#include "devices/free_space.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/main_host.h"
#include "lua/state.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "query/clients.h"
#include "runtime/config.h"
#include "runtime/exit.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/statistics.h"
#include "runtime/status_string.h"
#include "runtime/temp_file.h"
#include "runtime/test_mode.h"
#include "runtime/text.h"
#include "runtime/uid.h"
#include "uidmods/uid_changes.h"
#include "web/escape.h"
#include "web/format.h"
#include "web/status_report.h"

namespace tarvo::web {
namespace {

// Writes a report to its listing target: an answer file when the target is empty, one that
// starts with `cgi_head` for "cgi" and with "<pre>" for "pre", else the file the target names
// (then nothing is answered). Where the answer is a web page (an HTML head, "pre") the report
// is escaped as page text: it carries titles and values from peers.
void WriteToTarget(CommandCall& call, const std::string& target, std::string_view cgi_head,
                   const std::string& text) {
  std::string out;
  std::string file = target;
  bool page = false;
  if (target.empty() || target == "cgi" || target == "pre") {
    file = NewTempFile(".txt");
    if (target == "cgi") out = std::string(cgi_head);
    if (target == "pre") out = "<pre>";
    page = target == "pre" || (target == "cgi" && cgi_head.find("text/html") != std::string::npos);
  }
  out += page ? EscapeHtml(text) : text;
  if (!platform::ReplaceFile(file, out, platform::FileSync::kUnsynced)) {
    ConsoleSink.Printf("*** cannot write %s: %s\n", file.c_str(),
                       platform::LastErrorText().c_str());
    return;
  }
  if (file != target) call.answer_file = file;
}

// Points the console sink, and with `debug_too` the debug sink, at `target` after closing both:
// a UDP port at the operator console host, a named pipe ("\\" first), else a file that gets
// time-stamped lines. The zip thread archives log files, so it runs only while they are files.
void RepointLogs(const std::string& target, bool debug_too) {
  DebugSink.Close();
  ConsoleSink.Close();
  const auto each = [&](auto&& point) {
    point(ConsoleSink);
    if (debug_too) point(DebugSink);
  };
  if (!target.empty() && target[0] >= '0' && target[0] <= '9') {
    const std::string host = CurrentSettings()->OperatorConsole;
    each([&](LogSink& sink) {
      sink.SetTimeStamp(false);
      (void)sink.OnUDP(host, target);
    });
    StopZipThread();
  } else if (!target.empty() && target[0] == '\\') {
    each([&](LogSink& sink) {
      sink.SetTimeStamp(false);
      sink.OnPipe(target);
    });
    StopZipThread();
  } else {
    each([&](LogSink& sink) {
      sink.OnFile(InBaseDir(target));
      sink.SetTimeStamp(true);
    });
    StartZipThread();
  }
}

// The script-data record of a server command's chunk.
ScriptData CommandScriptData(CommandCall& call, ExtendedPDU_Service* host) {
  ScriptData data;
  data.PDU = host;
  data.CommandObject = &call.request;
  data.PeerAddress = call.peer;
  return data;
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
  // A chunk that names a file in `returnfile` answers with that file, which is then deleted.
  // The association's state lives on between its commands (the web program sends several on
  // one), so an earlier command's file name is forgotten first.
  ScriptData lookup;
  lookup.PDU = &call.association;
  (void)lua::RunLua(call.association, "returnfile = nil", lookup);
  ScriptData data = CommandScriptData(call, &call.association);
  const std::optional<std::string> result = lua::RunLua(call.association, call.arguments, data);
  if (result) call.answer_text = *result;
  const std::optional<std::string> file =
      lua::RunLua(call.association, "return returnfile", lookup);
  if (file && !file->empty()) call.answer_file = *file;
}

void LuaStartCommand(CommandCall& call) {
  // The client gets no answer: its connection ends before the chunk runs, for however long.
  (void)call.association.Link.Close();
  LuaCommand(call);
  call.answer_text.clear();
  if (!call.answer_file.empty()) platform::RemoveFile(call.answer_file);
  call.answer_file.clear();
}

void GlobalLuaCommand(CommandCall& call) {
  std::lock_guard<std::mutex> hold(LuaLock());
  ScriptData data = CommandScriptData(call, &GlobalHost());
  const std::optional<std::string> result = lua::RunLua(GlobalHost(), call.arguments, data);
  if (result) call.answer_text = *result;
}

// "display_status:" [target]
void DisplayStatusCommand(CommandCall& call) {
  WriteToTarget(call, call.arguments, "Content-type: text/html\n\n<pre>", ServerStatusText());
}

// The level of this moment and the one each new association starts with.
void DebugLevelCommand(CommandCall& call) {
  const int level = LeadingNumber(call.arguments);
  ChangeSettings([level](Settings& s) { s.DebugLevel = level; });
  SetDebugLevel(level);
}

void DebugLogOnCommand(CommandCall& call) { RepointLogs(call.arguments, true); }

void LogOnCommand(CommandCall& call) { RepointLogs(call.arguments, false); }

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

void SafeQuitCommand(CommandCall&) {
  // This command's own association stays open until the process ends.
  WaitForOpenAssociations(1);
  ExitProgram(0);
}

void CheckLargestMallocCommand(CommandCall&) {
  constexpr std::size_t kStep = 10485760;
  for (int i = 0; i < 1000; ++i) {
    if (!platform::CanAllocate(static_cast<std::size_t>(i) * kStep)) {
      ConsoleSink.Printf("Largest malloc = %d MB\n", i * 10 - 10);
      return;
    }
  }
  // Every try succeeded: the largest is at least the last one.
  ConsoleSink.Printf("Largest malloc = %d MB\n", 999 * 10);
}

}  // namespace tarvo::web
