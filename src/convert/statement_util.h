// Helpers the statement files share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/macros.h"
#include "convert/run_context.h"

namespace tarvo::convert {

// A statement whose keyword, or a name that it would run, comes from a macro value: it runs
// nothing, and one "***" line says so.
void RefuseMadeByValue(const RunContext& ctx, const Statement& s);

// Refuses (true, with RefuseMadeByValue) a program whose name, the first word of `words` as
// written, a value would give.
bool ProgramFromValue(const RunContext& ctx, const Statement& s, std::string_view words);

// Refuses (true, with RefuseMadeByValue) a compression code that runs a compression converter
// ("s0" to "s9") when a value chose it: like a program, such a code runs only as written.
bool ConverterCodeFromValue(const RunContext& ctx, const Statement& s,
                            std::string_view written_code, std::string_view code);

// A converter file's text (call, script files), kept while the file stays the same; nullopt
// when it cannot be read.
std::optional<std::string> ReadConverterFile(const std::string& name);

// `text` cut at the first " to " (lower case) or, failing that, " TO ": before and after.
bool SplitAtTo(std::string_view text, std::string_view& before, std::string_view& after);

}  // namespace tarvo::convert
