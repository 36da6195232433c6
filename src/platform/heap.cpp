#include "platform/heap.h"

#include <malloc.h>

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

}  // namespace platform
