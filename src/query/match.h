// Matching conditions: one key of a query identifier as SQL text.
//
// The key's raw value is split first (a range at its '-', a UID list at its
// backslashes) and every piece is then quoted on its own through the database
// layer's literal rules, so no value can end a literal, escape a quote or
// reach the statement as anything but data. Conditions and lists are plain
// growing strings: nothing is cut or left out.
#pragma once

#include <string>
#include <string_view>

#include "database/database.h"
#include "database/layout.h"
#include "dicomlib/data/vr.h"

namespace tarvo {

// The key's value as text by the DICOM type of its first layout row (image,
// series, study, patient): strings lose one trailing blank, numbers are
// written in decimal. Empty without a value.
std::string VRValueText(const VR* vr);

// The condition of one key on `table`.`row.Column`, or an empty text when the
// value is empty, or made of '*' and blanks only (universal matching: the key
// then only selects its column, and records whose column is NULL still match). With `exact` the
// value is compared as it stands: '*' and '?' are no wildcards and ranges and
// lists are not formed.
//   DT_DATE/DT_TIME with '-': a range (either end may be open), compared as text;
//   DT_UI with '\': an IN list of the UIDs;
//   DT_MSTR: the whole field or one of its backslash-joined values;
//   DT_ISTR: compared in upper case;
//   otherwise: '=' or, with a wildcard, LIKE.
std::string MakeQueryCondition(const Database& db, const DBENTRY& row, std::string_view table,
                               std::string_view value, bool exact = false);

// "table.column" of the row.
std::string ColumnReference(std::string_view table, const DBENTRY& row);

// True for a column name that may stand in a statement as it is: letters,
// digits and '_', not starting with a digit, at most 64 characters.
bool IsBareColumnName(std::string_view name);

}  // namespace tarvo
