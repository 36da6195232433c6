// The configuration commands: settings of the configuration file, the AE title map, the
// acceptance lists of the SOP list file, the dictionary and the table layouts.
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "database/layout.h"
#include "dicomlib/data/dictionary.h"
#include "dicomlib/net/checked_pdu_service.h"
#include "dicomlib/net/extended_pdu_service.h"
#include "dicomlib/net/pdu.h"
#include "platform/error.h"
#include "platform/files.h"
#include "runtime/acrnema.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/temp_file.h"
#include "runtime/text.h"
#include "web/config_commands.h"
#include "web/escape.h"
#include "web/format.h"

namespace tarvo::web {
namespace {

constexpr std::string_view kHeader = "# Written by put_param on ";

// One lock for each file these commands rewrite, so that two writers never lose a change.
std::mutex& FileLock(const std::string& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  auto& lock = locks[file];
  if (!lock) lock = std::make_unique<std::mutex>();
  return *lock;
}

// The local time as ctime writes it, without the new line.
std::string TimeText() {
  const std::time_t now = std::time(nullptr);
  char buffer[32] = {};
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(buffer, sizeof buffer, "%a %b %e %H:%M:%S %Y", &local);
  return buffer;
}

// The lines of the configuration file, each with its new line; nothing when it cannot be read.
std::optional<std::vector<std::string>> ConfigLines() {
  const auto bytes = platform::ReadFile(ConfigFile());
  if (!bytes) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

// Whether `line` sets `name`: the name, without regard to case, then white space.
bool LineSets(std::string_view line, std::string_view name) {
  if (line.size() <= name.size()) return false;
  if (!text::EqualsNoCase(line.substr(0, name.size()), name)) return false;
  const char after = line[name.size()];
  return after == ' ' || after == '\t';
}

// The database password never leaves the server: its value reads as empty.
bool IsSecret(std::string_view name) { return text::EqualsNoCase(name, "Password"); }

// A configuration line with the value of a secret key blanked.
std::string Shown(const std::string& line) {
  if (!LineSets(line, "Password") && !text::StartsWithNoCase(line, "Password=")) return line;
  const std::size_t equals = line.find('=');
  if (equals == std::string::npos) return line;
  return line.substr(0, equals + 1) + (line.ends_with('\n') ? "\n" : "");
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Rewrites the configuration file: every line that sets `name` replaced by `value` (or dropped
// when there is none), the key appended when no line set it. Nothing changes when the name or
// value could not be read back as written, or the file cannot be read or replaced.
void RewriteConfig(std::string_view name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string_view::npos || HasLineBreak(name) ||
      (value && HasLineBreak(*value))) {
    ConsoleSink.Printf("*** put_param: refused a key or value that would not read back\n");
    return;
  }
  const std::string file = ConfigFile();
  std::lock_guard<std::mutex> hold(FileLock(file));
  const auto lines = ConfigLines();
  if (!lines) {
    ConsoleSink.Printf("*** put_param: cannot read %s (%s); it is left as it was\n", file.c_str(),
                       platform::LastErrorText().c_str());
    return;
  }
  const std::string now = TimeText();
  std::string out = std::string(kHeader) + now + "\n";
  auto setting = [&] {
    char padded[32];
    std::snprintf(padded, sizeof padded, "%-24s", std::string(name).c_str());
    return std::string(name.size() >= 24 ? std::string(name) : std::string(padded)) + " = " +
           *value + "\n";
  };
  bool found = false;
  for (const std::string& line : *lines) {
    if (text::StartsWithNoCase(line, kHeader)) continue;
    if (LineSets(line, name)) {
      found = true;
      if (value) out += setting();
      continue;
    }
    out += line;
  }
  if (value && !found) {
    if (!out.ends_with('\n')) out += '\n';
    out += "\n# Parameter added by put_param on " + now + "\n" + setting();
  }
  if (!platform::ReplaceFile(file, out)) {
    ConsoleSink.Printf("*** put_param: cannot write %s (%s); it is left as it was\n", file.c_str(),
                       platform::LastErrorText().c_str());
    return;
  }
  ResetIniCache();
}

std::string FormatOr(const std::optional<std::string>& format, std::string_view fallback,
                     const std::vector<FormatValue>& values) {
  const std::string_view used = format ? std::string_view(*format) : fallback;
  return FormatValues(used, values, MarkupValues(used));
}

}  // namespace

// get_param: and get_ini_param: name[,fmt]
void GetParamCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  const std::string section = GetIniString("sscscp", "StoreKeep", "sscscp", ConfigFile());
  if (section.empty()) return;
  const std::string value =
      IsSecret(fields[0]) ? std::string() : GetIniString(section, fields[0], "", ConfigFile());
  if (value.empty()) return;
  c.answer_text = FormatOr(FieldAt(fields, 1), "%s", {value});
}

// get_ini_num: index[,fmt]
void GetIniNumCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  const int index = LeadingNumber(fields[0]);
  const auto lines = ConfigLines();
  if (!lines || index < 0 || static_cast<std::size_t>(index) >= lines->size()) return;
  c.answer_text = FormatOr(FieldAt(fields, 1), "%s", {Shown((*lines)[index])});
}

namespace {

// Writes `text` to a new answer file.
void AnswerFile(CommandCall& c, const std::string& text) {
  const std::string file = NewTempFile(".txt");
  if (platform::ReplaceFile(file, text, platform::FileSync::kUnsynced)) c.answer_file = file;
}

}  // namespace

// get_ini:[fmt]
void GetIniCommand(CommandCall& c) {
  const auto lines = ConfigLines();
  if (!lines) return;
  const std::string_view format = c.arguments.empty() ? "%s" : std::string_view(c.arguments);
  std::string out;
  const FormatFilter filter = MarkupValues(format);
  for (const std::string& line : *lines) out += FormatValues(format, {Shown(line)}, filter);
  AnswerFile(c, out);
}

// put_param: name,value
void PutParamCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  if (fields.size() < 2) return;
  RewriteConfig(fields[0], fields[1]);
}

