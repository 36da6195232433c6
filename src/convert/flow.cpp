// Statements of flow: conditions, running other converter text or Lua, and the statuses.
#include <cstdlib>
#include <string>

#include "convert/interpreter.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "convert/statements.h"
#include "convert/upcalls.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

// Lines of a converter file: trailing '\r' dropped, comments ('#', ';') and, when asked, empty
// lines skipped; each runs as a nested text, stopping after a line that ends with 2, 5 or 6.
void RunFileLines(RunContext& ctx, std::string_view contents, bool skip_empty) {
  while (!contents.empty()) {
    const std::size_t end = contents.find('\n');
    std::string_view line = contents.substr(0, end);
    contents = end == std::string_view::npos ? std::string_view{} : contents.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    if (skip_empty && line.empty()) continue;
    // Each line's status replaces the one before, so the file ends with that of its last line run.
    // kStop is not among the statuses that end the file: a stop ends its own line and the next one
    // still runs. A file that holds only comments leaves the status as it was.
    ctx.status = RunNestedText(ctx, line);
    if (ctx.status == kDestroy || ctx.status == kReturn || ctx.status == kReject) return;
  }
}

// `result` is the status the statement ends with unless the Lua run changes it, since callers copy
// data.result into ctx.status afterwards.
ConverterScriptData ScriptDataOf(RunContext& ctx, int result) {
  ConverterScriptData data;
  data.association = ctx.association;
  data.command = ctx.command;
  data.object = ctx.Object();
  data.number = ctx.number;
  data.modality = ctx.values->Modality();
  data.station = ctx.values->StationName();
  data.sop = ctx.values->SOPInstanceUID();
  data.patient = ctx.values->PatientID();
  data.storage = ctx.storage;
  data.result = result;
  return data;
}

// A Lua string literal of `text`, for a name the program puts into a chunk.
std::string LuaLiteral(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    // Without the backslash a quote in the name would end the literal early: it's becomes 'it\'s'.
    // A raw line break is not allowed in a quoted Lua string, so it is written as \n below.
    if (c == '\\' || c == '\'') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out + "'";
}

// A statement that sets the status, with its log line when one is due.
bool SetStatus(RunContext& ctx, int status, LogSink* sink, std::string_view line) {
  // The status is set whether or not a line is logged; the silent stop and the second destroy pass
  // a null sink.
  ctx.status = status;
  if (sink && ctx.LogExecutes()) LogRun(ctx, *sink, line);
  return true;
}

}  // namespace

bool IfStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  // The last quote closes the statement, so quotes inside the operands survive. From `a","b"` the
  // inner text is `a","b`; the separator at 1 gives a = `a`, and b starts at 1 + 3 = 4.
  const std::size_t last = operands.text.rfind('"');
  if (last == std::string_view::npos) return true;  // no closing quote: nothing happens
  const std::string_view inner = operands.text.substr(0, last);
  std::string_view a_text = inner, b_text;
  std::size_t separator = inner.find("\",\"");
  std::size_t skip = 3;
  if (separator == std::string_view::npos) {
    // The same separator with a blank after the comma is one character longer, hence the skip of
    // 4.
    separator = inner.find("\", \"");
    skip = 4;
  }
  if (separator != std::string_view::npos) {
    a_text = inner.substr(0, separator);
    b_text = inner.substr(separator + skip);
  }
  // Both sides are expanded after the split, so a value that contains `","` stays inside its own
  // operand. Without a separator the second operand is empty, which suits the tests that take only
  // one.
  const std::string a = ExpandOperand(ctx, operands, a_text, MacroQuoting::kPlain, true);
  const std::string b = ExpandOperand(ctx, operands, b_text, MacroQuoting::kPlain, true);
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, " executes: " + std::string(s.expanded) + "\n");

  // The table's keywords end in the opening quote.
  const std::string keyword = text::LowerAscii(s.keyword.substr(0, s.keyword.size() - 1));
  bool truth = true;
  if (keyword == "ifnotempty ") {
    truth = !a.empty();
  } else if (keyword == "ifempty ") {
    truth = a.empty();
  } else if (keyword == "ifequal ") {
    truth = a == b;
  } else if (keyword == "ifnotequal ") {
    truth = a != b;
  } else if (keyword == "ifmatch ") {
    truth = MatchFilter(a, b) != 0;
  } else if (keyword == "ifnotmatch ") {
    truth = MatchFilter(a, b) == 0;
  } else if (keyword == "ifnumequal ") {
    // atoi reads leading digits and gives 0 for anything else, so an empty value equals "0" and
    // "5mm" equals "5". This holds for all four numeric tests.
    truth = std::atoi(a.c_str()) == std::atoi(b.c_str());
  } else if (keyword == "ifnumnotequal ") {
    truth = std::atoi(a.c_str()) != std::atoi(b.c_str());
  } else if (keyword == "ifnumgreater ") {
    truth = std::atoi(a.c_str()) > std::atoi(b.c_str());
  } else if (keyword == "ifnumless ") {
    truth = std::atoi(a.c_str()) < std::atoi(b.c_str());
  } else if (keyword == "between ") {
    const int from = std::atoi(a.c_str()), to = std::atoi(b.c_str());
    const int hour = platform::LocalTimeNow().tm_hour;
    // The end hour is excluded, and a range whose end is below its start runs over midnight: 22 to
    // 6 is true at 23 and at 5 but false at 6. Equal hours are never true.
    truth = to >= from ? (from <= hour && hour < to) : (hour >= from || hour < to);
  }
  // A false condition only marks the next statement to be skipped; a true one leaves the status
  // alone.
  if (!truth) ctx.status = kSkipNext;
  return true;
}

