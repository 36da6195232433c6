// The statement loop: splitting, braces, skipping, expansion and dispatch.
#include "convert/interpreter.h"

#include "convert/live_values.h"
#include "convert/macros.h"
#include "convert/statement_util.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/text.h"

namespace tarvo::convert {
namespace {

// "lua:" outside quotes at `i`.
bool LuaColonAt(std::string_view line, std::size_t i) {
  return i + 4 <= line.size() && text::EqualsNoCase(line.substr(i, 4), "lua:");
}

// A leading '{' or '}' and the blanks after it.
std::string_view WithoutLeadingBrace(std::string_view statement) {
  if (statement.empty() || (statement[0] != '{' && statement[0] != '}')) return statement;
  statement.remove_prefix(1);
  while (!statement.empty() && statement[0] == ' ') statement.remove_prefix(1);
  return statement;
}

bool Matches(const StatementEntry& entry, std::string_view statement) {
  return entry.exact ? text::EqualsNoCase(statement, entry.keyword)
                     : text::StartsWithNoCase(statement, entry.keyword);
}

// Runs the statement whose keyword the written text starts with. A keyword that only the
// expanded text shows came from a value: nothing runs.
void Dispatch(RunContext& ctx, Statement statement, const LoopRules& rules) {
  for (const StatementEntry& entry : rules.table) {
    if (!Matches(entry, statement.written)) continue;
    statement.keyword = entry.keyword;
    if (entry.run(ctx, statement)) return;
  }
  statement.keyword = {};
  if (statement.expanded.empty()) return;
  for (const StatementEntry& entry : rules.table) {
    if (Matches(entry, statement.expanded) && !Matches(entry, statement.written)) {
      RefuseMadeByValue(ctx, statement);
      return;
    }
  }
  if (rules.otherwise) rules.otherwise(ctx, statement);
}

}  // namespace

std::string_view SplitStatement(std::string_view line, std::string_view& rest) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == ';') {
      std::size_t next = i + 1;
      while (next < line.size() && line[next] == ' ') ++next;
      rest = line.substr(next);
      return line.substr(0, i);
    } else if (!quoted && (c == 'l' || c == 'L') && LuaColonAt(line, i)) {
      break;  // a Lua chunk keeps the rest of the line, ';' included
    }
  }
  rest = {};
  return line;
}

int RunStatementLoop(RunContext& ctx, std::string_view line, const LoopRules& rules) {
  int depth = 0;
  ctx.end_run = false;
  while (true) {
    if (depth > 0 || ctx.status == kSkipNext) {
      if (!line.empty() && line[0] == '{') {
        ctx.status = kNotRun;
        ++depth;
      } else if (!line.empty() && line[0] == '}') {
        ctx.status = kNotRun;
        if (depth > 0) --depth;  // a stray '}' never drives the depth below 0
      }
    }
    std::string_view rest;
    const std::string_view raw = SplitStatement(line, rest);
    if (depth > 0) {
      LogRun(ctx, DebugSink, " skipped\n");
    } else if (ctx.status == kSkipNext) {
      ctx.status = kNotRun;
      LogRun(ctx, DebugSink, " not executed because of previous statement\n");
    } else {
      // Only a statement that runs is expanded: a macro may run Lua or read the database.
      const std::string expanded = ExpandMacros(ctx, raw, MacroQuoting::kPlain, true);
      Dispatch(ctx, Statement{WithoutLeadingBrace(raw), expanded, {}}, rules);
    }
    if (ctx.end_run || rest.empty()) return ctx.status;
    line = rest;
    ++ctx.statement;
    if (rules.ends_line && rules.ends_line(ctx.status)) return ctx.status;
  }
}

int RunNestedText(RunContext& ctx, std::string_view text) {
  if (NestedRuns() >= kMaxNesting) {
    ConsoleSink.Printf("*** %s: converters nested more than %d deep; not run\n",
                       ctx.Prefix().c_str(), kMaxNesting);
    return ctx.status;
  }
  const std::string modality = ctx.values->Modality(), station = ctx.values->StationName();
  const std::string sop = ctx.values->SOPInstanceUID(), patient = ctx.values->PatientID();
  DICOMDataObject* object = ctx.Object();
  if (!object) return ctx.status;
  return ExecuteConverter(ctx.command, object, kCallerText, modality.c_str(), station.c_str(),
                          sop.c_str(), patient.c_str(), ctx.association, ctx.storage, text);
}

std::optional<std::string> ScriptsEntry(std::string_view name) {
  std::string value = GetIniString("scripts", name, "", ConfigFile(), 1024);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string RunContext::Prefix() const {
  return std::string(family) + "converter" + std::to_string(index) + "." +
         std::to_string(statement);
}

void LogRun(const RunContext& ctx, LogSink& sink, std::string_view rest) {
  // The text carries expanded statements and names, so values: only the line end is ours.
  const bool line_end = !rest.empty() && rest.back() == '\n';
  if (line_end) rest.remove_suffix(1);
  sink.Write(ctx.Prefix() + LogText(rest) + (line_end ? "\n" : ""));
}

}  // namespace tarvo::convert
