// Virtual servers: other archives that this server asks on behalf of its own
// clients, configured as "VirtualServerFor0" to "VirtualServerFor9". An entry is
// an AE title of the AE title map, optionally followed by comma flags
// (",CACHE", ",CACHESTUDIES", ",NONVIRTUAL", "FIXKODAK", "IMAGETYPEFIX",
// "IMAGETYPEFIX3"), each found by a plain substring search.
#pragma once

#include <string>
#include <string_view>

#include "dicomlib/data/object.h"
#include "query/query_results.h"

namespace tarvo {

// The level number of a level text (case-sensitive prefixes): PATIENT 1,
// STUDY 2, SERIES 3, IMAGE 4, WORKLIST 5, anything else 0.
int VirtualLevelNumber(std::string_view level);

// Entry `server` (0 to 9) of the virtual-server table, empty when not set.
std::string VirtualServerEntry(int server);

// The AE title of an entry (the text before its first comma) and its flags
// (the text after it).
struct VirtualServerName {
  std::string ae;
  std::string flags;
};
VirtualServerName SplitVirtualServerEntry(std::string_view entry);

// Sends `query` (not changed: copies are sent) at `level` to virtual server
// `server`, or to `ae` (entry syntax) when given, and appends the answers,
// cleaned to the asked keys, to `results`. Returns the change in the number
// of records (IMAGETYPEFIX may also remove records that were there before);
// 0 on every failure: empty entry, title not in the AE title map, a blocked
// wildcard date of a FIXKODAK server, no association.
int VirtualQuery(const DICOMDataObject& query, std::string_view level, int server,
                 QueryResults& results, const char* ae);

// The cached form in front of VirtualQuery for a C-FIND's virtual servers: an
// entry with ",CACHE" answers image queries within a study (",CACHESTUDIES")
// or series from files under MAG0's printer_files folder, keyed by the
// query and the instance count that the server reports; ",NONVIRTUAL" sends
// every query with the virtual-server mask 0x8000. 0 for an empty entry, 1
// when the cache path was taken, else VirtualQuery's result. Only answers
// that ended with a success status are written to the cache.
int VirtualQueryCached(DICOMDataObject& query, std::string_view level, int server,
                       QueryResults& results);

// The status of the last C-FIND that VirtualQuery sent on this thread: true
// when it ended with a final success response.
bool LastVirtualQueryCompleted();

}  // namespace tarvo