bool CallStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  // The name is the converter's own text: one that a value would choose runs nothing.
  if (HasValueMacro(operands.text)) {
    RefuseMadeByValue(ctx, s);
    return true;
  }
  const std::string name = ExpandOperand(ctx, operands, operands.text);
  // A [scripts] entry wins over a converter file of the same name.
  if (const auto script = ScriptsEntry(name)) {
    ctx.status = RunNestedText(ctx, *script);
    return true;
  }
  const auto contents = ReadConverterFile(name);
  if (!contents) {
    ConsoleSink.Write("*** " + ctx.Prefix() + " script not found: " + LogText(name) + "\n");
    return true;
  }
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + name + "\n");
  // Empty lines are run too, each as an empty nested text; OtherStatement asks for them to be
  // skipped.
  RunFileLines(ctx, *contents, false);
  return true;
}

bool ScriptStatement(RunContext& ctx, const Statement& s) {
  const Operands operands = AfterKeyword(s);
  // Leaves the status untouched for an empty text; otherwise the status of the nested run replaces
  // it. The last character, cut off below, is the closing quote.
  if (operands.text.empty()) return true;
  // The text runs as written: its own run expands its macros, so values stay data there.
  ctx.status = RunNestedText(ctx, operands.text.substr(0, operands.text.size() - 1));
  return true;
}

// Handles two spellings: with a colon the chunk runs to the end of the statement, while the quoted
// form still carries its closing quote, which is cut off. Values are expanded with Lua quoting
// because they land inside program text.
bool LuaStatement(RunContext& ctx, const Statement& s) {
  const bool colon = s.keyword.ends_with(':');
  const Operands operands = AfterKeyword(s);
  std::string_view chunk = operands.text;
  if (!colon && !chunk.empty()) chunk.remove_suffix(1);
  const std::string code = ExpandMacros(ctx, chunk, MacroQuoting::kLua, false, !colon);
  // Starting from kNotRun, a chunk that sets no result ends the statement with that status,
  // whereas a Lua file starts from kDone.
  ConverterScriptData data = ScriptDataOf(ctx, kNotRun);
  RunLua(ctx.association, code, data);
  ctx.status = data.result;
  return true;
}

bool NopStatement(RunContext& ctx, const Statement& s) {
  if (ctx.LogExecutes()) LogRun(ctx, ConsoleSink, ": " + std::string(s.expanded) + "\n");
  return true;
}

bool StopStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kStop, &DebugSink, ": stop\n");
}

bool SilentStopStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kStop, nullptr, "");
}

