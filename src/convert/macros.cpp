// The macro expander.
#include "convert/macros.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <optional>

#include "codec/private_compression.h"
#include "convert/upcalls.h"
#include "dicomlib/data/element_ref.h"
#include "dicomlib/data/object.h"
#include "dicomlib/data/tags.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "query/db_query.h"
#include "query/worklist_query.h"
#include "runtime/text.h"
#include "runtime/uid.h"

namespace tarvo::convert {
namespace {

// What a macro gave: literal text the statement's author wrote (%%, %n, ...), a value, or a
// stored file's name (which keeps its folder levels in a path).
enum class Kind { kLiteral, kValue, kStoredFile };

// One macro's result on its way from Macro to ExpandMacros, where `kind` decides how it is
// written. With kValue as the default, a case that sets no kind, even an unknown letter, still
// gets the quoting of its place.
struct Piece {
  std::string text;
  Kind kind = Kind::kValue;
};

// The Lua lexical state of the text written so far, so that a value can be made a string there.
class LuaLexer {
 public:
  // Has to see what goes into the output, in order and with the quoted values included, because
  // Quote relies on the state reached so far.
  void FeedText(std::string_view text) {
    for (char c : text) Feed(c);
  }

  // `value` as it must be written at this point of the chunk to stay a string.
  std::string Quote(std::string_view value) const {
    switch (state_) {
      case State::kShortString:
        return Escaped(value);
      case State::kLongString: {
        // Long strings know no escapes, so the value leaves the long string, stands as a short
        // string of its own and the long string is opened again at the same level. Inside [=[ ...
        // ]=] the value a"b becomes ]=].."a\034b"..[=[ and the text after it reads on as before.
        const std::string equals(static_cast<std::size_t>(level_), '=');
        return "]" + equals + "]..\"" + Escaped(value) + "\"..[" + equals + "[";
      }
      case State::kLineComment:
      case State::kLongComment: {
        // No line end, and no bracket: a "[[" would turn a line comment into a long one, or
        // break a long comment (nested brackets do not compile).
        std::string out(value);
        for (char& c : out)
          if (c == '\n' || c == '\r' || c == ']' || c == '[') c = ' ';
        return out;
      }
      case State::kCode:
        break;
    }
    // In code the value brings its own quotes: x = %i with the ID 12 gives x = "12", a string and
    // not a number or a name.
    return "\"" + Escaped(value) + "\"";
  }

 private:
  enum class State { kCode, kShortString, kLongString, kLineComment, kLongComment };

  // Every byte but letters, digits and a few harmless signs as a three-digit escape.
  static std::string Escaped(std::string_view value) {
    std::string out;
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == ' ' || c == '.' || c == ',' || c == '_' || c == '-' || c == ':' ||
          c == '/' || c == '^' || c == '+' || c == '=' || c == '@') {
        out.push_back(static_cast<char>(c));
      } else {
        char escape[8];
        // Lua reads up to three digits after the backslash, so the padding matters: a line end
        // followed by 5 is written \0105, whereas \105 would be read as the letter i.
        std::snprintf(escape, sizeof escape, "\\%03u", c);
        out += escape;
      }
    }
    return out;
  }

