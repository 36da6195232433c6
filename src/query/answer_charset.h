// The character set of C-FIND answers made from the database.
//
// The tables keep the bytes of text values as the objects carried them, but not the set those
// bytes are in. An answer whose text uses bytes outside ASCII therefore takes the Specific
// Character Set (0008,0005) of a stored object its values came from, so that a peer reads the
// bytes as they were written; an answer in plain ASCII needs none (the default repertoire).
#pragma once

#include <cstddef>

#include "query/query_results.h"

namespace tarvo {

// Gives each record from position `from` on that has no (0008,0005) and holds a text value with
// a byte above 127 or an escape the (0008,0005) of the first stored image whose rows hold all of
// the record's values (compared exactly). A record whose images are not found, or whose object
// declares no set, stays as it is. Each such record costs a look-up and one file read.
void AddObjectCharacterSets(QueryResults& results, std::size_t from);

}  // namespace tarvo
