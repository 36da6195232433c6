// The converter language's entry points: run the converters of a number (or a caller's text) on
// an object, and the small helpers that the rest of the program shares with it.
//
// A converter number selects a family and an index: 1000 Query, 1100 WorkListQuery, 1200
// Retrieve, 1300 RetrieveResult, 1400-1499 Compression, 1500 QueryResult, 1600
// ModalityWorkListQueryResult, 1700 MergeSeries, 1800 MergeStudies, 1900 Archive, 2000
// MoveDevice, 2100 RejectedImage, 2200 RejectedImageWorkList, 2300 VirtualServerQuery, 2400
// VirtualServerQueryResult, 2500 Regen, 2600 RegenFail (exact values), every other non-negative
// number Import; the index is the number modulo 100. -1 and -2 run the caller's text (-2 writes
// no "executes" lines).
//
// Threads: any thread; a run uses its own buffers and the association it is given.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo {
class DICOMCommandObject;
class DICOMDataObject;
class ExtendedPDU_Service;
}  // namespace tarvo

namespace tarvo::convert {

// What a run answers; the caller acts on it.
enum ConverterStatus : int {
  kNotRun = 0,    // nothing configured, a filter did not match, or no object
  kDone = 1,      // the initial status
  kDestroy = 2,   // destroy, destroy2: the line stops
  kStop = 3,      // stop, silentstop: the line stops
  kSkipNext = 4,  // a false condition: the next statement or block is skipped
  kReturn = 5,    // return: the line stops
  kReject = 6,    // reject: the line stops
  kRetry = 7,     // retry (RejectedImage converters only)
  kDefer = 8,     // defer
};

// Converter numbers of the text given by a caller.
inline constexpr int kCallerText = -1;
inline constexpr int kCallerTextQuiet = -2;

// Runs nested deeper than this (a text that calls itself) are refused with a "***" line.
inline constexpr int kMaxNesting = 16;

// The family name ("Import", "Query", ...) of a converter number; "Import" for negative ones.
std::string_view FamilyName(int number);
// The index shown in log lines and used in ini keys: number % 100, or the number itself when
// negative.
int FamilyIndex(int number);
// The forward-channel slot of a number: number % 100 when that is 0 to 19, else 19.
int ForwardSlot(int number);

// Runs the converter `number` on `object` (changed in place) and returns its ConverterStatus.
// `modality` and `station` null: their filters are not applied and the macros read the object;
// `sop` and `patient` null: the macros read the object. `storage` (may be null) receives the
// device of a "storage" statement. `text` is used only for negative numbers. A null object
// closes the forward associations of slots 0 to 19 (numbers 0 to 19) and returns 0.
int ExecuteConverter(DICOMCommandObject* command, DICOMDataObject* object, int number,
                     const char* modality, const char* station, const char* sop,
                     const char* patient, ExtendedPDU_Service* association, std::string* storage,
                     std::string_view text = {});

// Whether a converter line or a [lua] override is configured for `number` (filters aside).
bool ConverterConfigured(int number);
// The import converter numbers below ImportConverters (default 99) that have a line or a [lua]
// override, in order; worked out again only when dicom.ini changes.
std::vector<int> ConfiguredImportConverters();

// Runs exactly one "set" or "storage" statement whose target and value are data: no splitting
// at ';', no macros. `keyword` is "set" (target a slot letter, tag, keyword or sequence path as
// the set statement reads it; `value` nullopt deletes, as "to nil") or "storage" (`value` goes
// to `storage`). `number` picks the log lines (kCallerTextQuiet: none). The status: kDone, or
// kNotRun when the statement could not apply (unknown target, no object).
int RunSingleStatement(std::string_view keyword, std::string_view target,
                       std::optional<std::string_view> value, DICOMDataObject* object,
                       ExtendedPDU_Service* association, std::string* storage,
                       int number = kCallerTextQuiet);

// 1 when `value` (trailing blanks removed) matches `filter`: "*" matches everything; a star at
// both ends means "contains", at the end a prefix, at the start a suffix, else the whole value;
// all without regard to case.
int MatchFilter(std::string_view value, std::string_view filter);

// The C library's mktime of a calendar time (the queueing statements' age option).
std::time_t MakeTimeFromTm(std::tm* time);

// Reads up to `length` characters as hexadecimal after leading blanks (which count towards the
// length); stops at the first other character.
std::uint32_t HexToInt(std::string_view text, std::size_t length);
int IsHexDigit(char c);

// Fix of one device family's patient IDs: direction 0 removes, 1 restores the leading zero it
// adds to 7-digit numeric IDs.
void FixKodakPatientID(DICOMDataObject& object, int direction);

}  // namespace tarvo::convert
