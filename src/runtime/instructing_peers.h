// The peers that may instruct this server: run converter text they send (a retrieve's
// (9999,0900)) and server commands (uploads among them). The InstructingPeers setting of the main
// section lists them: comma-separated addresses, each exact or ending in '*' for a prefix (as the
// address patterns of acrnema.map), or "*" alone for every peer. Default "127.0.0.1,::1": the
// host itself only. Read at every call, so a changed setting applies to the next request.
#pragma once

#include <string_view>

namespace tarvo {

// Whether the peer at `address` (dotted IPv4 or IPv6 text) may instruct the server.
bool InstructingPeers(std::string_view address);

// The same against a given list text (the setting's value).
bool InstructingPeerMatches(std::string_view list, std::string_view address);

}  // namespace tarvo
