// Duplicate removal of query results merged from several sources.
#pragma once

#include <string_view>

#include "query/query_results.h"

namespace tarvo {

// Sorts the records on the key of `level` ("PATIENT" Patient ID, "STUDY",
// "SERIES" and "IMAGE" their instance UIDs, "WORKLIST" Accession Number;
// compared as case-sensitive prefixes) and keeps one record per key value:
// shorter values first, equal lengths without regard to case. The sort is
// stable and records without the key come last and are never removed; of a
// run of equal keys the last one survives. Other levels change nothing.
void RemoveQueryDuplicates(std::string_view level, QueryResults& results);

}  // namespace tarvo
