// Query matching of the dBase engine: one rule per table field, the record
// matcher, the in-memory index of each table's key field and the lookup
// table that remembers the first record matching a key value.
//
// The index and the lookup table are process-wide and keyed by the table's
// path, so tables of different folders never share entries. While an index
// is being built, queries scan the table instead of trusting it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "database/dbase/dbase_file.h"

namespace tarvo {

// Rule modes (flags: 1 contains, 2 case-blind, 8 begins with, 16 lower bound,
// 32 upper bound, 64 list).
enum DBaseMatchMode : int {
  kMatchExact = 2,
  kMatchSubstring = 3,
  kMatchStarting = 11,
  kMatchLower = 16,
  kMatchUpper = 32,
  kMatchRange = 48,  // value: lower bound then upper bound, each the field's width
  kMatchList = 66,   // value: alternatives separated by '|'
};

struct DBaseRule {
  bool active = false;  // an empty value is a rule too (it matches a blank field)
  int mode = kMatchExact;
  std::string value;
};

// The key field of a table (-1 none): ACCESSIONN as field 0, else OLDUID as
// field 1, else the first of PATIENTID, STUDYPAT, IMAGEPAT, SERIESPAT.
int DBaseKeyField(const DBaseFile& table);

// Hash of a text (case-blind), never 0.
int32_t dbase_hash(std::string_view text, int32_t seed);
uint16_t DBaseIndexHash(std::string_view text);

// Finds the first live record at or after `position` that satisfies every
// active rule; with a non-zero `hash_key` the table's index skips records
// whose key hash differs. Returns the record number with `position` set to
// it, or 0 with `position` -1 when none matched (also when the file cannot
// be read).
long long dbase_match_record(DBaseFile& table, long long& position,
                             const std::vector<DBaseRule>& rules, uint16_t hash_key);
int dbase_match_multiple(std::string_view field, std::string_view list, int width, int mode);

// Lookup table of first matches, per table path and rule mode.
long long dbase_hash_find(const std::string& path, int mode, std::string_view text);
void dbase_hash_insert(const std::string& path, int mode, std::string_view text, long long record);
void DBaseLookupClear();
// Forgets the remembered matches of one table (after its key field changed).
void DBaseLookupDropTable(const std::string& path);

// Builds the index of one table from its file; `table` is a copy of the
// open table's settings (path, layout, counts, factor).
void DBaseBuildIndex(const DBaseFile& table);
// Sets the index entry of record n from its key field after a write.
void dbase_index_record(DBaseFile& table, long long n, int key_field);
// True when the table's index is built and may be used.
bool DBaseIndexReady(const std::string& path);
void DBaseIndexClear();
// Forgets the index of one table (its file was replaced).
void DBaseIndexDrop(const std::string& path);

}  // namespace tarvo
