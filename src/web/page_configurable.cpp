#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/sql_condition.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "lua/state.h"
#include "platform/files.h"
#include "runtime/log.h"
#include "web/cgi_output.h"
#include "web/cgi_page.h"
#include "web/client.h"
#include "web/escape.h"
#include "web/markup_answer.h"

namespace tarvo::web {
namespace {

constexpr std::size_t kMaxPageText = 999;  // a page line, also after substitution
constexpr std::size_t kMaxChunk = 511;     // an embedded Lua chunk
constexpr std::size_t kMaxExtraValue = 511;
constexpr int kMaxPageLines = 10000;

// Where a page variable's value comes from: the program and its settings, or the request
// (its parameters and the web server's environment), whose values are data in the page and
// are checked before a command carries them: every one as a plain field, object values also
// as naming a stored object (patient ID, ':' and UID), never a file, "graphic" without ':', "db" as
// one of the tables, "query" as a condition that the condition reader accepts.
enum class Origin { kProgram, kRequest, kRequestQuery, kObject, kGraphic, kTable, kCondition };

struct PageVariable {
  std::string_view line_name;  // between two '%' in page lines; empty: Lua only
  std::string_view lua_name;   // empty: page lines only
  std::optional<std::string> value;
  Origin origin;
};

std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Patient ID and UID of an object value "patient ID:UID", split at the last ':'.
struct ObjectParts {
  std::string patient, uid;
  bool given = false;
};

ObjectParts Split(std::string_view value) {
  const auto colon = value.rfind(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1)), true};
}

// The page variables in the order their substitutions are applied.
std::vector<PageVariable> PageVariables(CgiPage& page) {
  const ObjectParts study = Split(page.study), series = Split(page.series),
                    slice = Split(page.slice);
  const ObjectParts study2 = Split(page.study_encoded), series2 = Split(page.series_encoded),
                    slice2 = Split(page.slice_encoded);
  std::string patid, patid2;
  for (const ObjectParts* parts : {&study, &series, &slice})
    if (parts->given) patid = parts->patient;
  for (const ObjectParts* parts : {&study2, &series2, &slice2})
    if (parts->given) patid2 = parts->patient;

  const Origin kRequest = Origin::kRequest, kProgram = Origin::kProgram;
  std::vector<PageVariable> v = {
      {"%query_string%", "query_string", page.request.Query(), Origin::kRequestQuery},
      {"%server_name%", "server_name", Environment("SERVER_NAME"), kRequest},
      {"%script_name%", "script_name", Environment("SCRIPT_NAME"), kRequest},
      {"%path_translated%", "path_translated", Environment("PATH_TRANSLATED"), kRequest},
      {"%uploadedfile%", "uploadedfile", page.request.UploadedFile(), kProgram},
      {"%port%", "port", page.port, kRequest},
      {"%address%", "address", page.address, kRequest},
      {"%webcodebase%", "webcodebase", page.code_base, kProgram},
      {"%webscriptadress%", "webscriptadress", page.script_address, kProgram},
      {"", "webscriptaddress", page.script_address, kProgram},
      {"%extra%", "extra", page.link_params, kProgram},
      {"%server%", "", page.script_address + "?" + page.link_params, kProgram},
      {"%version%", "version", lua::VersionText(), kProgram},
      {"%mode%", "mode", page.mode, kRequest},
      // In page lines the plain name is the value as requested, in Lua the encoded one.
      {"%series%", "series2", page.series, Origin::kObject},
      {"%series2%", "series", page.series_encoded, Origin::kObject},
      {"%slice%", "slice2", page.slice, Origin::kObject},
      {"%slice2%", "slice", page.slice_encoded, Origin::kObject},
      {"%study%", "study2", page.study, Origin::kObject},
      {"%study2%", "study", page.study_encoded, Origin::kObject},
      {"%patid%", "patid2", patid, kRequest},
      {"%patid2%", "patid", patid2, kRequest},
      {"%seruid%", "seruid", series.uid, kRequest},
      {"%studyuid%", "studyuid", study.uid, kRequest},
      {"%sopuid%", "sopuid", slice.uid, kRequest},
      {"%size%", "size", page.size, kRequest},
      {"%dsize%", "dsize", page.dsize, kRequest},
      {"%compress%", "compress", page.compress, kRequest},
      {"%iconsize%", "iconsize", page.iconsize, kRequest},
      {"%graphic%", "graphic", page.graphic, Origin::kGraphic},
      {"%viewer%", "viewer", page.viewer, kRequest},
      {"%lw%", "lw", page.lw, kRequest},
      {"%query%", "query", page.query, Origin::kCondition},
      {"%db%", "db", page.db, Origin::kTable},
      {"%source%", "source", page.source, kRequest},
      {"%dest%", "dest", page.dest, kRequest},
      {"%patientidmatch%", "patientidmatch", page.patientidmatch, kRequest},
      {"%patientnamematch%", "patientnamematch", page.patientnamematch, kRequest},
      {"%studydatematch%", "studydatematch", page.studydatematch, kRequest},
      {"%startdatematch%", "startdatematch", page.startdatematch, kRequest},
  };
  return v;
}

