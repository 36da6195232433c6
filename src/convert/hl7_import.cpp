#include "convert/hl7_import.h"

#include <algorithm>
#include <cctype>

#include "database/database.h"
#include "database/layout.h"
#include "database/sql_value.h"
#include "runtime/ini.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "runtime/uid.h"
#include "store/db_common.h"

namespace tarvo::convert {
namespace {

constexpr std::size_t kMaxContents = 255;
constexpr std::string_view kDateFields =
    "|OBR.7|OBR.8|OBR.22|PID.7|PID.29|PV1.44|PV1.45|TXA.4|TXA.6|TXA.7|TXA.8|OBR.6|OBR.36|MSH.6|"
    "OBX.12|OBX.14|ORC.9|ORC.15|";

bool IsDateField(std::string_view name) {
  const std::string key = "|" + std::string(name) + "|";
  return kDateFields.find(key) != std::string_view::npos;
}

// The positions where a '.' is followed by a digit.
int NumberedParts(std::string_view name) {
  int count = 0;
  for (std::size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '.' && std::isdigit(static_cast<unsigned char>(name[i + 1]))) ++count;
  }
  return count;
}

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

// Cuts `contents` at the first `separator`: what follows goes to `rest`.
bool SplitAt(std::string& contents, std::string& rest, char separator) {
  const auto at = contents.find(separator);
  if (at == std::string::npos) return false;
  rest = contents.substr(at + 1, kMaxContents);
  contents.resize(at);
  return true;
}

void Item(HL7Reader& r, std::string name, std::string contents) {
  r.name = std::move(name);
  r.contents = std::move(contents);
}

// A line end at the start of the text: EOS, or EOM when a message follows.
void LineEnd(HL7Reader& r, char second) {
  r.text.remove_prefix(1);
  if (!r.text.empty() && r.text.front() == second) r.text.remove_prefix(1);
  Item(r, r.text.starts_with("MSH") ? "EOM" : "EOS", "");
}

void SegmentStart(HL7Reader& r) {
  const std::string_view t = r.text;
  if (t.starts_with("MSH")) {
    // "MSH" and the three separators; a text that ends within them keeps the old ones.
    if (t.size() > 3) r.field = t[3];
    if (t.size() > 4) r.component = t[4];
    if (t.size() > 5) r.repetition = t[5];
    Item(r, "MSH.0", "MSH");
    r.text.remove_prefix(std::min<std::size_t>(4, t.size()));
    return;
  }
  if (t.size() >= 3 && IsUpper(t[0]) && IsUpper(t[1]) &&
      (IsUpper(t[2]) || std::isdigit(static_cast<unsigned char>(t[2])))) {
    const std::string segment(t.substr(0, 3));
    Item(r, segment + ".0", segment);
    r.text.remove_prefix(std::min<std::size_t>(4, t.size()));
    return;
  }
  Item(r, "UNK.0", "");
}

void Field(HL7Reader& r) {
  const std::string segment = r.name.substr(0, std::min<std::size_t>(4, r.name.size()));
  const int number = r.name.size() > 4 ? IniNumber(std::string_view(r.name).substr(4)) : 0;
  const std::string name = segment + std::to_string(number + 1);
  const auto end = r.text.find_first_of(std::string{r.field, '\r', '\n'});
  if (end == std::string_view::npos) {
    Item(r, "ERR", "");
    r.text = {};
    return;
  }
  Item(r, name, std::string(r.text.substr(0, std::min(end, kMaxContents))));
  r.text.remove_prefix(r.text[end] == r.field ? end + 1 : end);
}

void NextItem(HL7Reader& r) {
  const int parts = NumberedParts(r.name);
  if (r.text.empty()) return Item(r, "EOM", "");
  if (IsDateField(r.name)) {
    r.rest = r.contents.size() > 8 ? r.contents.substr(8) : "";
    r.contents.resize(std::min<std::size_t>(r.contents.size(), 8));
    r.name += ".DATE";
    return;
  }
  if (r.name.ends_with(".DATE")) {
    r.contents = r.rest;
    r.rest.clear();
    r.name.replace(r.name.size() - 4, 4, "TIME");
    return;
  }
  // A whole field is split; the parts of a field are not split again, so A^B~C^D gives the
  // parts A, B~C and D.
  if (parts < 2 &&
      (SplitAt(r.contents, r.rest, r.component) || SplitAt(r.contents, r.rest, r.repetition))) {
    r.name += ".0";
    return;
  }
  if (parts >= 2) {
    const auto dot = r.name.rfind('.');
    if (r.rest.empty()) {
      r.name = r.name.substr(0, dot) + ".END";
      r.contents.clear();
      return;
    }
    r.contents = std::move(r.rest);
    r.rest.clear();
    if (!SplitAt(r.contents, r.rest, r.component)) SplitAt(r.contents, r.rest, r.repetition);
    const int k = IniNumber(std::string_view(r.name).substr(dot + 1));
    r.name = r.name.substr(0, dot + 1) + std::to_string(k + 1);
    return;
  }
  if (r.text.front() == '\r') return LineEnd(r, '\n');
  if (r.text.front() == '\n') return LineEnd(r, '\r');
  if (r.name == "EOS" || r.name == "EOM" || r.name.empty()) return SegmentStart(r);
  Field(r);
}

// The value of a generated-value tag ("*UI", "*AN", anything else empty).
std::string GeneratedValue(std::string_view tag) {
  if (tag == "*UI") return GenUID();
  if (tag == "*AN") {
    const std::string uid = GenUID();
    return uid.size() > 16 ? uid.substr(uid.size() - 16) : uid;
  }
  return "";
}

class RowLists {
 public:
  explicit RowLists(Database& db) : db_(db) {}
  void Add(const DBENTRY& column, std::string value) {
    if (column.Length > 0 && value.size() > static_cast<std::size_t>(column.Length)) {
      value.resize(static_cast<std::size_t>(column.Length));
    }
    std::replace(value.begin(), value.end(), '\'', '_');
    std::string literal = value;
    if (literal.empty()) {
      literal = "''";
    } else {
      MakeSQLStringInPlace(literal, db_);
    }
    columns_ += column.Column + ",";
    values_ += literal + ",";
  }
  // Inserts the row of the message and starts the next one.
  void Enter(const std::string& table) {
    if (!columns_.empty()) {
      columns_.pop_back();
      values_.pop_back();
      db_.AddRecord(table, columns_, values_);
      DebugSink.Printf("Entering modality worklist fields: %s\n", columns_.c_str());
    }
    columns_.clear();
    values_.clear();
  }

