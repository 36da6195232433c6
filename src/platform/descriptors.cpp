/*
 * Asks getrlimit for the soft descriptor limit; a failed call is answered like an unlimited one.
 */
#include "platform/descriptors.h"

#include <sys/resource.h>

#include <limits>

namespace platform {

std::size_t OpenDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<std::size_t>::max() / 2;
  return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform
