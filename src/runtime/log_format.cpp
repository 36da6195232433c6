#include "runtime/log_format.h"

#include <cstdio>
#include <cwchar>

#include "runtime/conversion.h"
#include "runtime/text.h"

namespace tarvo {
namespace {

constexpr const char* kHexDigits = "0123456789abcdef";

bool NotControl(unsigned char c) { return c >= 0x20 && c != 0x7F; }
bool NotControlOrTab(unsigned char c) { return NotControl(c) || c == '\t'; }

// How a conversion takes its argument from the list.
enum class Argument {
  kNone,
  kInt,
  kLong,
  kLongLong,
  kSize,
  kIntMax,
  kPtrDiff,
  kDouble,
  kLongDouble,
  kPointer,
  kText,
  kCount
};

struct LetterRule {
  std::string_view letters;
  Argument plain;  // without a length modifier
};

// The C conversions and what each takes; integer ones follow their length modifier.
constexpr LetterRule kLetters[] = {
    {"diouxXc", Argument::kInt}, {"fFeEgGaA", Argument::kDouble}, {"s", Argument::kText},
    {"p", Argument::kPointer},   {"n", Argument::kCount},
};

Argument IntegerOfLength(std::string_view length) {
  if (length == "l") return Argument::kLong;
  if (length == "ll" || length == "q") return Argument::kLongLong;
  if (length == "z") return Argument::kSize;
  if (length == "j") return Argument::kIntMax;
  if (length == "t") return Argument::kPtrDiff;
  return Argument::kInt;  // none, "h" and "hh" are passed as int
}

Argument ArgumentOf(const Conversion& c) {
  for (const LetterRule& rule : kLetters) {
    if (rule.letters.find(c.letter) == std::string_view::npos) continue;
    if (rule.plain == Argument::kInt && c.letter != 'c') return IntegerOfLength(c.length);
    if (rule.plain == Argument::kDouble && c.length == "L") return Argument::kLongDouble;
    return rule.plain;
  }
  return Argument::kNone;
}

// One conversion printed through the C library with its one argument.
template <typename T>
std::string Piece(const std::string& spec, T value) {
  char small[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int n = std::snprintf(small, sizeof small, spec.c_str(), value);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, std::size_t(n));
  std::string text(std::size_t(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), spec.c_str(), value);
#pragma GCC diagnostic pop
  text.pop_back();
  return text;
}

std::string Convert(const Conversion& c, Argument kind, va_list* args) {
  const int width = c.width == Conversion::kStar ? va_arg(*args, int) : 0;
  const int precision = c.precision == Conversion::kStar ? va_arg(*args, int) : -1;
  const std::string spec = c.Spec(width, precision);
  switch (kind) {
    case Argument::kInt:
      return Piece(spec + c.length + c.letter, va_arg(*args, int));
    case Argument::kLong:
      return Piece(spec + c.length + c.letter, va_arg(*args, long));
    case Argument::kLongLong:
      return Piece(spec + "ll" + c.letter, va_arg(*args, long long));
    case Argument::kSize:
      return Piece(spec + "z" + c.letter, va_arg(*args, std::size_t));
    case Argument::kIntMax:
      return Piece(spec + "j" + c.letter, va_arg(*args, std::intmax_t));
    case Argument::kPtrDiff:
      return Piece(spec + "t" + c.letter, va_arg(*args, std::ptrdiff_t));
    case Argument::kDouble:
      return Piece(spec + c.letter, va_arg(*args, double));
    case Argument::kLongDouble:
      return Piece(spec + "L" + c.letter, va_arg(*args, long double));
    case Argument::kPointer:
      return Piece(spec + "p", va_arg(*args, void*));
    case Argument::kText: {
      const char* text = va_arg(*args, const char*);
      if (!text) text = "(null)";
      if (spec == "%") return text;  // the common plain %s needs no printf
      return Piece(spec + "s", text);
    }
    case Argument::kCount:
      (void)va_arg(*args, void*);  // the count is never stored
      return {};
    case Argument::kNone:
      break;
  }
  return {};
}

}  // namespace

std::string EscapeControlBytes(std::string_view outside) {
  return text::HexEscaped(outside, &NotControl, "\\x", kHexDigits);
}

std::string FormatLogText(const char* format, va_list args) {
  const std::string_view f = format ? format : "";
  va_list list;
  va_copy(list, args);
  std::string out;
  for (std::size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      const std::size_t next = f.find('%', i);
      out.append(f.substr(i, next - i));
      i = next == std::string_view::npos ? f.size() : next;
      continue;
    }
    const Conversion c = ReadConversion(f, i);
    const Argument kind = ArgumentOf(c);
    if (c.letter == '%') {
      out += '%';
    } else if (kind == Argument::kNone) {
      out.append(f.substr(i, c.end - i));
    } else {
      std::string piece = Convert(c, kind, &list);
      const bool is_text = c.letter == 's' || c.letter == 'c';
      const bool closes = c.end == f.size() && piece.ends_with('\n');
      if (closes) piece.pop_back();
      out += is_text ? EscapeControlBytes(piece) : piece;
      if (closes) out += '\n';
    }
    i = c.end;
  }
  va_end(list);
  return out;
}

std::string LogLineText(std::string_view line) {
  const bool closes = line.ends_with('\n');
  if (closes) line.remove_suffix(1);
  std::string out = text::HexEscaped(line, &NotControlOrTab, "\\x", kHexDigits);
  if (closes) out += '\n';
  return out;
}

}  // namespace tarvo