// A request value that may go into a server command: none that would shift the command's
// fields, end it or name a file.
bool FitsCommand(std::string_view value, Origin origin) {
  switch (origin) {
    case Origin::kObject:
      return value.empty() || IsObjectValue(value);
    case Origin::kGraphic:
      return SplicesSafely(value, ",|:");
    case Origin::kTable:
      return value.empty() || (SplicesSafely(value) && ReadSqlTables(value));
    case Origin::kCondition:
      return SplicesSafely(value) && SendableCondition(value).has_value();
    default:
      return SplicesSafely(value);
  }
}

enum class Target { kPage, kCommand };

// Whether a command runs its text as Lua in the server.
bool RunsLua(std::string_view command) {
  for (const std::string_view name : {"lua:", "luastart:", "globallua:"})
    if (command.starts_with(name)) return true;
  return false;
}

// Where a value written after `chunk` lands in Lua text: in code, inside a quoted string, in a
// line comment, or inside a long string or comment ([[...]]), whose end a value could write.
enum class LuaPlace { kCode, kString, kComment, kLong };

// The length of a long bracket ("[[", "[=[", ...) opening at `at`, or 0.
std::size_t LongBracket(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return 0;
  std::size_t end = at + 1;
  while (end < text.size() && text[end] == '=') ++end;
  return end < text.size() && text[end] == '[' ? end + 1 - at : 0;
}

LuaPlace PlaceInLua(std::string_view chunk) {
  char quote = 0;
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    const char c = chunk[i];
    if (quote) {
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    const bool comment = c == '-' && i + 1 < chunk.size() && chunk[i + 1] == '-';
    const std::size_t open = comment ? i + 2 : i;
    if (const std::size_t length = LongBracket(chunk, open)) {
      const std::string close = "]" + std::string(length - 2, '=') + "]";
      const std::size_t end = chunk.find(close, open + length);
      if (end == std::string_view::npos) return LuaPlace::kLong;
      i = end + close.size() - 1;
      continue;
    }
    if (comment) return LuaPlace::kComment;
  }
  return quote ? LuaPlace::kString : LuaPlace::kCode;
}

// A value as the body of a Lua string literal: every byte but letters, digits, blanks and
// ".-_:/@" as a three-digit decimal escape (so a digit after it never joins it), and no quote,
// backslash or bracket of it counts as Lua.
std::string LuaStringBody(std::string_view value) {
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view(" .-_:/@").find(ch) != std::string_view::npos;
    if (plain) {
      out += ch;
    } else {
      const std::string digits = std::to_string(c);
      out += "\\" + std::string(3 - digits.size(), '0') + digits;
    }
  }
  return out;
}

// A request value in the Lua text of a command: inside a string its escaped body, in code or
// a line comment a string literal of its own (in a comment it can then open no long comment
// whose end lets code follow), so it stays a value; none inside a long bracket.
std::optional<std::string> LuaValue(std::string_view chunk, std::string_view value) {
  switch (PlaceInLua(chunk)) {
    case LuaPlace::kCode:
    case LuaPlace::kComment:
      return "\"" + LuaStringBody(value) + "\"";
    case LuaPlace::kString:
      return LuaStringBody(value);
    case LuaPlace::kLong:
      break;
  }
  return std::nullopt;
}

