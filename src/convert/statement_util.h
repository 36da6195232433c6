// Helpers the statement files share.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "convert/macros.h"
#include "convert/run_context.h"

namespace tarvo::convert {

// A statement that runs programs, Lua or converter text, or names files, whose keyword came
// from a macro value rather than from the converter's text: refused with a "***" line (true).
bool RefusedFromValue(const RunContext& ctx, const Statement& s, const Operands& operands);

// A converter file's text (call, script files), kept while the file stays the same; nullopt
// when it cannot be read.
std::optional<std::string> ReadConverterFile(const std::string& name);

// `text` cut at the first " to " (lower case) or, failing that, " TO ": before and after.
bool SplitAtTo(std::string_view text, std::string_view& before, std::string_view& after);

}  // namespace tarvo::convert