// delete_param: name
void DeleteParamCommand(CommandCall& c) { RewriteConfig(c.arguments, std::nullopt); }

// read_ini:
void ReadIniCommand(CommandCall&) {
  ReadServerSettings();
  (void)ReadMainConfig();
  PadAEWithZeros = CurrentSettings()->PadAEWithZeros != 0 ? 1 : 0;
}

namespace {

// ---- The AE title map ----

// The map is edited as a copy that is swapped in, one editor at a time.
std::mutex& MapLock() {
  static std::mutex lock;
  return lock;
}

// An index within `size`, or nothing.
std::optional<std::size_t> IndexIn(std::string_view text, std::size_t size) {
  const int index = LeadingNumber(text);
  if (index < 0 || static_cast<std::size_t>(index) >= size) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::vector<FormatValue> MapValues(const ACRNemaAddress& e) {
  std::vector<FormatValue> values;
  for (int i = 0; i < 3; ++i)
    for (const std::string* v : {&e.title, &e.address, &e.port, &e.compression})
      values.emplace_back(*v);
  return values;
}

constexpr std::string_view kMapFormat = "%-17s %-30s %-10s %-16s";

}  // namespace

// get_amap: index[,fmt]
void GetAmapCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  const auto map = ACRNemaMap();
  const auto index = IndexIn(fields[0], map->size());
  if (!index) return;
  c.answer_text = FormatOr(FieldAt(fields, 1), kMapFormat, MapValues((*map)[*index]));
}

// get_amaps:[fmt]: the entries without a wildcard.
void GetAmapsCommand(CommandCall& c) {
  const std::string format = c.arguments.empty() ? std::string(kMapFormat) + "\n" : c.arguments;
  // A format with markup makes a web page's options: map values land there as text.
  const FormatFilter filter = MarkupValues(format);
  std::string out;
  for (const ACRNemaAddress& e : *ACRNemaMap())
    if (e.title.find('*') == std::string::npos) out += FormatValues(format, MapValues(e), filter);
  AnswerFile(c, out);
}