  void Feed(char c) {
    switch (state_) {
      case State::kCode:
        // A '[' was seen and may open a long string. Each '=' raises the level, a second '[' opens
        // it ("[==[" gives level 2), and any other character cancels the attempt and is then
        // treated as ordinary code.
        if (open_ >= 0) {
          if (c == '=') {
            ++open_;
            return;
          }
          if (c == '[') {
            state_ = State::kLongString;
            level_ = open_;
            open_ = close_ = -1;
            return;
          }
          open_ = -1;
        }
        // Two dashes in a row start a comment; `comment_` at -1 records that a '[' standing right
        // here could still make it a long one.
        if (dash_ && c == '-') {
          state_ = State::kLineComment;
          comment_ = -1;
          dash_ = false;
          return;
        }
        dash_ = c == '-';
        if (c == '"' || c == '\'') {
          state_ = State::kShortString;
          quote_ = c;
          escape_ = false;
        } else if (c == '[') {
          open_ = 0;
        }
        return;
      case State::kShortString:
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == quote_ || c == '\n') {
          // A line end also ends a short string unless a backslash stands before it, so an
          // unclosed quote does not swallow the lines that follow.
          state_ = State::kCode;
        }
        return;
      case State::kLongString:
      case State::kLongComment:
        if (close_ >= 0) {
          if (c == '=') {
            ++close_;
            return;
          }
          // The level has to match: "]]" does not close a string opened with "[=[".
          if (c == ']' && close_ == level_) {
            state_ = State::kCode;
            close_ = -1;
            return;
          }
          close_ = -1;
        }
        // Also reached after a failed attempt, because the ']' that broke it may begin the real
        // closer: in "]]=]" at level 1 the second ']' does.
        if (c == ']') close_ = 0;
        return;
      case State::kLineComment:
        if (comment_ == -1) {
          if (c == '[') {
            comment_ = 0;
            return;
          }
          // Once another character follows "--", the comment stays a line comment. That character
          // still falls through to the line end test below, so a bare "--" ends with its line.
          comment_ = -2;
        } else if (comment_ >= 0) {
          if (c == '=') {
            ++comment_;
            return;
          }
          if (c == '[') {
            state_ = State::kLongComment;
            level_ = comment_;
            comment_ = -2;
            close_ = -1;
            return;
          }
          comment_ = -2;
        }
        if (c == '\n') state_ = State::kCode;
        return;
    }
  }

  State state_ = State::kCode;
  char quote_ = 0;
  bool escape_ = false;
  bool dash_ = false;
  int open_ = -1;     // code: after '[' and this many '='
  int close_ = -1;    // long string or comment: after ']' and this many '='
  int comment_ = -2;  // line comment: -1 just after "--", >= 0 after "--[" and '='s
  int level_ = 0;     // level of the long string or comment
};

// Reads an integer as the C library's %d does: blanks, a sign, digits. False without digits.
bool ReadInt(std::string_view text, std::size_t& i, int& out) {
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const std::size_t start = i;
  long long value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    if (value < 1000000000LL) value = value * 10 + (text[i] - '0');
    ++i;
  }
  // On failure `i` may already be past blanks and a sign; a caller that wants to try another
  // reading has to reset it, as ApplyRange does.
  if (i == start) return false;
  out = static_cast<int>(negative ? -value : value);
  return true;
}

// The range modifier at `i` ("[a,b]" or "[,n]") applied to `value`; `i` moves past its ']'.
// Nothing is consumed when no range stands there.
void ApplyRange(std::string_view text, std::size_t& i, std::string& value) {
  if (i >= text.size() || text[i] != '[') return;
  const std::size_t close = text.find(']', i);
  if (close == std::string_view::npos) return;
  const std::string_view inside = text.substr(i + 1, close - i - 1);
  std::size_t k = 0;
  int a = 0, b = 0;
  const long long size = static_cast<long long>(value.size());
  // Positions count from 0 and both ends are included: "[2,4]" on CT12345 gives 123. Every
  // malformed form returns before `i` moves, so the bracket text is then copied as ordinary text.
  if (ReadInt(inside, k, a)) {
    if (k >= inside.size() || inside[k] != ',') return;
    ++k;
    if (!ReadInt(inside, k, b)) return;
    if (a < 0) a = 0;
    // With b below a the value stays whole, yet the range is still consumed. A start past the end
    // empties the value, and an end past it is cut to the last character.
    if (b >= a) {
      if (a >= size) {
        value.clear();
      } else {
        const long long end = std::min<long long>(b, size - 1);
        value = value.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(end - a + 1));
      }
    }
  } else {
    k = 0;
    while (k < inside.size() && std::isspace(static_cast<unsigned char>(inside[k]))) ++k;
    if (k >= inside.size() || inside[k] != ',') return;
    ++k;
    int n = 0;
    if (!ReadInt(inside, k, n)) return;
    // "[,n]" keeps the last n characters: "[,3]" on CT12345 gives 345. A value no longer than n
    // stays whole, and zero or less empties it.
    if (n <= 0) {
      value.clear();
    } else if (n < size) {
      value = value.substr(static_cast<std::size_t>(size - n));
    }
  }
  i = close + 1;
}

// `used` receives how much of `rest` the tag reference took; Macro adds it to its position, so the
// reference does not show up in the output.
std::string TagText(DICOMDataObject* object, std::string_view rest, std::size_t& used) {
  ElementText out;
  used = GetTagValueText(object, rest, out);
  return out.text;
}

