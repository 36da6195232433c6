/*
 * Reads the allocator's totals through mallinfo2 and probes for address space with a mapping that
 * is undone at once.
 */
#include "platform/heap.h"

#include <malloc.h>
#include <sys/mman.h>

namespace platform {

HeapCounts CountHeap() {
  const struct mallinfo2 info = ::mallinfo2();
  HeapCounts counts;
  counts.small_blocks = info.smblks;
  counts.small_bytes = info.fsmblks;
  counts.medium_blocks = info.ordblks;
  counts.medium_bytes = info.uordblks;
  counts.large_blocks = info.hblks;
  counts.large_bytes = info.hblkhd;
  return counts;
}

bool CanAllocate(std::size_t bytes) {
  // mmap refuses a length of zero, so this case is answered before the call.
  if (bytes == 0) return true;
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) return false;
  ::munmap(block, bytes);
  return true;
}

}  // namespace platform