bool ReturnStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kReturn, &DebugSink, ": return\n");
}

bool DestroyStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kDestroy, &ConsoleSink, ": destroyed received image\n");
}

bool Destroy2Statement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kDestroy, nullptr, "");
}

bool RejectStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kReject, &ConsoleSink, ": rejected received image\n");
}

// Works only in converters 2100 and 2200; under another number it returns false and changes
// neither status nor log.
bool RetryStatement(RunContext& ctx, const Statement&) {
  if (ctx.number != 2100 && ctx.number != 2200) return false;
  return SetStatus(ctx, kRetry, &ConsoleSink, ": retry storing rejected image\n");
}

// Has no check of the converter number, unlike retry.
bool DeferStatement(RunContext& ctx, const Statement&) {
  return SetStatus(ctx, kDefer, &ConsoleSink, ": defer for exportconverter\n");
}

bool OtherStatement(RunContext& ctx, const Statement& s) {
  // A [scripts] entry named as a whole, else a file name (with an argument in parentheses for
  // a Lua file). The name is the converter's own text; values may fill only the argument.
  const std::size_t paren = s.written.find('(');
  const std::string_view written_name = s.written.substr(0, paren);
  if (HasValueMacro(written_name)) {
    RefuseMadeByValue(ctx, s);
    return true;
  }
  // The entry is looked up by the whole expanded text, argument included, so a value anywhere in
  // the statement could otherwise choose which entry runs.
  if (!HasValueMacro(s.written)) {
    if (const auto script = ScriptsEntry(s.expanded)) {
      ctx.status = RunNestedText(ctx, *script);
      return true;
    }
  }
  const std::string name = ExpandMacros(ctx, written_name);
  std::string path = name;
  auto contents = ReadConverterFile(path);
  // A relative name is tried as it stands first and then below the base folder; an absolute one
  // gets a single try.
  if (!contents && !name.empty() && name[0] != '/') {
    path = BaseDir() + name;
    contents = ReadConverterFile(path);
  }
  if (!contents) {
    ConsoleSink.Write("*** " + ctx.Prefix() + " error: " + LogText(s.expanded) + "\n");
    return true;
  }
  // The test accepts ".lua" anywhere in the name. For such a file the contents read above only
  // prove that it exists, as dofile reads it again.
  if (name.find(".lua") != std::string::npos) {
    if (paren != std::string_view::npos) {
      const std::string expanded_argument = ExpandMacros(ctx, s.written.substr(paren + 1));
      std::string_view argument = expanded_argument;
      // Peels the argument in order: from `x.lua("a b")` the text after the parenthesis is `"a
      // b")`, then `"a b"`, then `a b`. The size test keeps a lone quote from counting as both
      // opening and closing one.
      if (!argument.empty() && argument.back() == ')') argument.remove_suffix(1);
      if (argument.size() >= 2 && argument.front() == '"' && argument.back() == '"')
        argument = argument.substr(1, argument.size() - 2);
      // Set before RunLua so that the script finds them when it starts, and only when the
      // statement has a parenthesis.
      SetLuaGlobal(ctx.association, "command_line", argument);
      SetLuaGlobal(ctx.association, "version", kVersionText);
    }
    // A relative name is joined to the base folder by Lua itself, through Global.basedir;
    // LuaLiteral keeps quotes in the name from ending the string.
    const std::string chunk = name[0] == '/' ? "dofile(" + LuaLiteral(name) + ")"
                                             : "dofile(Global.basedir.." + LuaLiteral(name) + ")";
    if (ctx.LogExecutes())
      DebugSink.Write("Importconverter" + std::to_string(ctx.index) + "." +
                      std::to_string(ctx.statement) + ": " + chunk + "\n");
    ConverterScriptData data = ScriptDataOf(ctx, kDone);
    RunLua(ctx.association, chunk, data);
    ctx.status = data.result;
    return true;
  }
  if (ctx.LogExecutes()) LogRun(ctx, DebugSink, ": " + path + "\n");
  RunFileLines(ctx, *contents, true);
  return true;
}

}  // namespace tarvo::convert
