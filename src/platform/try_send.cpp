/*
 * Makes one non-blocking send, repeated only when a signal interrupts it. After a partial send the
 * count tells the caller where the unsent rest begins.
 */
#include "platform/try_send.h"

#include <sys/socket.h>

#include <cerrno>

namespace platform {

long long TrySend(const Socket& socket, std::string_view data) {
  if (!socket.valid()) return -1;
  if (data.empty()) return 0;
  for (;;) {
    const ssize_t sent =
        ::send(socket.native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace platform