namespace {

// Whether a map field reads back as written: no blank, tab or line break, within its size.
bool MapFieldFits(std::string_view value, std::size_t size) {
  return value.size() < size && value.find_first_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// put_amap: index,AE,address,port,compression
void PutAmapCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 5);
  const int index = LeadingNumber(fields[0]);
  if (index < 0) return;
  constexpr std::size_t kSizes[] = {20, 128, 16, 16};
  for (std::size_t i = 1; i < fields.size(); ++i) {
    if (!MapFieldFits(fields[i], kSizes[i - 1])) {
      ConsoleSink.Printf("*** put_amap: refused a value that would not read back\n");
      return;
    }
  }
  std::lock_guard<std::mutex> hold(MapLock());
  ACRNemaList map = *ACRNemaMap();
  if (static_cast<std::size_t>(index) >= map.size()) map.emplace_back();
  ACRNemaAddress& entry = map[std::min<std::size_t>(index, map.size() - 1)];
  std::string* targets[] = {&entry.title, &entry.address, &entry.port, &entry.compression};
  for (std::size_t i = 1; i < fields.size(); ++i) *targets[i - 1] = fields[i];
  SetACRNemaMap(std::move(map));
}

// delete_amap: index
void DeleteAmapCommand(CommandCall& c) {
  std::lock_guard<std::mutex> hold(MapLock());
  ACRNemaList map = *ACRNemaMap();
  const auto index = IndexIn(c.arguments, map.size());
  if (!index) return;
  map.erase(map.begin() + static_cast<std::ptrdiff_t>(*index));
  SetACRNemaMap(std::move(map));
}

// write_amap:
void WriteAmapCommand(CommandCall&) {
  static constexpr const char* kComment[] = {
      "/* **********************************************************",
      " *                                                          *",
      " * DICOM AE (Application entity) -> IP address / Port map   *",
      " * (This is file ACRNEMA.MAP)                               *",
      nullptr,
      " *                                                          *",
      " * All DICOM systems that want to retrieve images from the  *",
      " * Pinewood DICOM server must be listed here with correct   *",
      " * AE name, (IP adress or hostname) and port number.        *",
      " * The first entry is the Pinewood system as example.       *",
      " *                                                          *",
      " *                                                          *",
      " * The syntax for each entry is :                           *",
      " *   AE   <IP adress|Host name>   port number   compression *",
      " *                                                          *",
      " * For compression see manual. Values are un=uncompressed;  *",
      " * ul=littleendianexplicit,ub=bigendianexplicit,ue=both     *",
      " * j1,j2=lossless jpeg;j3..j6=lossy jpeg;n1..n4=vek private *",
      " * jk = jpeg2000 lossless, jl = jpeg2000 lossy              *",
      " *                                                          *",
      " ********************************************************** */",
  };
  std::string out;
  for (const char* line : kComment) {
    if (line) {
      out += std::string(line) + "\n";
    } else {
      char written[80];
      std::snprintf(written, sizeof written, " * Written by write_amap on %-32s*\n",
                    TimeText().c_str());
      out += written;
    }
  }
  out += "\n";
  std::lock_guard<std::mutex> hold(MapLock());
  for (const ACRNemaAddress& e : *ACRNemaMap()) {
    out += FormatValues("%-17s %-30s %-10s %-16s\n", {e.title, e.address, e.port, e.compression});
  }
  const std::string file = CurrentSettings()->ACRNemaMap;
  std::lock_guard<std::mutex> writing(FileLock(file));
  if (!platform::ReplaceFile(file, out))
    ConsoleSink.Printf("*** write_amap: cannot write %s (%s); it is left as it was\n", file.c_str(),
                       platform::LastErrorText().c_str());
}

