#pragma once

// Acknowledges received TCP data at once instead of after the delayed-acknowledgement
// timer. A peer that leaves Nagle's algorithm on holds its next small segment until our
// acknowledgement arrives, so a receiver that answers only after a whole message would
// otherwise wait about 40 ms per message. The kernel leaves quick mode again on its own:
// call it before each receive. Does nothing for a descriptor that is not a TCP socket.

namespace platform {

void SetQuickAck(int fd);

}  // namespace platform