// The format that a "--" line's answer is checked against (ShownAnswer): the line as the page
// wrote it with each filled-in value a conversion of its own, so a value never adds a tag the
// answer may hold; with the "pre" target also the "<pre>" the server writes before its
// escaped text. Empty (every answer is text) when the written line holds no tag.
std::string AnswerFormat(std::string_view template_text, std::string_view written) {
  if (written.find('<') == std::string_view::npos && !written.ends_with(",pre") &&
      !written.ends_with("|pre"))
    return {};
  std::string format(template_text);
  if (written.ends_with(",pre") || written.ends_with("|pre")) format += "<pre>";
  return format;
}

// One page line while its variables are filled in. Filled-in values are kept apart from the
// page's own text: only the page's own text is searched for variable names, so a value never
// names another variable, starts a Lua block or an expression, or makes a line a command.
class LineText {
 public:
  LineText(std::string_view text, Target target) : target_(target) {
    if (!text.empty()) pieces_.push_back({std::string(text), false});
  }

  // Every occurrence of `pattern` in the page's own text replaced by `value`.
  void Replace(std::string_view pattern, const std::string& value, Origin origin) {
    if (pattern.empty()) return;
    std::vector<Piece> out;
    std::string written;  // the line up to here, as it will be written
    for (Piece& piece : pieces_) {
      if (piece.value) {
        written += piece.text;
        out.push_back(std::move(piece));
        continue;
      }
      std::string_view rest = piece.text;
      for (auto at = rest.find(pattern); at != std::string_view::npos; at = rest.find(pattern)) {
        if (at > 0) {
          out.push_back({std::string(rest.substr(0, at)), false});
          written += rest.substr(0, at);
        }
        std::string filled = Fill(written, value, origin);
        written += filled;
        out.push_back({std::move(filled), true});
        rest.remove_prefix(at + pattern.size());
      }
      if (!rest.empty()) {
        out.push_back({std::string(rest), false});
        written += rest;
      }
    }
    pieces_ = std::move(out);
  }

  // The name between the first two '%' of the page's own text that hold at least one
  // character between them; none when there is no such pair.
  std::optional<std::string> FirstPercentName() const {
    for (const Piece& piece : pieces_) {
      if (piece.value) continue;
      const std::string& t = piece.text;
      for (auto open = t.find('%'); open != std::string::npos;) {
        const auto close = t.find('%', open + 1);
        if (close == std::string::npos) break;
        if (close > open + 1) return t.substr(open + 1, close - open - 1);
        open = close;
      }
    }
    return std::nullopt;
  }

  // False once a request value unfit for a command was filled into a command line.
  bool Fits() const { return fits_; }

  std::string Text() const {
    std::string out;
    for (const Piece& piece : pieces_) out += piece.text;
    return out.substr(0, kMaxPageText);
  }

  // The page's own text with every filled-in value as a "%s" of its own.
  std::string Template() const {
    std::string out;
    for (const Piece& piece : pieces_) out += piece.value ? std::string("%s") : piece.text;
    return out;
  }

 private:
  struct Piece {
    std::string text;
    bool value;  // filled in, not the page's own text
  };

  std::string Fill(const std::string& written, const std::string& value, Origin origin) {
    if (origin == Origin::kProgram) return value;
    if (target_ == Target::kCommand) {
      if (!FitsCommand(value, origin)) fits_ = false;
      // The command's name is the page's own text, and so is the code of a Lua command.
      const std::size_t colon = written.find(':');
      if (colon == std::string::npos) fits_ = false;
      if (!fits_ || !RunsLua(written)) return value;
      auto filled = LuaValue(std::string_view(written).substr(colon + 1), value);
      if (!filled) fits_ = false;
      return filled.value_or("");
    }
    // In the page a request value is escaped for its place; it never begins a link with a
    // scheme of its own (javascript:, data:). The request text keeps its pairs in a link.
    const ValueForm form = FormAt(written);
    if (UnsafeLinkStart(written, value)) return {};
    if (origin == Origin::kRequestQuery &&
        (form == ValueForm::kLink || form == ValueForm::kLinkStart))
      return EscapeHtml(EscapeUrlQuery(value));
    return EscapeInMarkup(written, value);
  }

