// The converter macros: a '%' and a letter in a statement, replaced by a value of the object,
// the association, the database, the clock or a lookup file, with the optional range
// "[a,b]" / "[,n]" and case ('^' upper, '~' lower) modifiers after it.
//
// Values are data. The quoting modes say where the expanded text lands, and each value is made
// safe for that place alone: the literal text around the macros is left as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "convert/run_context.h"

namespace tarvo::convert {

enum class MacroQuoting {
  kPlain,  // values as they are (conditions, set values, texts written to files)
  kPath,   // part of a file or folder name: '/' and '\' in a value become '_', and a value that
           // would form a "." or ".." level becomes "_"; %f, %p and %b (stored files) stay
  kLua,    // a Lua chunk: inside a string literal a value is escaped for it, elsewhere it
           // becomes a string literal of its own
};

// Expands the macros of `text`. With `statement_start` a '{' or '}' at its start is dropped
// with the blanks after it. Double quotes are copied and toggle the quote state; two quotes in
// a row inside quotes are both dropped (so quoted texts written back to back join).
// `inside_quotes`: the text is an operand that began after an opening quote.
std::string ExpandMacros(RunContext& ctx, std::string_view text,
                         MacroQuoting quoting = MacroQuoting::kPlain, bool statement_start = false,
                         bool inside_quotes = false);

// The operand text after the statement's keyword, from the statement as written (the loop
// matched the keyword there), so that no value can move an operand's bounds: each operand is
// expanded on its own.
struct Operands {
  std::string_view text;
};
Operands AfterKeyword(const Statement& statement);

// An operand of `operands`, expanded with `quoting`.
std::string ExpandOperand(RunContext& ctx, const Operands& operands, std::string_view operand,
                          MacroQuoting quoting = MacroQuoting::kPlain, bool inside_quotes = false);

// Whether `text` holds a macro that yields a value (anything but %%, %[, %^, %~, %n and %t):
// a name with one in it would be chosen by a value.
bool HasValueMacro(std::string_view text);

// Splits `text` into words at blanks as written (double quotes group a word and are removed),
// then expands each word: a value stays inside its word, whatever blanks or quotes it holds.
// The argument vector of a program.
std::vector<std::string> ExpandWords(RunContext& ctx, std::string_view text);

// The first word of `text` as ExpandWords cuts it, before expansion (its quotes included).
std::string_view FirstWord(std::string_view text);

// A value made safe as part of a path (see kPath).
std::string PathSafeValue(std::string_view value);

}  // namespace tarvo::convert
