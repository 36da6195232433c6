// Delayed jobs: converter statements that ask for work on a whole patient, study, series or
// image later (forward, get, preretrieve, delete, merge, submit, process, prefetch) queue a
// DelayedJob in the one delayed-job queue; it runs once its delay has passed. A job queued
// again while its twin waits replaces the twin and restarts the delay, so a study that arrives
// image by image is handled once, a while after its last image.
//
// DelayedJob (1000 bytes, also the record of "DelayedFetchForwardFailures<port>"): patient ID
// (64), verb (16), AE title (17), study UID (64), series UID (64), compression (25), modality
// (19), date (23), SOP instance UID (64), selector (128), text option (64), script (400), each
// followed by a zero byte; delay (int32 LE at 992), queue time (uint32 LE at 996). A process job
// holds its command (360) at 230. The command of a process job, and that of a submit2 job in
// its text option, is kept as words, each in double quotes ("\" and "\\" inside), so that a
// value never becomes a word of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/run_context.h"
#include "runtime/processing_queue.h"

namespace tarvo::convert {

inline constexpr std::size_t kDelayedJobSize = 1000;

struct DelayedJobFields {
  std::string verb, patient, ae, study, series, compression, modality, date, sop, selector, text,
      script;
  std::string command;  // process jobs: the command as quoted words
  int delay = 0;        // seconds; 0: ForwardCollectDelay
  std::uint32_t queued = 0;
};

void EncodeDelayedJob(const DelayedJobFields& job, std::span<std::byte> entry);
DelayedJobFields DecodeDelayedJob(std::span<const std::byte> entry);

// Queues the job (queue time now); kAppended, kReplaced (a waiting twin took its place) or
// kFull (lost, with a "***" line).
PushResult EnqueueDelayedJob(DelayedJobFields job);

// Milliseconds until the job may run (0: now).
std::int64_t DelayedJobReady(std::span<const std::byte> entry);

// Runs the job: 0 done, 1 retry later (a move that could not reach its source).
int ProcessDelayedJob(std::span<std::byte> entry);

// The statement interface of both interpreters: parses the statement as written, expands each
// operand word on its own (the script stays as written: its own runs expand it), queues the job
// and logs it.
void QueueDelayedJobStatement(RunContext& ctx, const Statement& statement);

// Parses the options of a level statement, as written, into `job` (exposed for tests); each
// operand word goes through `expand` (none: kept as written). `study_date` is the object's
// (0008,0020) for "age", `today` seconds since 1970 for "now".
struct DelayedJobParse {
  DelayedJobFields job;
  std::string selection;            // the word shown in the log
  std::string by_written;           // the "by " text as written, for the command of a process job
  std::string command_written;      // the "command" text as written, for a submit2 job's command
  std::string compression_written;  // the "compressed as" code as written
};
using OperandExpander = std::function<std::string(std::string_view word)>;
DelayedJobParse ParseDelayedJob(std::string_view statement, std::string_view study_date,
                                std::int64_t today, const OperandExpander& expand = {});

// The command of a submit2 job, from its written text: words split as written, each expanded
// on its own by `expand` with any '%' of a value doubled, while a written "%s" stays for the
// export to fill (the archive, then the target); kept as quoted words.
std::string Submit2Command(std::string_view written, const OperandExpander& expand);

// Splits a command kept as quoted words back into its words.
std::vector<std::string> CommandWords(std::string_view command);
std::string QuoteCommandWords(const std::vector<std::string>& words);

// The process-wide queue (made on first use).
ProcessingQueue& DelayedJobQueue();

}  // namespace tarvo::convert