// read_amap:
void ReadAmapCommand(CommandCall&) {
  std::lock_guard<std::mutex> hold(MapLock());
  FreeACRNemaMap();
  if (!LoadACRNemaMap())
    ConsoleSink.Printf("***Error loading acr-nema map file:%s\n",
                       CurrentSettings()->ACRNemaMap.c_str());
}

namespace {

// ---- The acceptance lists ----

struct ListKind {
  std::string_view word;  // in the command names
  SOPList SOPLists::*list;
  std::string_view keyword;  // in the file
};

constexpr ListKind kLists[] = {
    {"remoteae", &SOPLists::CallingAETitles, "RemoteAe"},
    {"localae", &SOPLists::CalledAETitles, "LocalAe"},
    {"application", &SOPLists::ApplicationContexts, "application"},
    {"sop", &SOPLists::AbstractSyntaxes, "sop"},
    {"transfer", &SOPLists::TransferSyntaxes, "transfer"},
};

const ListKind& KindOf(std::string_view name) {
  // "get_sop:", "put_transfer:", "delete_localae:": the word between '_' and ':'.
  const std::string_view word = name.substr(name.find('_') + 1, name.size() - name.find('_') - 2);
  for (const ListKind& kind : kLists)
    if (kind.word == word) return kind;
  return kLists[3];
}

// The command's name, colon included.
std::string_view NameOf(const CommandCall& c) {
  return std::string_view(c.command).substr(0, c.command.find(':') + 1);
}

// The association's lists are shared with other associations: changes go to a copy, which
// the association then uses and which is written to the file.
std::mutex& ListLock() {
  static std::mutex lock;
  return lock;
}

void WriteSOPList(const SOPLists& lists, std::string_view command) {
  std::string out =
      "#\n# DICOM Application / sop / transfer UID list.\n#\n"
      "# This list is used by the server (CheckedPDU_Service class).\n"
      "# All incoming associations are verified against this file.\n";
  out += "# File written by " + std::string(command.substr(0, command.find(','))) +
         " on: " + TimeText() + "\n#\n";
  for (const ListKind& kind : kLists) {
    const SOPList& list = lists.*kind.list;
    for (std::size_t i = 0; i < list.Values.size(); ++i) {
      out += FormatValues("%-42s %-44s ", {list.Names[i], list.Values[i]}) +
             std::string(kind.keyword) + "\n";
    }
  }
  const std::string file = CurrentSettings()->SOPClassList;
  std::lock_guard<std::mutex> hold(FileLock(file));
  if (!platform::ReplaceFile(file, out))
    ConsoleSink.Printf("*** cannot write %s (%s); it is left as it was\n", file.c_str(),
                       platform::LastErrorText().c_str());
}

SOPList Rebuilt(const std::vector<std::string>& values, const std::vector<std::string>& names) {
  SOPList list;
  for (std::size_t i = 0; i < values.size(); ++i) list.Add(values[i], names[i]);
  return list;
}

}  // namespace

// get_sop: and the others: index[,fmt]
void GetListCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  const SOPList& list = c.association.Lists().*KindOf(NameOf(c)).list;
  const auto index = IndexIn(fields[0], list.Values.size());
  if (!index) return;
  c.answer_text = FormatOr(FieldAt(fields, 1), "%s %s", {list.Values[*index], list.Names[*index]});
}

