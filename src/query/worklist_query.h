// The modality worklist query: a worklist identifier answered from the
// worklist table.
//
// Keys inside sequences (the Scheduled Procedure Step Sequence and any
// sequence the worklist layout lists) are columns of the same table: they
// are matched like top-level keys, and each result rebuilds the sequence
// with one item. A sequence key with two or more items is ignored; one
// without any item asks for every attribute that the layout lists inside it.
// Every result carries an empty (0008,1110) and (0008,1120), the character
// set of the WorkListReturnsISO_IR settings and, when asked, (0008,0054).
//
// Like the level engines it consumes the identifier, appends to `results`
// and returns 1 when the statement ran, 0 on a database failure.
#pragma once

#include "database/database.h"
#include "dicomlib/data/object.h"
#include "query/query_results.h"

namespace tarvo {

int QueryOnModalityWorkList(DICOMDataObject& identifier, QueryResults& results,
                            Database* db = nullptr);

}  // namespace tarvo
