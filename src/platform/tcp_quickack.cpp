/*
 * Asks the kernel for immediate acknowledgements on one descriptor and ignores a refusal.
 */
#include "platform/tcp_quickack.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace platform {

void SetQuickAck(int fd) {
  if (fd < 0) return;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

}  // namespace platform