// Same layout as the C library's ctime, without its line end; %e pads a one-digit day with a
// blank.
std::string CtimeNow() {
  const std::tm now = platform::LocalTimeNow();
  char buffer[64] = {};
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &now);
  return buffer;
}

// %q with a database level: P, S, E or W and a tag of exactly nine characters.
std::string DatabaseLookup(DICOMDataObject* object, char level, std::string_view tag) {
  // Only the first nine characters count, as in 0010,0020: four hex digits, a comma, four hex
  // digits. Anything else yields an empty text and no query runs.
  if (!object || tag.size() < 9 || tag[4] != ',') return {};
  for (std::size_t k = 0; k < 9; ++k)
    if (k != 4 && !IsHexDigit(tag[k])) return {};
  const auto group = static_cast<std::uint16_t>(HexToInt(tag.substr(0, 4), 4));
  const auto element = static_cast<std::uint16_t>(HexToInt(tag.substr(5, 4), 4));
  std::vector<Tag> keys;
  const char* name = "";
  switch (level) {
    case 'P':
      name = "PATIENT";
      keys = {tag::PatientID};
      break;
    case 'S':
      name = "STUDY";
      keys = {tag::PatientID, tag::StudyInstanceUID};
      break;
    case 'E':
      name = "SERIES";
      keys = {tag::PatientID, tag::StudyInstanceUID, tag::SeriesInstanceUID};
      break;
    default:
      name = "MODALITYWORKLIST";
      keys = {tag::AccessionNumber};
      break;
  }
  DICOMDataObject query;
  query.SetStringVR(tag::QueryRetrieveLevel, name);
  for (const Tag key : keys) {
    const VR* vr = object->GetVR(key);
    // Each key of the level has to be present and filled in the object. One left empty would match
    // every value and could bring back another patient's or study's record.
    if (!vr || vr->empty()) return {};
    query.Push(VR::Copy(key.group, key.element, vr->bytes(), vr->TypeCode));
  }
  // An empty element asks the query to return that attribute. It is left out when the wanted tag
  // is already one of the keys, which would otherwise stand in the query twice.
  if (!query.GetVR(group, element)) query.Push(std::make_unique<VR>(group, element, 0, false));
  QueryResults results;
  int ran = 0;
  switch (level) {
    case 'P':
      ran = QueryOnPatient(query, results);
      break;
    case 'S':
      ran = QueryOnStudy(query, results);
      break;
    case 'E':
      ran = QueryOnSeries(query, results);
      break;
    default:
      ran = QueryOnModalityWorkList(query, results);
      break;
  }
  // Only the first record is used, however many match; no match and a failed query both yield an
  // empty text.
  if (!ran || results.records.empty()) return {};
  const VR* found = results.records.front()->GetVR(group, element);
  if (!found || found->empty()) return {};
  return std::string(text::TrimRight(found->text(), " "));
}

// The lookup file "aliasfileqC.txt": value, tab, replacement per line.
std::string AliasLookup(char letter, std::string value) {
  const std::string name = std::string("aliasfileq") + letter + ".txt";
  const auto contents = platform::ReadTextFile(name);
  // Without a lookup file, or without a matching line in it, the value comes back unchanged and
  // not empty.
  if (!contents) return value;
  std::string_view rest = *contents;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.size() > 1023) line = line.substr(0, 1023);
    // The carriage return goes before the split, so a file with Windows line ends does not leave
    // one at the end of the replacement.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    // The whole text before the first tab has to equal the value, without regard to case, and the
    // first such line wins. The replacement runs to the end of the line, further tabs included.
    if (text::EqualsNoCase(line.substr(0, tab), value)) return std::string(line.substr(tab + 1));
  }
  return value;
}

std::string SlotText(ExtendedPDU_Service* association, char letter) {
  if (!association) return {};
  // The letters x, y and z select slots 0, 1 and 2, so no other letter may be passed in.
  const auto& slot = association->ScriptVar(static_cast<std::size_t>(letter - 'x'));
  if (!slot) return {};
  std::string_view value = *slot;
  const std::size_t zero = value.find('\0');
  if (zero != std::string_view::npos) value = value.substr(0, zero);
  return std::string(text::TrimRight(value, " "));
}

