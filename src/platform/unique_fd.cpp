#include "platform/unique_fd.h"

#include <unistd.h>

namespace platform {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

bool UniqueFd::Close() {
  if (fd_ < 0) return true;
  // close() is not retried on EINTR: on Linux the descriptor is released either way.
  const int result = ::close(std::exchange(fd_, -1));
  return result == 0;
}

}  // namespace platform