 private:
  Database& db_;
  std::string columns_, values_;
};

template <class Each>
void ForEachColumn(Each each) {
  for (const DBENTRY* row = WorkListLayout; row && row->Element != 0; ++row) {
    if (row->DICOMType == DT_STARTSEQUENCE || row->DICOMType == DT_ENDSEQUENCE) continue;
    each(*row);
  }
}

}  // namespace

void NextHL7Item(HL7Reader& reader) {
  NextItem(reader);
  DebugSink.Printf("HL7 item: %s, contents: %s\n", LogText(reader.name).c_str(),
                   LogText(reader.contents).c_str());
}

void ProcessHL7Data(std::string_view text, Database& db) {
  const std::string table = CurrentSettings()->WorkListTableName;
  HL7Reader reader;
  reader.text = text;
  RowLists rows(db);
  bool filled = false;  // an item of the message filled a column
  for (;;) {
    NextHL7Item(reader);
    if (reader.name == "ERR") break;
    ForEachColumn([&](const DBENTRY& column) {
      if (column.HL7 != reader.name) return;
      rows.Add(column, reader.contents);
      filled = true;
    });
    if (reader.name != "EOM") continue;
    // A message that filled nothing is no worklist entry: generated UIDs alone make no row.
    if (filled) {
      ForEachColumn([&](const DBENTRY& column) {
        if (column.HL7.starts_with("*")) rows.Add(column, GeneratedValue(column.HL7));
      });
    }
    rows.Enter(table);
    filled = false;
    reader.field = '|';
    reader.component = '^';
    reader.repetition = '~';
    if (reader.text.empty()) break;
  }
}

void ProcessHL7Data(std::string_view text) {
  Database db;
  if (!OpenImageDatabase(db)) {
    ConsoleSink.Printf("*** HL7 import: cannot open database");
    return;
  }
  ProcessHL7Data(text, db);
}

}  // namespace tarvo::convert
