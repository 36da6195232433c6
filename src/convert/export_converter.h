// The export converter interpreter: one export converter line run on one queued object, with
// the values of the queue entry instead of a live association, the export subset of the
// statements, a forward that keeps one association per statement position on the queue's
// channels, and a result that tells the queue whether to retry the entry.
#pragma once

#include "convert/export_queue.h"

namespace tarvo::convert {

// Runs export converter fields.number on the entry's file: 1 asks the queue to retry the entry
// later (a defer, a forward that could not connect, or with RetryForwardFailed one that could
// not send), 0 ends it.
int ExecuteExportConverter(const ExportEntryFields& fields, ExportChannels& channels);

}  // namespace tarvo::convert
