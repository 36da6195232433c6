#pragma once
// What the allocator holds for the program, for a summary of the heap.

#include <cstddef>

namespace platform {

struct HeapCounts {
  std::size_t small_blocks = 0, small_bytes = 0;    // blocks of at most 255 bytes
  std::size_t medium_blocks = 0, medium_bytes = 0;  // from the arena
  std::size_t large_blocks = 0, large_bytes = 0;    // mapped blocks
};

// The allocator's own counts (it keeps no per-size walk): fast-bin blocks as small, the rest
// of the arena in use as medium, mapped blocks as large.
HeapCounts CountHeap();

// Whether a block of `bytes` can be had now: maps that much private memory, as the allocator
// does for a large block, and gives it back at once, never touching it. Under overcommit this
// measures address space the system grants, not memory. Zero bytes always can.
bool CanAllocate(std::size_t bytes);

}  // namespace platform
