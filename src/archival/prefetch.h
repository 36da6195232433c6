// Prefetch: reading a patient's (or study's) files once in the background as soon as a
// workstation asks about it, so that the caches hold them when the images are retrieved.
//
// The query classes queue every C-FIND identifier (QueuePrefetch with retrieve 0) and the
// retrieve classes every C-MOVE or C-GET identifier (retrieve 1, which aborts a running
// prefetch unless it names one image). One worker thread reads the files of the latest entry;
// a new entry replaces a running prefetch before its next file, and the same identifier twice
// in a row is read once.
//
// Threads: QueuePrefetch and PrefetchPatientData from any thread; the worker is its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

class DICOMDataObject;

// The 66-byte queue entry: a kind ('P' patient, 'S' study, 0 abort) and the identifier, at
// most 64 characters and a zero.
inline constexpr std::size_t kPrefetchEntrySize = 66;
using PrefetchEntry = std::array<std::byte, kPrefetchEntrySize>;

// The entry an identifier gives (retrieve 0: a query, 1: a retrieve), or nullopt when nothing
// is to be queued.
std::optional<PrefetchEntry> MakePrefetchEntry(const DICOMDataObject& identifier, int retrieve);

// Sets the prefetch switch (the Prefetcher setting; 0 off) and, when on, makes the queue and
// its worker (once) and logs "Started prefetcher queue thread".
void StartPrefetcher(int mode);

// Queues the identifier's entry while the switch is on: 1 when a patient or study was queued,
// 0 otherwise (also for an abort entry). Waits while the queue is full.
int QueuePrefetch(const DICOMDataObject* identifier, int retrieve);

// Reads every file of the patient once, now; 1 when all found files were read (or the patient
// was the last one read), 0 when the database fails or a file cannot be read. `process` (0:
// none) writes progress lines.
int PrefetchPatientData(std::string_view patient, int process);

}  // namespace tarvo