namespace {

// A list value or name reads back from the file as written: one word of at most 64 bytes.
bool ListWordFits(std::string_view word) {
  return !word.empty() && word.size() <= 64 &&
         word.find_first_of(" \t\r\n") == std::string_view::npos;
}

// put_sop: and the others: index,value,name; delete_sop: and the others: index
void ChangeList(CommandCall& c, bool put) {
  const auto fields = CutFields(c.arguments, ',', 3);
  const int index = LeadingNumber(fields[0]);
  if (put && (fields.size() < 3 || !ListWordFits(fields[1]) || !ListWordFits(fields[2]))) {
    ConsoleSink.Printf("*** %.*s refused a value or name that would not read back\n",
                       static_cast<int>(NameOf(c).size()), NameOf(c).data());
    return;
  }
  std::lock_guard<std::mutex> hold(ListLock());
  auto lists = std::make_shared<SOPLists>(c.association.Lists());
  SOPList& list = (*lists).*KindOf(NameOf(c)).list;
  std::vector<std::string> values = list.Values;
  std::vector<std::string> names = list.Names;
  if (put && index >= 0) {
    if (static_cast<std::size_t>(index) >= values.size()) {
      values.push_back(fields[1]);
      names.push_back(fields[2]);
    } else {
      values[index] = fields[1];
      names[index] = fields[2];
    }
  } else if (!put && index >= 0 && static_cast<std::size_t>(index) < values.size()) {
    values.erase(values.begin() + index);
    names.erase(names.begin() + index);
  }
  list = Rebuilt(values, names);
  WriteSOPList(*lists, c.command);
  c.association.LendSOPLists(std::move(lists));
}

}  // namespace

void PutListCommand(CommandCall& c) { ChangeList(c, true); }

void DeleteListCommand(CommandCall& c) { ChangeList(c, false); }

namespace {

// ---- Dictionary and table layouts ----

}  // namespace

// get_dic: index[,fmt]
void GetDicCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 2);
  if (!GlobalDictionary.Table) return;
  const auto index = IndexIn(fields[0], GlobalDictionary.Count());
  if (!index) return;
  const _RTCElement& e = GlobalDictionary.Table->Entries[*index];
  c.answer_text = FormatOr(FieldAt(fields, 1), "%04x %04x %c%c %s",
                           {static_cast<unsigned>(e.Group), static_cast<unsigned>(e.Element),
                            static_cast<int>(e.TypeCode >> 8), static_cast<int>(e.TypeCode & 0xFF),
                            e.Description ? e.Description : ""});
}

// mk_binary_dic: file
void MkBinaryDicCommand(CommandCall& c) {
  if (c.arguments.empty()) return;
  const std::string input = GetMainIni("Dictionary", "tarvo.dic", 64);
  (void)RTC::SaveBinaryDictionary(input.c_str(), c.arguments.c_str(), 1);
}

namespace {

std::string_view SQLCTypeName(int type) {
  return type == 1 ? "SQL_C_CHAR" : type == 9 ? "SQL_C_DATE" : "--bad--";
}

std::string_view DBFieldTypeName(int type) {
  static constexpr std::string_view kNames[] = {
      "--bad--",        "DT_STR",       "DT_DATE (DA)", "DT_UINT16 (US)",
      "DT_UINT32 (UL)", "DT_UI (UI)",   "DT_FL (FL)",   "DT_FD (FD)",
      "Start sequence", "End sequence", "DT_MSTR"};
  return type >= 1 && type <= 10 ? kNames[type] : kNames[0];
}

}  // namespace

// get_sqldef: level[,index[,fmt]]
void GetSqlDefCommand(CommandCall& c) {
  const auto fields = CutFields(c.arguments, ',', 3);
  const struct {
    std::string_view level;
    const DBENTRY* layout;
  } levels[] = {{"patient", PatientLayout},
                {"study", StudyLayout},
                {"series", SeriesLayout},
                {"image", ImageLayout},
                {"worklist", WorkListLayout}};
  const DBENTRY* layout = nullptr;
  for (const auto& l : levels)
    if (text::EqualsNoCase(fields[0], l.level)) layout = l.layout;
  if (!layout) return;
  const int index = fields.size() > 1 ? LeadingNumber(fields[1]) : 0;
  if (index < 0 || index >= LayoutSize(layout)) return;
  const DBENTRY& e = layout[index];
  if (e.Group == 0) return;
  c.answer_text =
      FormatOr(FieldAt(fields, 2), "0x%4.4x, 0x%4.4x %20s %4d %10s %12s",
               {static_cast<unsigned>(e.Group), static_cast<unsigned>(e.Element), e.Column,
                e.Length, SQLCTypeName(e.SQLType), DBFieldTypeName(e.DICOMType)});
}

}  // namespace tarvo::web
