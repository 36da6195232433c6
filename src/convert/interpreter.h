// The statement loop of the converter language, shared by the import interpreter
// (ExecuteConverter) and the export interpreter: splitting a line into statements, braces and
// skipped statements, expansion, and dispatch through a statement table.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "convert/run_context.h"

namespace tarvo::convert {

// A statement's handler: runs it and answers true, or answers false when the statement is not
// this one after all (the table search then goes on), e.g. "retry" outside the RejectedImage
// converters.
using StatementHandler = bool (*)(RunContext& ctx, const Statement& statement);

struct StatementEntry {
  // Compared without regard to case with the start of the expanded statement; holds the blank
  // or double quote that must follow the word where there is one ("write \"", "set ").
  std::string_view keyword;
  StatementHandler run;
  bool exact = false;  // the keyword must be the whole statement
};

struct LoopRules {
  std::span<const StatementEntry> table;
  // A non-empty statement that no entry took.
  StatementHandler otherwise = nullptr;
  // After a statement: whether `status` ends the line.
  bool (*ends_line)(int status) = nullptr;
};

// Cuts the first statement off `line`: up to the first ';' outside double quotes, the blanks
// after the ';' skipped; "lua:" outside quotes before any such ';' keeps the whole line one
// statement. `rest` receives what follows (empty after the last statement).
std::string_view SplitStatement(std::string_view line, std::string_view& rest);

// Runs `line` in `ctx` (whose status, statement index and end flag it uses and leaves) and
// returns the status.
int RunStatementLoop(RunContext& ctx, std::string_view line, const LoopRules& rules);

// The statement table and rules of ExecuteConverter, in test order.
const LoopRules& ImportRules();

// Runs converter text as a nested run (number kCallerText, fresh status and statement index,
// the same object, command, association and storage); its status. Refused past kMaxNesting.
int RunNestedText(RunContext& ctx, std::string_view text);

// Reads [scripts] entry `name` (1024 bytes); nullopt when absent or empty.
std::optional<std::string> ScriptsEntry(std::string_view name);

}  // namespace tarvo::convert