// The macro whose letter is at `i` (just after the '%'); `i` moves past what it consumes.
Piece Macro(RunContext& ctx, std::string_view text, std::size_t& i) {
  // The caller has made sure that a character stands at `i`. Letters work in either case: %V is
  // %v.
  const char letter = text::LowerAscii(text[i++]);
  const std::string_view rest = text.substr(i);
  std::size_t used = 0;
  Piece piece;
  MacroValues& values = *ctx.values;
  switch (letter) {
    case '%':
    case '[':
    case '^':
    case '~':
      return {std::string(1, letter), Kind::kLiteral};
    case 'n':
      return {"\n", Kind::kLiteral};
    case 't':
      return {"\t", Kind::kLiteral};
    case 'a': {
      const std::string value = TagText(ctx.Object(), rest, used);
      const auto crc = codec::ComputeCRC(
          std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
      piece.text = std::to_string(crc);
      break;
    }
    case 'b':
    case 'f':
    case 'p': {
      piece.kind = Kind::kStoredFile;
      const std::string file = values.ObjectFile();
      // For /data/p1/img.dcm, %f gives the whole path, %p gives /data/p1 and %b gives img, with
      // only the last extension removed.
      const std::size_t slash = file.rfind('/');
      if (letter == 'f') {
        piece.text = file;
      } else if (letter == 'p') {
        if (slash != std::string::npos) piece.text = file.substr(0, slash);
      } else if (slash != std::string::npos) {
        piece.text = file.substr(slash + 1);
        const std::size_t dot = piece.text.rfind('.');
        if (dot != std::string::npos) piece.text.resize(dot);
      }
      break;
    }
    case 'c':
      piece.text = values.CalledAE();
      break;
    case 'd':
      piece.text = CtimeNow();
      break;
    case 'e': {
      const std::string value = TagText(ctx.Object(), rest, used);
      std::string replaced;
      if (!value.empty() && ChangeUID(value, "percente", replaced)) piece.text = replaced;
      break;
    }
    case 'g':
      piece.text = GenUID();
      break;
    case 'i':
      piece.text = values.PatientID();
      break;
    case 'm':
      piece.text = values.Modality();
      break;
    case 'o':
      piece.text = values.SOPInstanceUID();
      break;
    case 'q': {
      // When lookups are not offered, nothing after the 'q' is consumed, and the level and tag go
      // on as ordinary text.
      if (!values.HasLookupsAndSlots() || rest.empty()) break;
      const char level = text::UpperAscii(rest[0]);
      if (level == 'P' || level == 'S' || level == 'E' || level == 'W') {
        // One level letter and nine tag characters, as in %qP0010,0010, are consumed even when the
        // lookup finds nothing. P, S, E and W in either case therefore cannot name a lookup file.
        used = std::min<std::size_t>(10, rest.size());
        piece.text = DatabaseLookup(ctx.Object(), level, rest.substr(1));
      } else {
        std::size_t tag_used = 0;
        const std::string value = TagText(ctx.Object(), rest.substr(1), tag_used);
        used = 1 + tag_used;
        piece.text = AliasLookup(rest[0], value);
      }
      break;
    }
    case 'r': {
      const std::string value = TagText(ctx.Object(), rest, used);
      std::string old;
      if (!value.empty() && ChangeUIDBack(value, old)) piece.text = old;
      break;
    }
    case 's':
      piece.text = values.StationName();
      break;
    case 'u':
      piece.text = values.CallingAE();
      break;
    case 'v':
      piece.text = TagText(ctx.Object(), rest, used);
      break;
    case 'x':
    case 'y':
    case 'z':
      if (values.HasLookupsAndSlots()) piece.text = SlotText(ctx.association, letter);
      break;
    default:
      break;
  }
  i += used;
  return piece;
}

}  // namespace

std::string PathSafeValue(std::string_view value) {
  std::string out(value);
  // Separators are replaced first, then the whole value is tested: ../x becomes .._x, while a
  // value that is just .. becomes a single underscore.
  for (char& c : out)
    if (c == '/' || c == '\\') c = '_';
  if (out == "." || out == "..") out = "_";
  return out;
}

