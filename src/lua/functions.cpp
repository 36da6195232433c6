// The general script functions: logs, verdicts, the AE title map, table layouts, the
// dictionary, checksums, programs, folders, temporary files, the web output, the
// configuration, binary conversion and the server-command client.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "codec/private_compression.h"
#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "lua/internal.h"
#include "lua/upward.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/heap.h"
#include "platform/process.h"
#include "runtime/acrnema.h"
#include "runtime/client_format.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/temp_file.h"
#include "runtime/uid.h"
#include "uidmods/uid_changes.h"

namespace tarvo::lua {
namespace {

std::string PrintLine(lua_State* L) {
  std::string line;
  const int n = gettop(L);
  for (int i = 1; i <= n; ++i) {
    if (i > 1) line += '\t';
    const int t = type(L, i);
    std::string_view value;
    if (t == LUA_TSTRING || t == LUA_TNUMBER) {
      (void)text(L, i, value);
      line += value;
    } else if (t == LUA_TNIL) {
      line += "nil";
    } else if (t == LUA_TBOOLEAN) {
      line += toboolean(L, i) ? "true" : "false";
    } else {
      char address[64];
      std::snprintf(address, sizeof address, ":%p", topointer(L, i));
      line += typename_of(L, t);
      line += address;
    }
  }
  return line;
}

int Print(lua_State* L) {
  ConsoleSink.Write(PrintLine(L) + "\n");
  return 0;
}

int DebugLog(lua_State* L) {
  DebugSink.Write(PrintLine(L) + "\n");
  return 0;
}

int SetResult(lua_State* L, int code) {
  if (ScriptData* record = GetScriptData(L)) record->ResultCode = code;
  return 0;
}
int Destroy(lua_State* L) { return SetResult(L, kScriptDestroy); }
int Reject(lua_State* L) { return SetResult(L, kScriptReject); }
int Retry(lua_State* L) { return SetResult(L, kScriptRetry); }

int GetAMap(lua_State* L) {
  if (!isnumber(L, 1)) return 0;
  const lua_Integer index = tointeger(L, 1);
  const auto map = ACRNemaMap();
  if (!map || index < 0 || static_cast<std::size_t>(index) >= map->size()) return 0;
  const ACRNemaAddress& entry = (*map)[static_cast<std::size_t>(index)];
  pushtext(L, entry.title);
  pushtext(L, entry.address);
  pushtext(L, entry.port);
  pushtext(L, entry.compression);
  return 4;
}

int GetSqlDef(lua_State* L) {
  const lua_Integer level = tointeger(L, 1);
  const lua_Integer index = tointeger(L, 2);
  const DBENTRY* layouts[] = {PatientLayout, StudyLayout, SeriesLayout, ImageLayout,
                              WorkListLayout};
  if (level < 0 || level > 4 || index < 0) return 0;
  const DBENTRY* layout = layouts[level];
  if (!layout) return 0;
  // The end row is the layout's only bound.
  for (lua_Integer i = 0; i < index; ++i) {
    if (layout[i].Group == 0) return 0;
  }
  const DBENTRY& row = layout[index];
  if (row.Group == 0) return 0;
  pushinteger(L, row.Group);
  pushinteger(L, row.Element);
  pushtext(L, row.Column);
  pushinteger(L, row.Length);
  pushtext(L, row.SQLType == 1 ? "SQL_C_CHAR" : row.SQLType == 9 ? "SQL_C_DATE" : "--bad--");
  static constexpr const char* kTypes[] = {"--bad--",        "DT_STR",         "DT_DATE (DA)",
                                           "DT_UINT16 (US)", "DT_UINT32 (UL)", "DT_UI (UI)",
                                           "DT_FL (FL)",     "DT_FD (FD)",     "Start sequence",
                                           "End sequence",   "DT_MSTR"};
  pushtext(L, row.DICOMType >= 1 && row.DICOMType <= 10 ? kTypes[row.DICOMType] : "--bad--");
  return 6;
}

int HTML(lua_State* L) {
  const int n = gettop(L);
  if (n < 1 || n > 5) return 0;
  std::string_view format;
  if (!text(L, 1, format)) return 0;
  std::vector<FormatValue> args;
  for (int i = 2; i <= n; ++i) args.emplace_back(text_or_empty(L, i));
  // One page line, cut as the web program cuts its own.
  constexpr std::size_t kMaxLine = 2499;
  CurrentLuaUpward()->write_web_output(FormatValues(format, args).substr(0, kMaxLine) + "\n",
                                       false);
  return 0;
}

int CGI(lua_State* L) {
  const int n = gettop(L);
  const auto upward = CurrentLuaUpward();
  if (n == 0) {
    pushtext(L, upward->cgi_param(std::nullopt, ""));
  } else if (n <= 2) {
    const std::string name = text_or_empty(L, 1);
    pushtext(L, upward->cgi_param(name, n == 2 ? text_or_empty(L, 2) : std::string()));
  } else {
    pushtext(L, "");
  }
  return 1;
}

int Gpps(lua_State* L) {
  const int n = gettop(L);
  std::string value;
  if (n == 1) {
    value = GetIniString("sscscp", text_or_empty(L, 1), "", ConfigFile(), 256);
  } else if (n == 2 || n == 3) {
    value = GetIniString(text_or_empty(L, 1), text_or_empty(L, 2),
                         n == 3 ? text_or_empty(L, 3) : std::string(), ConfigFile(), 256);
  }
  pushtext(L, value);
  return 1;
}

int HeapInfo(lua_State* L) {
  const platform::HeapCounts counts = platform::CountHeap();
  char line[256];
  std::snprintf(line, sizeof line, "%zu small (%zu); %zu medium (%zu) %zu large (%zu) ",
                counts.small_blocks, counts.small_bytes, counts.medium_blocks, counts.medium_bytes,
                counts.large_blocks, counts.large_bytes);
  pushtext(L, std::string(line) + "OK - end of heap\n");
  return 1;
}

int Dictionary(lua_State* L) {
  const int n = gettop(L);
  if (n == 2) {
    const _RTCElement* entry = GlobalDictionary.Find(static_cast<std::uint16_t>(tointeger(L, 1)),
                                                     static_cast<std::uint16_t>(tointeger(L, 2)));
    if (!entry || !entry->TypeCode) return 0;
    pushtext(L, entry->Description ? entry->Description : "");
    return 1;
  }
  if (n == 1) {
    std::string_view name;
    if (!text(L, 1, name)) return 0;
    const _RTCElement* entry = GlobalDictionary.FindByName(name);
    if (!entry) return 0;
    pushinteger(L, entry->Group);
    pushinteger(L, entry->Element);
    return 2;
  }
  return 0;
}

int GenUIDFunction(lua_State* L) {
  pushtext(L, GenUID());
  return 1;
}

int Crc(lua_State* L) {
  std::string_view value;
  if (!text(L, 1, value)) return 0;
  value = value.substr(0, 255);
  const std::uint32_t crc = codec::ComputeCRC(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  pushtext(L, std::to_string(crc));
  return 1;
}

// UIDs and stages are cut at 255 characters.
std::string Limited(lua_State* L, int index) { return text_or_empty(L, index).substr(0, 255); }

int ChangeUIDFunction(lua_State* L) {
  const int n = gettop(L);
  if (n < 1 || n > 4 || !isstring(L, 1)) return 0;
  const std::string old_uid = Limited(L, 1);
  std::string new_uid;
  int ok = 0;
  if (n == 1) {
    ok = ChangeUID(old_uid, "lua", new_uid);
  } else {
    new_uid = Limited(L, 2);
    const std::string stage = n >= 3 ? Limited(L, 3) : std::string();
    const std::string type = n == 4 ? Limited(L, 4) : std::string("lua");
    ok = ChangeUIDTo(old_uid, type, new_uid, stage);
  }
  if (!ok) return 0;
  pushtext(L, new_uid);
  return 1;
}

int ChangeUIDBackFunction(lua_State* L) {
  const int n = gettop(L);
  if (n < 1 || n > 3 || !isstring(L, 1)) return 0;
  std::string old_uid;
  if (!ChangeUIDBack(Limited(L, 1), old_uid, n >= 2 ? Limited(L, 2) : std::string(),
                     n == 3 ? Limited(L, 3) : std::string()))
    return 0;
  pushtext(L, old_uid);
  return 1;
}

}  // namespace

// The program and its arguments: a quoted program name runs to the same quote followed by a
// blank (or to the end); the arguments are words split at blanks, a quoted word keeping its
// blanks. Nothing else is special: ';', '|', '>' and '$' are ordinary characters.
std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string_view rest;
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    const char quote = line[0];
    const std::string closing = std::string(1, quote) + " ";
    const std::size_t end = line.find(closing, 1);
    if (end == std::string_view::npos) {
      std::string_view name = line.substr(1);
      if (!name.empty() && name.back() == quote) name.remove_suffix(1);
      words.emplace_back(name);
    } else {
      words.emplace_back(line.substr(1, end - 1));
      rest = line.substr(end + 2);
    }
  } else {
    const std::size_t blank = line.find(' ');
    words.emplace_back(line.substr(0, blank));
    if (blank != std::string_view::npos) rest = line.substr(blank + 1);
  }
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    if (i >= rest.size()) break;
    std::string word;
    while (i < rest.size() && rest[i] != ' ') {
      if (rest[i] == '"' || rest[i] == '\'') {
        const char quote = rest[i];
        const std::size_t end = rest.find(quote, i + 1);
        if (end == std::string_view::npos) {
          word += rest.substr(i + 1);
          i = rest.size();
        } else {
          word += rest.substr(i + 1, end - i - 1);
          i = end + 1;
        }
      } else {
        word += rest[i++];
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

namespace {

int System(lua_State* L) {
  std::string_view line;
  if (!text(L, 1, line)) return 0;
  const std::vector<std::string> argv = SplitCommandLine(line);
  platform::ProcessOptions options;
  options.inherit_input = true;
  std::optional<platform::Process> process;
  if (!argv.empty() && !argv[0].empty()) process = platform::StartProcess(argv, options);
  if (!process) {
    ConsoleSink.Printf("***Failed to create process %s: %d\n", argv.empty() ? "" : argv[0].c_str(),
                       errno);
    pushinteger(L, 0);
    return 1;
  }
  (void)process->Wait(std::chrono::milliseconds(-1));
  pushinteger(L, 1);
  return 1;
}

int Sleep(lua_State* L) {
  if (isnumber(L, 1)) {
    const lua_Number ms = tonumber(L, 1);
    if (ms > 0) platform::Sleep(std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
  }
  return 0;
}

int MkDir(lua_State* L) {
  std::string_view path;
  if (!text(L, 1, path)) return 0;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if ((path[i] == '/' || path[i] == '\\') && i > 0)
      (void)platform::MakeFolder(NativePath(path.substr(0, i)));
  }
  (void)platform::MakeFolder(NativePath(path));
  return 0;
}

int TempFile(lua_State* L) {
  pushtext(L, NewTempFile(text_or_empty(L, 1)));
  return 1;
}

// Writes `bytes` as they are to `out`.
void WriteBytes(std::FILE* out, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), out);
}

int ServerCommand(lua_State* L) {
  std::string_view mode;
  const bool has_mode = text(L, 2, mode);
  std::string_view command;
  if (!text(L, 1, command)) return 0;
  const auto upward = CurrentLuaUpward();
  std::optional<std::string> upload;
  if (has_mode && mode.starts_with("<")) {
    auto contents = platform::ReadFile(NativePath(mode.substr(1)));
    upload = contents
                 ? std::string(reinterpret_cast<const char*>(contents->data()), contents->size())
                 : std::string();
  }
  std::optional<std::string> answer =
      upward->send_server_command(command, upload ? &*upload : nullptr);
  if (has_mode && (mode == "cgi" || mode == "cgibinary")) {
    if (answer) upward->write_web_output(*answer, false);
    return 0;
  }
  if (has_mode && mode == "cgihtml") {
    if (answer) upward->write_web_output(*answer, true);
    return 0;
  }
  if (has_mode && mode.starts_with("<")) {
    if (answer) WriteBytes(stdout, *answer);
    return 0;
  }
  if (has_mode && mode.starts_with(">")) {
    const std::string file = NativePath(mode.substr(1));
    (void)platform::WriteFileSafely(file, answer ? std::string_view(*answer) : std::string_view());
    return 0;
  }
  if (!answer) return 0;
  pushtext(L, *answer);
  return 1;
}

// "[count*]letter size": count values of `size` bytes each.
struct BinaryFormat {
  std::size_t count = 1;
  char letter = 0;
  std::size_t size = 0;
};

BinaryFormat ParseBinaryFormat(std::string_view format) {
  BinaryFormat f;
  std::size_t i = 0;
  if (const std::size_t star = format.find('*'); star != std::string_view::npos) {
    f.count = 0;
    for (; i < star; ++i) {
      if (format[i] >= '0' && format[i] <= '9')
        f.count = std::min<std::size_t>(f.count * 10 + static_cast<std::size_t>(format[i] - '0'),
                                        1u << 24);
    }
    i = star + 1;
  }
  if (i < format.size()) f.letter = format[i++];
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i)
    f.size =
        std::min<std::size_t>(f.size * 10 + static_cast<std::size_t>(format[i] - '0'), 1u << 20);
  return f;
}

int ConvertBinaryData(lua_State* L) {
  const BinaryFormat f = ParseBinaryFormat(text_or_empty(L, 1));
  if (type(L, 2) == LUA_TSTRING) {
    std::string_view data;
    (void)text(L, 2, data);
    newtable(L);
    if (f.letter != 'f' && f.letter != 'u' && f.letter != 's') return 1;
    if (f.size == 0) return 1;
    for (std::size_t i = 0; i < f.count; ++i) {
      const std::size_t at = i * f.size;
      if (at + f.size > data.size()) {
        // A text may end before its slot does; numbers need all their bytes.
        if (f.letter != 's' || at >= data.size()) break;
      }
      const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + at;
      if (f.letter == 'f') {
        if (f.size == 8) {
          double d;
          std::memcpy(&d, p, 8);
          pushnumber(L, d);
        } else if (f.size == 4) {
          float v;
          std::memcpy(&v, p, 4);
          pushnumber(L, v);
        } else {
          break;
        }
      } else if (f.letter == 'u') {
        if (f.size > 4) break;
        std::uint32_t v = 0;
        for (std::size_t b = 0; b < f.size; ++b) v |= static_cast<std::uint32_t>(p[b]) << (8 * b);
        pushnumber(L, v);
      } else {
        // Each text starts at its slot and ends at a zero byte or the slot's end.
        const std::size_t room = std::min(f.size, data.size() - at);
        const auto* end = static_cast<const unsigned char*>(std::memchr(p, 0, room));
        pushlstring(L, reinterpret_cast<const char*>(p),
                    end ? static_cast<std::size_t>(end - p) : room);
      }
      rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
  }
  if (istable(L, 2)) {
    std::string out(f.count * f.size, '\0');
    for (std::size_t i = 0; i < f.count; ++i) {
      rawgeti(L, 2, static_cast<int>(i + 1));
      char* p = out.data() + i * f.size;
      if (f.letter == 'f' && f.size == 8) {
        const double d = tonumber(L, -1);
        std::memcpy(p, &d, 8);
      } else if (f.letter == 'f' && f.size == 4) {
        const float v = static_cast<float>(tonumber(L, -1));
        std::memcpy(p, &v, 4);
      } else if (f.letter == 'u' && f.size >= 1 && f.size <= 4) {
        const auto v = static_cast<std::uint32_t>(static_cast<std::int64_t>(tonumber(L, -1)));
        for (std::size_t b = 0; b < f.size; ++b) p[b] = static_cast<char>((v >> (8 * b)) & 0xFF);
      } else if (f.letter == 's') {
        std::string_view s;
        if (text(L, -1, s)) std::memcpy(p, s.data(), std::min(s.size(), f.size));
      }
      pop(L, 1);
    }
    pushtext(L, out);
    return 1;
  }
  pushvalue(L, 2);
  return 1;
}

}  // namespace

void RegisterGeneralFunctions(lua_State* L) {
  Register(L, "print", &Print);
  Register(L, "destroy", &Destroy);
  Register(L, "reject", &Reject);
  Register(L, "retry", &Retry);
  Register(L, "get_amap", &GetAMap);
  Register(L, "get_sqldef", &GetSqlDef);
  Register(L, "debuglog", &DebugLog);
  Register(L, "servercommand", &ServerCommand);
  Register(L, "HTML", &HTML);
  Register(L, "CGI", &CGI);
  Register(L, "gpps", &Gpps);
  Register(L, "heapinfo", &HeapInfo);
  Register(L, "dictionary", &Dictionary);
  Register(L, "changeuid", &ChangeUIDFunction);
  Register(L, "changeuidback", &ChangeUIDBackFunction);
  Register(L, "genuid", &GenUIDFunction);
  Register(L, "crc", &Crc);
  Register(L, "system", &System);
  Register(L, "sleep", &Sleep);
  Register(L, "mkdir", &MkDir);
  Register(L, "tempfile", &TempFile);
  Register(L, "ConvertBinaryData", &ConvertBinaryData);
}

}  // namespace tarvo::lua
