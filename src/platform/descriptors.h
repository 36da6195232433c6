#pragma once

// How many descriptors the process may hold open.

#include <cstddef>

namespace platform {

// The process's current (soft) limit of open descriptors; a large number when it has none.
[[nodiscard]] std::size_t OpenDescriptorLimit();

}  // namespace platform