std::string ExpandMacros(RunContext& ctx, std::string_view text, MacroQuoting quoting,
                         bool statement_start, bool inside_quotes) {
  std::string out;
  out.reserve(text.size() + 32);
  std::size_t i = 0;
  // The statement loop strips the same brace and blanks from the written text, so both forms of a
  // statement start at the keyword when the table is searched.
  if (statement_start && !text.empty() && (text[0] == '{' || text[0] == '}')) {
    i = 1;
    while (i < text.size() && text[i] == ' ') ++i;
  }
  LuaLexer lua;
  auto literal = [&](std::string_view piece) {
    out += piece;
    if (quoting == MacroQuoting::kLua) lua.FeedText(piece);
  };
  bool quoted = inside_quotes;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // Tested only while inside quotes: "a""b" comes out as "ab", whereas an empty "" that begins
      // outside quotes is copied with both its quotes.
      if (quoted && i + 1 < text.size() && text[i + 1] == '"') {
        quoted = false;
        i += 2;
        continue;
      }
      quoted = !quoted;
      literal("\"");
      ++i;
      continue;
    }
    if (c != '%') {
      const std::size_t start = i;
      while (i < text.size() && text[i] != '%' && text[i] != '"') ++i;
      literal(text.substr(start, i - start));
      continue;
    }
    ++i;
    if (i >= text.size()) break;  // a '%' at the very end yields nothing
    Piece piece = Macro(ctx, text, i);
    // The range works on the raw value, before the case change and before any quoting. Cutting
    // afterwards could split an escape or drop a closing quote.
    ApplyRange(text, i, piece.text);
    if (i < text.size() && (text[i] == '^' || text[i] == '~')) {
      piece.text = text[i] == '^' ? text::UpperAscii(piece.text) : text::LowerAscii(piece.text);
      ++i;
    }
    if (piece.kind == Kind::kLiteral) {
      literal(piece.text);
    } else if (quoting == MacroQuoting::kLua) {
      // Quoted for the state before the value, then fed to the lexer, so that the state also
      // covers the quotes and brackets just added.
      const std::string quoted_value = lua.Quote(piece.text);
      out += quoted_value;
      lua.FeedText(quoted_value);
    } else if (quoting == MacroQuoting::kPath && piece.kind == Kind::kValue) {
      out += PathSafeValue(piece.text);
    } else {
      out += piece.text;
    }
  }
  return out;
}

Operands AfterKeyword(const Statement& statement) {
  // Only the keyword's length is needed, since the loop matched it at the start of the written
  // text. With the empty keyword that `otherwise` handlers see, the whole statement is the operand
  // text.
  const std::size_t length = statement.keyword.size();
  return {statement.written.size() >= length ? statement.written.substr(length)
                                             : std::string_view{}};
}

std::string ExpandOperand(RunContext& ctx, const Operands& /*operands*/, std::string_view operand,
                          MacroQuoting quoting, bool inside_quotes) {
  // An operand is no statement start, so a brace at its beginning is kept as text.
  return ExpandMacros(ctx, operand, quoting, false, inside_quotes);
}

bool HasValueMacro(std::string_view text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    // This list has to agree with the literal cases of Macro. A letter unknown to both counts as a
    // value here.
    const char letter = text::LowerAscii(text[i + 1]);
    if (letter != '%' && letter != '[' && letter != '^' && letter != '~' && letter != 'n' &&
        letter != 't')
      return true;
    // In "%%i" the second '%' belongs to the literal; without this step it would be taken for the
    // start of %i.
    ++i;  // the literal's letter is no macro start
  }
  return false;
}

// Has to cut where ExpandWords cuts, or a check made on the first word would look at another text
// than the one that becomes the first argument. Text of blanks alone gives an empty word.
std::string_view FirstWord(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  std::size_t i = start;
  bool quoted = false;
  while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
    if (text[i] == '"') quoted = !quoted;
    ++i;
  }
  return text.substr(start, i - start);
}

std::vector<std::string> ExpandWords(RunContext& ctx, std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) break;
    std::string word;
    bool quoted = false;
    // Blanks inside quotes do not end the word, and an unclosed quote runs to the end of the text.
    // A lone "" still adds an empty word.
    while (i < text.size() && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
      if (text[i] == '"') {
        quoted = !quoted;
      } else {
        word.push_back(text[i]);
      }
      ++i;
    }
    // Expanded only after the cut: with the patient ID A B, the text prog %i gives two words, prog
    // and A B.
    words.push_back(ExpandMacros(ctx, word));
  }
  return words;
}

}  // namespace tarvo::convert