  Target target_;
  std::vector<Piece> pieces_;
  bool fits_ = true;
};

// A page: its section, its variables and the Lua state its code runs in.
class ConfigurablePage {
 public:
  ConfigurablePage(CgiPage& page, std::string section)
      : page_(page), section_(std::move(section)), variables_(PageVariables(page)) {}

  void ServeLuaPage(const std::string& source) {
    const std::string header = Header("");
    if (!header.empty()) page_.Line(header);
    // The script's console output, and its errors, are part of the page.
    ConsoleSink.OnStream(page_.env.output);
    SetGlobals();
    ScriptData record;
    record.PDU = &host_;
    (void)lua::RunLuaFile(host_, source, record);
    std::fflush(page_.env.output);
    ConsoleSink.OnStream(stderr);
  }

  void ServeLinePage(const std::vector<std::string>& lines, bool from_file) {
    page_.Line(Header("Content-type: text/html\n"));
    bool in_lua = false;
    std::string chunk;
    for (const std::string& line : lines) {
      if (in_lua) {
        const auto end = line.find("?>");
        if (end == std::string::npos) {
          AddToChunk(chunk, line + (from_file ? "\n" : ""));
          continue;
        }
        AddToChunk(chunk, line.substr(0, end));
        RunChunk(chunk);
        in_lua = false;
        // The closing line shows as one empty line; its code is not page text.
        page_.Line("");
        continue;
      }
      PageLine(line, in_lua, chunk);
    }
  }

 private:
  // The section's header, every '\' a line break.
  std::string Header(std::string_view fallback) const {
    std::string header = PageIni(section_, "header", fallback);
    for (char& c : header) {
      if (c == '\\') c = '\n';
    }
    return header;
  }

  static void AddToChunk(std::string& chunk, std::string_view text) {
    chunk += text;
    if (chunk.size() > kMaxChunk) chunk.resize(kMaxChunk);
  }

  // A line outside a Lua block.
  void PageLine(const std::string& line, bool& in_lua, std::string& chunk) {
    // An expression between "<%=" and "%>": the text before it, its value and the text after
    // it, each a line of its own.
    if (const auto open = line.find("<%="); open != std::string::npos) {
      if (const auto close = line.find("%>", open + 3); close != std::string::npos) {
        page_.Line(Expand(line.substr(0, open), Target::kPage, false).value_or(""));
        SetGlobals();
        page_.Line(lua::EvalLuaExpression(host_, nullptr, nullptr,
                                          line.substr(open + 3, close - open - 3)));
        page_.Line(Expand(line.substr(close + 2), Target::kPage, false).value_or(""));
        return;
      }
    }
    if (line.starts_with('#')) return;
    if (line.starts_with("--")) {
      // A server command, whose answer is part of the page; none when a request value in it
      // would change its fields.
      std::string format;
      if (const auto command = Expand(line.substr(2), Target::kCommand, true, &format)) {
        if (const auto answer = page_.Ask(*command))
          page_.Write(ShownAnswer(*answer, AnswerFormat(format, line)));
      }
      return;
    }
    if (const auto lua = line.find("<?lua"); lua != std::string::npos) {
      page_.Line(Expand(line.substr(0, lua), Target::kPage).value_or(""));
      chunk.clear();
      AddToChunk(chunk, line.substr(lua + 5) + "\n");
      in_lua = true;
      return;
    }
    page_.Line(Expand(line, Target::kPage).value_or(""));
  }

  // The page variables, then (`with_extra`) the first extra variable (a request parameter of
  // that name, else the section's key) filled into `text`; none for a command that a request
  // value does not fit.
  std::optional<std::string> Expand(std::string_view text, Target target, bool with_extra = true,
                                    std::string* template_text = nullptr) const {
    LineText line(text, target);
    for (const PageVariable& variable : variables_) {
      if (variable.line_name.empty() || !variable.value) continue;
      line.Replace(variable.line_name, *variable.value, variable.origin);
    }
    if (const auto name = with_extra ? line.FirstPercentName() : std::nullopt) {
      if (auto value = page_.request.Find(*name)) {
        line.Replace("%" + *name + "%", *value, Origin::kRequest);
      } else {
        static constexpr std::string_view kAbsent = "\x01";
        const std::string key = PageIni(section_, *name, kAbsent, kMaxExtraValue + 1);
        if (key != kAbsent) line.Replace("%" + *name + "%", key, Origin::kProgram);
      }
    }
    if (!line.Fits()) return std::nullopt;
    if (template_text) *template_text = line.Template();
    return line.Text();
  }

