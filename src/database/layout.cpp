#include "database/layout.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>

#include "database/environment.h"
#include "platform/files.h"
#include "runtime/exit.h"
#include "runtime/settings.h"

namespace tarvo {

const DBENTRY* PatientLayout = nullptr;
const DBENTRY* StudyLayout = nullptr;
const DBENTRY* SeriesLayout = nullptr;
const DBENTRY* ImageLayout = nullptr;
const DBENTRY* WorkListLayout = nullptr;

namespace {

enum Code : int {
  kEnd = -2,
  kWord = 0,
  kCommentOpen = 1,
  kCommentClose = 2,
  kPatient = 3,
  kStudy = 4,
  kSeries = 5,
  kImage = 6,
  kWorkList = 7,
  kOpen = 8,
  kClose = 9,
  kComma = 10,
  kQuote = 11,
  kSqlCChar = 12,
  kSqlCDate = 13,
  kDtStr = 14,
};

struct Keyword {
  int code;
  int dicom_type;  // 0 for a keyword that is no DICOM type
  std::string_view text;
};

constexpr Keyword kKeywords[] = {
    {1, 0, "/*"},
    {2, 0, "*/"},
    {3, 0, "*Patient*"},
    {4, 0, "*Study*"},
    {5, 0, "*Series*"},
    {6, 0, "*Image*"},
    {7, 0, "*WorkList*"},
    {8, 0, "{"},
    {9, 0, "}"},
    {10, 0, ","},
    {11, 0, "\""},
    {12, 0, "SQL_C_CHAR"},
    {13, 0, "SQL_C_DATE"},
    {14, DT_STR, "DT_STR"},
    {15, DT_MSTR, "DT_MSTR"},
    {16, DT_ISTR, "DT_ISTR"},
    {17, DT_DATE, "DT_DATE"},
    {18, DT_UINT16, "DT_UINT16"},
    {19, DT_UINT32, "DT_UINT32"},
    {20, DT_TIME, "DT_TIME"},
    {21, DT_UI, "DT_UI"},
    {22, DT_FL, "DT_FL"},
    {23, DT_FD, "DT_FD"},
    {24, DT_STARTSEQUENCE, "DT_STARTSEQUENCE"},
    {25, DT_ENDSEQUENCE, "DT_ENDSEQUENCE"},
};

// The bytes that keywords begin with.
constexpr std::string_view kKeywordFirstBytes = "/*{},\"SD";
constexpr bool EachKeywordBeginsWithOneOf(std::string_view bytes) {
  for (const Keyword& keyword : kKeywords)
    if (bytes.find(keyword.text.front()) == std::string_view::npos) return false;
  return true;
}
static_assert(EachKeywordBeginsWithOneOf(kKeywordFirstBytes));

constexpr size_t kMaxName = 31;

// The longest keyword that starts at `pos`, or null. Taking the longest keeps
// "DT_UI" from being found inside "DT_UINT16".
const Keyword* KeywordAt(std::string_view text, size_t pos) {
  // Most of a layout file is names and comment text: a byte that begins no keyword is
  // answered at once (this runs at every byte, in every web request that reads the layout).
  if (pos >= text.size() || kKeywordFirstBytes.find(text[pos]) == std::string_view::npos)
    return nullptr;
  const Keyword* best = nullptr;
  for (const Keyword& keyword : kKeywords) {
    if (keyword.text.front() == text[pos] &&
        text.substr(pos, keyword.text.size()) == keyword.text &&
        (!best || keyword.text.size() > best->text.size()))
      best = &keyword;
  }
  return best;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Walks a token list the way the layout grammar reads it: past the end it
// keeps giving the end token.
class TokenCursor {
 public:
  explicit TokenCursor(const std::vector<KFactorToken>& tokens) : tokens_(tokens) {}
  const KFactorToken& Next() {
    if (position_ + 1 < static_cast<long>(tokens_.size())) ++position_;
    return Current();
  }
  const KFactorToken& Current() const {
    static const KFactorToken end;
    return position_ < 0 ? end : tokens_[position_];
  }

 private:
  const std::vector<KFactorToken>& tokens_;
  long position_ = -1;
};

std::string TokenText(const KFactorToken& token) {
  if (token.code == kWord) return token.text;
  for (const Keyword& keyword : kKeywords)
    if (keyword.code == token.code) return std::string(keyword.text);
  return "(end)";
}

uint16_t ReadNumber(const std::string& word) {
  if (word.size() > 2 && (word[1] == 'x' || word[1] == 'X')) {
    unsigned value = 0;
    for (size_t i = 2; i < word.size(); ++i) {
      const char c = word[i];
      int digit = 0;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return static_cast<uint16_t>(value);
  }
  return static_cast<uint16_t>(std::atoi(word.c_str()));
}

int DicomTypeOf(int code) {
  for (const Keyword& keyword : kKeywords)
    if (keyword.code == code && keyword.dicom_type != 0) return keyword.dicom_type;
  return -1;
}

[[noreturn]] void RowError(const std::string texts[6]) {
  std::fprintf(stderr, "Expected { Group, Element, Column, Length, SQLType, DICOMType }\n");
  std::fprintf(stderr, "Got { %s, %s, %s, %s, %s, %s }\n", texts[0].c_str(), texts[1].c_str(),
               texts[2].c_str(), texts[3].c_str(), texts[4].c_str(), texts[5].c_str());
  tarvo::ExitProgram(1);
}

struct Limits {
  int column_limit;
  int length_limit;
};

// Reads one row starting at its '{' (the current token).
DBENTRY ParseRow(TokenCursor& cursor, bool worklist, const Limits& limits) {
  KFactorToken fields[6];
  fields[0] = cursor.Next();  // group
  cursor.Next();              // ,
  fields[1] = cursor.Next();  // element
  cursor.Next();              // ,
  cursor.Next();              // "
  fields[2] = cursor.Next();  // column
  cursor.Next();              // "
  cursor.Next();              // ,
  fields[3] = cursor.Next();  // length
  cursor.Next();              // ,
  fields[4] = cursor.Next();  // SQL type
  cursor.Next();              // ,
  fields[5] = cursor.Next();  // DICOM type
  std::string texts[6];
  for (int i = 0; i < 6; ++i) texts[i] = TokenText(fields[i]);

  std::string hl7;
  const KFactorToken* after = &cursor.Next();
  if (worklist && after->code == kComma) {
    cursor.Next();  // "
    const KFactorToken hl7_token = cursor.Next();
    cursor.Next();  // "
    if (hl7_token.code != kWord) RowError(texts);
    hl7 = hl7_token.text.substr(0, kMaxName);
    after = &cursor.Next();
  }
  if (after->code != kClose) RowError(texts);
  for (int i = 0; i < 4; ++i)
    if (fields[i].code != kWord) RowError(texts);

  DBENTRY entry;
  entry.Group = ReadNumber(fields[0].text);
  entry.Element = ReadNumber(fields[1].text);
  entry.Column = fields[2].text.substr(0, kMaxName);
  if (limits.column_limit >= 1 && limits.column_limit <= 31)
    entry.Column = entry.Column.substr(0, static_cast<size_t>(limits.column_limit));
  const uint16_t length = ReadNumber(fields[3].text);
  entry.Length = length;
  if (limits.length_limit != 0 &&
      static_cast<unsigned>(limits.length_limit) < static_cast<unsigned>(length))
    entry.Length = limits.length_limit;
  if (fields[4].code == kSqlCChar) {
    entry.SQLType = kSqlTypeChar;
  } else if (fields[4].code == kSqlCDate) {
    entry.SQLType = kSqlTypeDate;
  } else {
    std::fprintf(stderr, "Unknown SQL Type: %s\n", texts[4].c_str());
    tarvo::ExitProgram(1);
  }
  entry.DICOMType = DicomTypeOf(fields[5].code);
  if (entry.DICOMType < 0) {
    std::fprintf(stderr, "Unknown DICOM Type: %s\n", texts[5].c_str());
    tarvo::ExitProgram(1);
  }
  entry.HL7 = hl7;
  return entry;
}

// Reads a section's braced list of rows; the current token is the section
// keyword. Leaves the cursor on the token that ended the list.
void ParseDBTableDef(TokenCursor& cursor, std::vector<DBENTRY>& layout, bool worklist,
                     const Limits& limits) {
  const KFactorToken& open = cursor.Next();
  if (open.code != kOpen) {
    std::fprintf(stderr, "Expected: Database  { : %s\n", TokenText(open).c_str());
    tarvo::ExitProgram(1);
  }
  const KFactorToken* token = &cursor.Next();
  while (token->code == kOpen) {
    layout.push_back(ParseRow(cursor, worklist, limits));
    token = &cursor.Next();
    if (token->code == kComma) token = &cursor.Next();
  }
}

std::mutex layout_lock;
std::vector<std::unique_ptr<std::vector<DBENTRY>>> layout_store;

const DBENTRY* Keep(std::vector<DBENTRY> rows) {
  rows.push_back(DBENTRY{});  // end entry
  auto owned = std::make_unique<std::vector<DBENTRY>>(std::move(rows));
  const DBENTRY* first = owned->data();
  layout_store.push_back(std::move(owned));
  return first;
}

}  // namespace

std::vector<KFactorToken> TokenizeKFactorText(std::string_view text) {
  std::vector<KFactorToken> tokens;
  size_t pos = 0;
  while (true) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos >= text.size()) break;
    if (const Keyword* keyword = KeywordAt(text, pos)) {
      tokens.push_back({keyword->code, {}});
      pos += keyword->text.size();
      continue;
    }
    const size_t start = pos;
    while (pos < text.size() && !IsBlank(text[pos]) && !KeywordAt(text, pos)) ++pos;
    tokens.push_back({kWord, std::string(text.substr(start, pos - start))});
  }
  tokens.push_back({kEnd, {}});
  return tokens;
}

int LoadKFactorFile(const std::string& file_name) {
  const Limits limits{DbSettingInt("TruncateFieldNames", kTruncateFieldNamesDefault),
                      DbSettingInt("MaxFieldLength", "0")};
  const auto text = platform::ReadTextFile(file_name);
  if (!text) return 0;
  const std::vector<KFactorToken> tokens = TokenizeKFactorText(*text);

  std::vector<DBENTRY> rows[5];
  TokenCursor cursor(tokens);
  while (true) {
    const KFactorToken& token = cursor.Next();
    if (token.code == kEnd) break;
    if (token.code == kCommentOpen) {
      while (true) {
        const int code = cursor.Next().code;
        if (code == kCommentClose || code == kEnd) break;
      }
      continue;
    }
    if (token.code >= kPatient && token.code <= kWorkList) {
      ParseDBTableDef(cursor, rows[token.code - kPatient], token.code == kWorkList, limits);
      continue;  // the next Next() steps over the section's closing brace
    }
    std::fprintf(stderr, "Parse error : Parse : %s\n", TokenText(token).c_str());
    return 0;
  }

  std::lock_guard<std::mutex> hold(layout_lock);
  PatientLayout = Keep(std::move(rows[0]));
  StudyLayout = Keep(std::move(rows[1]));
  SeriesLayout = Keep(std::move(rows[2]));
  ImageLayout = Keep(std::move(rows[3]));
  WorkListLayout = Keep(std::move(rows[4]));
  return 1;
}

int LayoutSize(const DBENTRY* layout) {
  int count = 0;
  if (layout)
    while (layout[count].Element != 0) ++count;
  return count;
}

void DumpDBTableDef(const DBENTRY* layout) {
  static const char* const kDicomTypeNames[] = {
      "--bad--",        "DT_STR",       "DT_DATE (DA)", "DT_UINT16 (US)",
      "DT_UINT32 (UL)", "DT_UI (UI)",   "DT_FL (FL)",   "DT_FD (FD)",
      "Start sequence", "End sequence", "DT_MSTR",      "DT_ISTR"};
  for (int i = 0; layout && layout[i].Group != 0; ++i) {
    const DBENTRY& e = layout[i];
    const char* sql_type = e.SQLType == kSqlTypeChar   ? "SQL_C_CHAR"
                           : e.SQLType == kSqlTypeDate ? "SQL_C_DATE"
                                                       : "--bad--";
    const int type = e.DICOMType >= 1 && e.DICOMType <= 11 ? e.DICOMType : 0;
    DbConsole("0x%4.4x,0x%4.4x  %10s  %4d  %10s  %14s  %10s\n", e.Group, e.Element,
              e.Column.c_str(), e.Length, sql_type, kDicomTypeNames[type], e.HL7.c_str());
  }
}

}  // namespace tarvo
