// A background work queue: a ring of fixed-size entries that producers copy in and worker
// threads take out in order, handing each to the queue's routine. An entry whose processing
// fails is appended, byte for byte (but for a waiting mark, see done_mark_at), to the queue's
// failure file and retried from there later, so work survives a peer that is down and a
// restart of the server.
//
// Failure file: records of exactly the entry size, back to back from offset 0, appended only;
// a record is done when its first byte has been overwritten with 0 (and, with a done mark, its
// mark byte with 1). A partial record at the end is the end of the file. A file that cannot be
// read is kept, with a "***" line. The file is created with owner-only permissions.
//
// Timing: after a failed attempt every entry taken during "FailHoldOff" seconds goes to the
// failure file without an attempt (the order of the work is kept); a retry pass over the file
// runs when the ring is empty, "RetryDelay" seconds after the last failure, and ends at its
// first failure or after 11 successes. With a maximum of retries, failures past it give the
// rest of the file up.
//
// Threads: Push, PushUnique, TryTake, ResetRetries and the accessors may be called from any
// thread. Routines run on the worker threads without the ring's lock; with serialise_runs they
// run (and the idle upkeep with them) one at a time. The failure file has a lock of its own:
// appends wait for it, a retry pass skips when another holds it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class RecordFile;
}  // namespace platform

namespace tarvo {

using QueueEntry = std::span<std::byte>;
using ConstQueueEntry = std::span<const std::byte>;

// The mark of a failure record that waits although its first byte is zero (QueueOptions).
inline constexpr std::byte kWaitingMark{2};

struct QueueOptions {
  int capacity = 128;          // slots; holds capacity - 1 entries (at least 2 are used)
  std::size_t entry_size = 0;  // bytes per entry
  int idle_ms = 100;           // the poll interval of idle workers and of the upkeep
  // 0: the entry is done; anything else: it failed (it goes to the failure file).
  std::function<int(QueueEntry entry)> process;
  // Optional. How many milliseconds the entry at the head must still wait: 0 when it may be
  // processed now. A waiting head holds back every entry behind it, and the retry pass.
  std::function<std::int64_t(ConstQueueEntry entry)> ready_in_ms;
  int max_retries = 0;       // 0: the failure file is retried without limit
  std::string failure_file;  // empty: no failure file; held and failed entries are lost
  // Optional. Whether a retry pass may run now (the database layer says no while it builds
  // indexes).
  std::function<bool()> may_retry;
  // Optional. Run by an idle worker after the retry pass, at most once per idle delay.
  std::function<void()> idle_upkeep;
  // Runs of the routine and the upkeep one at a time, however many workers there are (for
  // queues whose routine uses shared connections).
  bool serialise_runs = false;
  // Optional. The offset of a byte that every entry leaves zero, for records whose first byte
  // may be zero while they wait (a delayed job of an empty patient ID): such a record is
  // appended with that byte set to kWaitingMark, and a done record has it set to 1. A zero
  // first byte without the waiting mark is done (records written before the marks included).
  // 0: a zero first byte alone marks a record done.
  std::size_t done_mark_at = 0;
  int fail_hold_off = 60;  // seconds; the FailHoldOff setting
  int retry_delay = 100;   // seconds; the RetryDelay setting
};

enum class PushResult { kAppended, kReplaced, kFull };

class ProcessingQueue {
 public:
  // Makes the queue and starts `workers` threads on it (none: the owner empties the ring with
  // TryTake). A capacity below 2 is raised to 2 with a "***" line.
  ProcessingQueue(QueueOptions options, int workers);
  // Stops the workers first.
  ~ProcessingQueue();
  ProcessingQueue(const ProcessingQueue&) = delete;
  ProcessingQueue& operator=(const ProcessingQueue&) = delete;

  // Makes a queue with the "DelayedForwarderThreads" workers of the main section (at least
  // one; a lower setting gives one with a "***" line) and writes "Starting %s
  // DelayedForwarderThreads".
  static std::unique_ptr<ProcessingQueue> Create(QueueOptions options);

  // Copies the entry (entry_size bytes; shorter is zero-filled, longer is cut) into the ring,
  // waiting while it is full. Returns once the entry is in the ring.
  void Push(ConstQueueEntry entry);
  // Without waiting: when a waiting entry has the same first `key_length` bytes it is
  // overwritten in place (kReplaced); otherwise the entry is appended (kAppended) or, with
  // the ring full, dropped (kFull).
  PushResult PushUnique(ConstQueueEntry entry, std::size_t key_length);
  // For a queue without workers: the oldest entry into `out` (entry_size bytes); false when
  // the ring is empty. Waits up to `wait_ms` for one to arrive.
  bool TryTake(QueueEntry out, int wait_ms = 0);

  // Ends the workers and waits for them; entries still in the ring stay there.
  void Stop();

  // Failed attempts since the last success.
  int retries() const { return retries_.load(); }
  void ResetRetries() { retries_.store(0); }
  // Seconds since 1970 of the last successful entry (0: none); the upkeep's idle clock.
  std::int64_t last_success() const { return last_success_.load(); }
  void set_last_success(std::int64_t when) { last_success_.store(when); }
  std::size_t entry_size() const { return options_.entry_size; }
  int capacity() const { return capacity_; }
  std::size_t waiting() const;
  const std::string& failure_file() const { return options_.failure_file; }

 private:
  void Worker();
  bool TakeForWorker(std::vector<std::byte>& entry, bool& idle);
  void Handle(QueueEntry entry);
  void Hold(ConstQueueEntry entry);
  void Succeeded();
  void Failed();
  void RetryPass(std::vector<std::byte>& buffer);
  bool IsDone(ConstQueueEntry record) const;
  void MarkDone(const platform::RecordFile& file, std::uint64_t at) const;
  void KeepUnread(const std::string& what) const;
  void IdleWork(std::vector<std::byte>& buffer);
  int RunRoutine(QueueEntry entry);
  bool Empty() const { return head_ == tail_; }
  bool Full() const { return (head_ + 1) % capacity_ == tail_; }
  void CopyIn(std::size_t slot, ConstQueueEntry entry);

  QueueOptions options_;
  int capacity_;
  std::vector<std::byte> ring_;
  int head_ = 0;
  int tail_ = 0;
  mutable std::mutex lock_;  // head, tail, slots
  std::condition_variable changed_;

  std::mutex run_lock_;           // the routine and the upkeep, with serialise_runs
  std::mutex file_lock_;          // the failure file and the retry offset
  std::uint64_t retry_from_ = 0;  // offset of the first record that may not be done yet

  std::atomic<int> retries_{0};
  std::atomic<std::int64_t> last_failure_{0};
  std::atomic<std::int64_t> last_success_{0};
  std::atomic<std::int64_t> last_idle_ms_{0};

  std::mutex workers_lock_;
  std::condition_variable workers_changed_;
  int running_ = 0;
  bool stopping_ = false;
};

// The leading text of an entry: its bytes up to the first zero (for messages).
std::string_view EntryText(ConstQueueEntry entry);

}  // namespace tarvo