  // The page variables as Lua globals, set again before each run: the chunk sees them as
  // values and never as code.
  void SetGlobals() {
    for (const PageVariable& variable : variables_) {
      if (!variable.lua_name.empty()) lua::SetLuaGlobal(host_, variable.lua_name, variable.value);
    }
  }

  void RunChunk(const std::string& chunk) {
    SetGlobals();
    ScriptData record;
    record.PDU = &host_;
    (void)lua::RunLua(host_, chunk, record);
  }

  CgiPage& page_;
  std::string section_;
  std::vector<PageVariable> variables_;
  ExtendedPDU_Service host_;  // this request's Lua state
};

// The section's page text: its "line0", else its "source".
std::string PageText(std::string_view section) {
  if (section.empty()) return {};
  std::string text = PageIni(section, "line0", "", kMaxPageText + 1);
  if (text.empty()) text = PageIni(section, "source", "", kMaxPageText + 1);
  return text;
}

// A mode that may stand for the '*' of a page's file name: one name in the page's folder,
// never a folder level, a hidden name, a quote or a control character.
bool FitsFileName(std::string_view mode) {
  if (mode.starts_with('.')) return false;
  for (const char ch : mode) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || c == '\\' || c == '"' || c == '\'' || c == '`' || c < 0x20 || c == 0x7f)
      return false;
  }
  return true;
}

// The lines of a page file (a CR before a LF dropped), at most kMaxPageText characters a line
// (a longer line goes on in the next); none when the file cannot be read.
std::optional<std::vector<std::string>> FileLines(const std::string& file) {
  if (file.empty() || platform::IsFolder(file)) return std::nullopt;
  const auto bytes = platform::ReadFile(file);
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size() && lines.size() < static_cast<std::size_t>(kMaxPageLines)) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    do {
      lines.emplace_back(line.substr(0, kMaxPageText));
      line.remove_prefix(std::min(line.size(), kMaxPageText));
    } while (!line.empty());
    start = end + 1;
  }
  if (lines.size() > static_cast<std::size_t>(kMaxPageLines)) lines.resize(kMaxPageLines);
  return lines;
}

// The section's "line0", "line1" ... up to the first that is missing or empty.
std::vector<std::string> KeyLines(std::string_view section) {
  std::vector<std::string> lines;
  for (int i = 0; i < kMaxPageLines; ++i) {
    std::string line = PageIni(section, "line" + std::to_string(i), "", kMaxPageText + 1);
    if (line.empty()) break;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

// Pages described in dicom.ini: a section named like the mode, else [DefaultPage] or
// [AnyPage]. A page is a Lua file run in this request's Lua state, or lines written after
// the page variables are filled in, which may hold Lua code, Lua expressions and server
// commands. False when no page serves the mode, having written nothing.
bool ServeConfigurablePage(CgiPage& page) {
  std::string section = page.mode;
  std::string text = PageText(section);
  if (text.empty()) {
    page.mode = section = page.page_name;
    text = PageText(section);
  }
  if (text.find('*') != std::string::npos) {
    const std::string requested = page.request.Param("mode");
    if (!FitsFileName(requested)) return false;
    std::string named;
    for (const char c : text) {
      if (c == '*')
        named += requested;
      else
        named += c;
    }
    text = named.substr(0, kMaxPageText);
  }
  if (text.empty()) return false;

  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  ConfigurablePage served(page, section);
  if (text.size() >= 4 && text.ends_with(".lua")) {
    served.ServeLuaPage(text);
  } else if (auto lines = FileLines(text)) {
    served.ServeLinePage(*lines, true);
  } else {
    served.ServeLinePage(KeyLines(section), false);
  }
  page.request.RemoveUpload();
  return true;
}

}  // namespace tarvo::web
