// The mirror-copy queue: every file stored on a MAG device that has a MIRROR twin is copied to
// the twin in the background; a copy that fails goes to "CopyFailures<port>" and is retried
// until it succeeds.
//
// MirrorCopyEntry (2050 bytes, also the failure file's record): source path (1024), destination
// path (1024), the index in the destination from which missing folders are made (1), one byte
// without meaning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/processing_queue.h"

namespace tarvo::convert {

inline constexpr std::size_t kMirrorCopyEntrySize = 2050;

// Makes the queue when it does not exist yet; with a source, queues the copy (waiting while the
// ring is full). A path that does not fit its 1023 characters is refused with a "***" line.
void QueueMirrorCopy(std::string_view source, std::string_view destination, int start_index);

// The queue's routine: makes the missing folders of the destination from the start index on,
// then copies. 0 when done, 1 when it failed. A source that is gone while the folder of its MAG
// device is there is reported and done: it was deleted, so retrying cannot succeed. A source
// deleted while it was being copied has its copy removed again, so no twin outlives its file.
int ProcessMirrorCopyEntry(QueueEntry entry);

// The process-wide queue (made on first use).
ProcessingQueue& MirrorCopyQueue();

}  // namespace tarvo::convert
