// The association service: everything one incoming association gets, from negotiation to its
// end. StorageApp::ServerChild runs it; this header exposes the pieces tests check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo {

// The query and retrieve services, by SOP class: the console line, the counter raised and the
// operation of the user-log line (empty: none). Null for a class no service serves.
struct QueryRetrieveService {
  std::string_view sop_class;
  std::uint16_t field;  // the request's command field
  const char* console;  // "%d" for a C-FIND's record count
  const char* counter;  // name in the statistics table
  const char* user_log;
};
const QueryRetrieveService* FindQueryRetrieveService(std::string_view sop_class,
                                                     std::uint16_t field);

// A file name that is safe to make from an outside UID: no folder separators, no "..".
bool IsSafeFileNameUID(std::string_view uid);

}  // namespace tarvo
