// The export queues: every stored object is queued once for each export converter (setting
// "ExportConverters", at most 20), and the worker of that converter's queue runs the export
// converter on it later. Each queue has its own failure file ("ExportFailures<port>_<n>"), its own
// 20 cached forward associations and their level values.
//
// ExportQueueEntry (1536 bytes, also the failure file's record): file (1024), modality (18),
// station name (18), SOP instance UID (66), converter number (1, signed), 3 zero bytes, patient
// ID (66), calling AE (18), called AE (18), converter text (304). Texts zero-terminated.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "dicomlib/net/extended_pdu_service.h"
#include "runtime/processing_queue.h"

namespace tarvo::convert {

inline constexpr int kExportQueues = 20;
inline constexpr int kExportChannels = 20;
inline constexpr std::size_t kExportEntrySize = 1536;

// One export queue's associations and, per channel, the level value of the last object sent.
struct ExportChannels {
  std::array<ExtendedPDU_Service, kExportChannels> channels;
  std::array<std::string, kExportChannels> levels;
  std::array<std::string, kExportChannels> peers;  // ForwardPeerKey of each connected one
};

struct ExportEntryFields {
  std::string file, modality, station, sop, patient, calling, called, text;
  int number = 0;
};
// The entry's bytes; false (with a "***" line) when the file name does not fit its field.
bool EncodeExportEntry(const ExportEntryFields& fields, std::span<std::byte> entry);
ExportEntryFields DecodeExportEntry(std::span<const std::byte> entry);

// Makes export queue n when it does not exist; with a file name, queues the entry (waiting
// while the ring is full). n outside 0-19 is ignored.
void QueueForExport(int n, const ExportEntryFields& fields);
// Queues the object for every configured export converter, or with an empty file name only
// makes their queues.
void StartExportConverters(const ExportEntryFields& fields);
// Makes queues 0 to count - 1 (the server start).
void StartExportQueues(int count);

// The process routine of every export queue: 0 done, 1 retry later.
int ProcessExportQueueEntry(std::span<std::byte> entry, ExportChannels& channels);

// Sets the retry count of export queue n to 0 (when it exists).
void ResetExportRetries(int n);

// The queue of converter n when it has been made, else null (tests, status).
ProcessingQueue* ExportQueue(int n);

// The channel upkeep of an idle export queue: closes channels idle past the close delay and,
// past the refresh delay, forgets the proposals of every closed channel.
struct ChannelUpkeep {
  int refresh_delay = 3600;
  int close_delay = 5;
  bool release = false;
};
void KeepUpChannels(ExportChannels& channels, ProcessingQueue& queue, const ChannelUpkeep& upkeep);

}  // namespace tarvo::convert
