// The table layouts: which DICOM element goes into which column of the
// patient, study, series, image and worklist tables, read from the table
// layout file (dicom.sql).
//
// Each layout is an array of DBENTRY rows in file order ended by an entry
// whose Group and Element are 0; a layout that was never loaded is null.
// A successful load replaces all five at once; earlier arrays stay valid for
// the life of the process, so a pointer taken before a reload never dangles.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {

// SQL types of a layout column (the ODBC values).
inline constexpr int kSqlTypeChar = 1;  // SQL_C_CHAR: text column
inline constexpr int kSqlTypeDate = 9;  // SQL_C_DATE: date column, char(8)

// How an element's value is converted to and from column text.
enum : int {
  DT_STR = 1,
  DT_DATE = 2,
  DT_TIME = 2,  // stored with the date code
  DT_UINT16 = 3,
  DT_UINT32 = 4,
  DT_UI = 5,
  DT_FL = 6,
  DT_FD = 7,
  DT_STARTSEQUENCE = 8,
  DT_ENDSEQUENCE = 9,
  DT_MSTR = 10,
  DT_ISTR = 11,
};

struct DBENTRY {
  uint16_t Group = 0;
  uint16_t Element = 0;  // 0 only in the end entry
  std::string Column;    // SQL column name, at most 31 characters
  int Length = 0;        // column length in characters
  int SQLType = 0;       // kSqlTypeChar or kSqlTypeDate
  int DICOMType = 0;     // DT_*
  std::string HL7;       // worklist rows: the HL7 item or generated-value marker
};

extern const DBENTRY* PatientLayout;
extern const DBENTRY* StudyLayout;
extern const DBENTRY* SeriesLayout;
extern const DBENTRY* ImageLayout;
extern const DBENTRY* WorkListLayout;

// Reads the layout file and replaces the five layouts. Returns 1, or 0 when
// the file cannot be read or holds a stray token between sections ("Parse
// error : Parse : %s" on stderr; the layouts then stay as they were). A
// syntax error inside a section writes its message on stderr and ends the
// program with exit code 1.
int LoadKFactorFile(const std::string& file_name);

// Prints one line per entry of a layout on the console log.
void DumpDBTableDef(const DBENTRY* layout);

// Number of rows before the end entry (0 for a null layout).
int LayoutSize(const DBENTRY* layout);

// --- Tokenizer of the layout file (exposed for tests) ----------------------

struct KFactorToken {
  int code = -2;     // keyword code, 0 for a word, -2 for the end
  std::string text;  // the word's text
};

// Splits `text` into tokens; the last one is always the end token.
std::vector<KFactorToken> TokenizeKFactorText(std::string_view text);

}  // namespace tarvo
