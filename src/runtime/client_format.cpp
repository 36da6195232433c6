#include "runtime/client_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/conversion.h"

namespace tarvo {
namespace {

enum class Kind { kText, kSigned, kUnsigned, kCharacter, kPercent };

struct Rule {
  char letter;
  Kind kind;
};

constexpr Rule kRules[] = {
    {'s', Kind::kText},     {'d', Kind::kSigned},    {'i', Kind::kSigned},
    {'u', Kind::kUnsigned}, {'x', Kind::kUnsigned},  {'X', Kind::kUnsigned},
    {'o', Kind::kUnsigned}, {'c', Kind::kCharacter}, {'%', Kind::kPercent},
};

const Rule* RuleOf(char letter) {
  for (const Rule& rule : kRules)
    if (rule.letter == letter) return &rule;
  return nullptr;
}

long long NumberOf(const FormatValue& value) {
  return value.is_number ? value.number : std::strtoll(value.text.c_str(), nullptr, 10);
}

// The values of a format, taken one at a time.
class Values {
 public:
  explicit Values(const std::vector<FormatValue>& values) : values_(values) {}
  const FormatValue* Next() { return next_ < values_.size() ? &values_[next_++] : nullptr; }
  // A '*' width or precision: the next value's number, held at the bound.
  int Count() {
    const FormatValue* v = Next();
    const long long n = v ? NumberOf(*v) : 0;
    return static_cast<int>(
        std::clamp<long long>(n, -Conversion::kMaxCount, Conversion::kMaxCount));
  }

 private:
  const std::vector<FormatValue>& values_;
  std::size_t next_ = 0;
};

std::string Padded(std::string text, const Conversion& c, int width) {
  const bool left = c.LeftAligned() || width < 0;
  const auto size = static_cast<std::size_t>(std::min(std::abs(width), Conversion::kMaxCount));
  if (size <= text.size()) return text;
  const std::string fill(size - text.size(), ' ');
  return left ? text + fill : fill + text;
}

std::string Number(const std::string& spec, const Conversion& c, Kind kind, long long n) {
  char buffer[2 * Conversion::kMaxCount + 64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int written = kind == Kind::kSigned
                          ? std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), n)
                          : std::snprintf(buffer, sizeof buffer, (spec + "ll" + c.letter).c_str(),
                                          static_cast<unsigned long long>(n));
#pragma GCC diagnostic pop
  if (written <= 0) return {};
  return std::string(buffer, std::min<std::size_t>(std::size_t(written), sizeof buffer - 1));
}

}  // namespace

std::string FormatValues(std::string_view format, const std::vector<FormatValue>& values,
                         const FormatFilter& filter) {
  std::string out;
  Values next(values);
  for (std::size_t i = 0; i < format.size();) {
    if (format[i] != '%') {
      out += format[i++];
      continue;
    }
    const Conversion c = ReadConversion(format, i);
    const bool bare = c.end == i + 2;  // nothing between '%' and the letter
    i = c.end;
    const Rule* rule = RuleOf(c.letter);
    if (!rule) continue;
    if (rule->kind == Kind::kPercent) {
      if (bare) out += '%';
      continue;
    }
    const int width = c.width == Conversion::kStar ? next.Count() : c.width.value_or(0);
    const int precision =
        c.precision == Conversion::kStar ? next.Count() : c.precision.value_or(-1);
    const FormatValue* value = next.Next();
    if (!value) continue;
    std::string text;
    switch (rule->kind) {
      case Kind::kText:
        text = value->text.substr(0, precision < 0 ? std::string::npos : std::size_t(precision));
        break;
      case Kind::kCharacter:
        if (value->is_number) {
          text = std::string(1, static_cast<char>(value->number));
        } else {
          text = value->text.substr(0, 1);
        }
        break;
      default:
        out += Number(c.Spec(width, precision), c, rule->kind, NumberOf(*value));
        continue;
    }
    text = Padded(std::move(text), c, width);
    out += filter ? filter(out, text) : text;
  }
  return out;
}

}  // namespace tarvo
