#pragma once

// Sending on a socket without ever waiting, for output that must not hold up its writer (log
// lines to a peer that may stall).

#include <string_view>

#include "platform/socket.h"

namespace platform {

// Sends as much of `data` as the socket takes at once. Returns the bytes sent (0 when its
// buffer is full), or -1 when the connection has failed. Never raises SIGPIPE.
[[nodiscard]] long long TrySend(const Socket& socket, std::string_view data);

}  // namespace platform
