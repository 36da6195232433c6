#include "runtime/processing_queue.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/clock.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/record_file.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/ini.h"
#include "runtime/log.h"

namespace tarvo {
namespace {

constexpr int kSuccessesPerPass = 11;

std::int64_t Now() { return platform::WallTime(); }

}  // namespace

std::string_view EntryText(ConstQueueEntry entry) {
  const char* text = reinterpret_cast<const char*>(entry.data());
  return {text, ::strnlen(text, entry.size())};
}

ProcessingQueue::ProcessingQueue(QueueOptions options, int workers)
    : options_(std::move(options)), capacity_(options_.capacity) {
  if (capacity_ < 2) {
    ConsoleSink.Printf("*** Queue: a size of %d holds no entry; using 2\n", capacity_);
    capacity_ = 2;
  }
  ring_.resize(static_cast<std::size_t>(capacity_) * options_.entry_size);
  for (int i = 0; i < workers; ++i) {
    {
      const std::lock_guard<std::mutex> hold(workers_lock_);
      ++running_;
    }
    if (!platform::StartDetachedThread([this] { Worker(); })) {
      ConsoleSink.Printf("*** Queue: cannot start a worker thread\n");
      const std::lock_guard<std::mutex> hold(workers_lock_);
      --running_;
    }
  }
}

ProcessingQueue::~ProcessingQueue() { Stop(); }

std::unique_ptr<ProcessingQueue> ProcessingQueue::Create(QueueOptions options) {
  std::string threads = "1";
  if (!MainSection().empty()) threads = GetMainIni("DelayedForwarderThreads", "1", 64);
  ConsoleSink.Printf("Starting %s DelayedForwarderThreads\n", threads.c_str());
  int workers = IniNumber(threads);
  if (workers < 1) {
    ConsoleSink.Printf("*** Queue: DelayedForwarderThreads %s leaves no worker; starting one\n",
                       threads.c_str());
    workers = 1;
  }
  return std::make_unique<ProcessingQueue>(std::move(options), workers);
}

void ProcessingQueue::CopyIn(std::size_t slot, ConstQueueEntry entry) {
  std::byte* at = ring_.data() + slot * options_.entry_size;
  const std::size_t n = std::min(entry.size(), options_.entry_size);
  std::memcpy(at, entry.data(), n);
  std::memset(at + n, 0, options_.entry_size - n);
}

void ProcessingQueue::Push(ConstQueueEntry entry) {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return !Full(); });
  CopyIn(static_cast<std::size_t>(head_), entry);
  head_ = (head_ + 1) % capacity_;
  changed_.notify_all();
}

PushResult ProcessingQueue::PushUnique(ConstQueueEntry entry, std::size_t key_length) {
  const std::lock_guard<std::mutex> hold(lock_);
  if (Full()) return PushResult::kFull;
  const std::size_t key = std::min({key_length, entry.size(), options_.entry_size});
  for (int i = tail_; i != head_; i = (i + 1) % capacity_) {
    const std::byte* slot = ring_.data() + static_cast<std::size_t>(i) * options_.entry_size;
    if (std::memcmp(slot, entry.data(), key) == 0) {
      CopyIn(static_cast<std::size_t>(i), entry);
      changed_.notify_all();  // a waiting head may have a new ready time
      return PushResult::kReplaced;
    }
  }
  CopyIn(static_cast<std::size_t>(head_), entry);
  head_ = (head_ + 1) % capacity_;
  changed_.notify_all();
  return PushResult::kAppended;
}

bool ProcessingQueue::TryTake(QueueEntry out, int wait_ms) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!changed_.wait_for(hold, std::chrono::milliseconds(std::max(wait_ms, 0)),
                         [this] { return !Empty(); })) {
    return false;
  }
  const std::byte* slot = ring_.data() + static_cast<std::size_t>(tail_) * options_.entry_size;
  std::memcpy(out.data(), slot, std::min(out.size(), options_.entry_size));
  tail_ = (tail_ + 1) % capacity_;
  changed_.notify_all();
  return true;
}

std::size_t ProcessingQueue::waiting() const {
  const std::lock_guard<std::mutex> hold(lock_);
  return static_cast<std::size_t>((head_ - tail_ + capacity_) % capacity_);
}

void ProcessingQueue::Stop() {
  {
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
    changed_.notify_all();
  }
  std::unique_lock<std::mutex> hold(workers_lock_);
  workers_changed_.wait(hold, [this] { return running_ == 0; });
}

void ProcessingQueue::Worker() {
  std::vector<std::byte> entry(options_.entry_size);
  for (;;) {
    bool idle = false;
    if (!TakeForWorker(entry, idle)) break;
    if (idle) {
      IdleWork(entry);
      continue;
    }
    Handle(entry);
  }
  const std::lock_guard<std::mutex> hold(workers_lock_);
  --running_;
  workers_changed_.notify_all();
}

// The next entry into `entry`; or, with the ring empty and the idle delay passed, `idle` set
// for the caller to run the retry pass and upkeep. False when the queue stops.
bool ProcessingQueue::TakeForWorker(std::vector<std::byte>& entry, bool& idle) {
  const auto idle_delay = std::chrono::milliseconds(std::max(options_.idle_ms, 1));
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (stopping_) return false;
    if (Empty()) {
      const auto now_ms = static_cast<std::int64_t>(platform::TickCountMs());
      if (now_ms - last_idle_ms_.load() >= options_.idle_ms) {
        last_idle_ms_.store(now_ms);
        idle = true;
        return true;
      }
      changed_.wait_for(hold, idle_delay);
      continue;
    }
    const std::byte* slot = ring_.data() + static_cast<std::size_t>(tail_) * options_.entry_size;
    std::memcpy(entry.data(), slot, options_.entry_size);
    if (options_.ready_in_ms) {
      const std::int64_t wait = options_.ready_in_ms(entry);
      if (wait > 0) {
        // Woken early by a push that may have replaced the head, or by Stop.
        changed_.wait_for(hold, std::chrono::milliseconds(std::min<std::int64_t>(wait, 60000)));
        continue;
      }
    }
    tail_ = (tail_ + 1) % capacity_;
    changed_.notify_all();
    return true;
  }
}

int ProcessingQueue::RunRoutine(QueueEntry entry) {
  if (!options_.serialise_runs) return options_.process(entry);
  const std::lock_guard<std::mutex> hold(run_lock_);
  return options_.process(entry);
}

void ProcessingQueue::Succeeded() {
  last_failure_.store(0);
  last_success_.store(Now());
  retries_.store(0);
}

void ProcessingQueue::Failed() {
  retries_.fetch_add(1);
  last_failure_.store(Now());
}

void ProcessingQueue::Handle(QueueEntry entry) {
  if (Now() - last_failure_.load() > options_.fail_hold_off) {
    if (RunRoutine(entry) == 0) {
      Succeeded();
      return;
    }
    Failed();
  }
  Hold(entry);
}

void ProcessingQueue::Hold(ConstQueueEntry entry) {
  if (options_.failure_file.empty()) return;
  const std::lock_guard<std::mutex> hold(file_lock_);
  const auto file = platform::RecordFile::Open(options_.failure_file, true);
  if (!file) {
    ConsoleSink.Printf("*** Queue: cannot open failure file %s (%s); %s is lost\n",
                       options_.failure_file.c_str(), platform::LastErrorText().c_str(),
                       std::string(EntryText(entry)).c_str());
    return;
  }
  // A record that starts with a zero byte is told from a done one by its waiting mark.
  std::vector<std::byte> record(entry.begin(), entry.end());
  if (options_.done_mark_at != 0 && record[0] == std::byte{0})
    record[options_.done_mark_at] = kWaitingMark;
  if (!file->AppendRecord(record)) {
    ConsoleSink.Printf("*** Queue: cannot append to failure file %s (%s); %s is lost\n",
                       options_.failure_file.c_str(), platform::LastErrorText().c_str(),
                       std::string(EntryText(entry)).c_str());
    return;
  }
  ConsoleSink.Printf("Queue: holding processing of file %s\n",
                     std::string(EntryText(entry)).c_str());
}

void ProcessingQueue::IdleWork(std::vector<std::byte>& buffer) {
  RetryPass(buffer);
  if (!options_.idle_upkeep) return;
  if (!options_.serialise_runs) {
    options_.idle_upkeep();
    return;
  }
  const std::lock_guard<std::mutex> hold(run_lock_);
  options_.idle_upkeep();
}

bool ProcessingQueue::IsDone(ConstQueueEntry record) const {
  if (record[0] != std::byte{0}) return false;
  const std::size_t mark = options_.done_mark_at;
  // Without the waiting mark a zero first byte means done, as it did before the marks
  // existed, whatever the rest of the leading field holds (a one-character key leaves none).
  return mark == 0 || record[mark] != kWaitingMark;
}

void ProcessingQueue::MarkDone(const platform::RecordFile& file, std::uint64_t at) const {
  const std::byte zero{0}, one{1};
  (void)file.WriteAt(at, std::span(&zero, 1));
  if (options_.done_mark_at != 0)
    (void)file.WriteAt(at + options_.done_mark_at, std::span(&one, 1));
}

void ProcessingQueue::KeepUnread(const std::string& what) const {
  ConsoleSink.Printf("*** Queue: cannot read %s of failure file %s (%s); the file is kept\n",
                     what.c_str(), options_.failure_file.c_str(),
                     platform::LastErrorText().c_str());
}

void ProcessingQueue::RetryPass(std::vector<std::byte>& buffer) {
  if (options_.failure_file.empty()) return;
  if (Now() - last_failure_.load() <= options_.retry_delay) return;
  if (options_.may_retry && !options_.may_retry()) return;
  const std::unique_lock<std::mutex> hold(file_lock_, std::try_to_lock);
  if (!hold.owns_lock()) return;  // another worker is appending or passing
  auto file = platform::RecordFile::Open(options_.failure_file, false);
  if (!file) return;
  const std::optional<std::uint64_t> size = file->Size();
  if (!size) {
    KeepUnread("its size");
    return;
  }
  if (retry_from_ > *size) retry_from_ = 0;  // the file was replaced behind our back
  const std::uint64_t step = options_.entry_size;
  int successes = 0;
  for (std::uint64_t at = retry_from_;; at += step) {
    if (at + step > *size) {  // past the last whole record: the file is done
      file.reset();
      platform::RemoveFile(options_.failure_file);
      retry_from_ = 0;
      return;
    }
    if (!file->ReadAt(at, buffer)) {
      KeepUnread("record at " + std::to_string(at));
      return;
    }
    if (IsDone(buffer)) {
      retry_from_ = at + step;
      continue;
    }
    ConsoleSink.Printf("Queue: retrying processing of file %s\n",
                       std::string(EntryText(buffer)).c_str());
    if (RunRoutine(buffer) == 0) {
      Succeeded();
      MarkDone(*file, at);
      retry_from_ = at + step;
      if (++successes == kSuccessesPerPass) return;
      continue;
    }
    Failed();
    const int retries = retries_.load();
    if (options_.max_retries == 0 || retries <= options_.max_retries) return;
    ConsoleSink.Printf("*** Queue: %d retries exceeds set maximum of %d - giving up\n", retries,
                       options_.max_retries);
    last_failure_.store(0);
    retries_.store(0);
    file.reset();
    platform::RemoveFile(options_.failure_file);
    retry_from_ = 0;
    return;
  }
}

}  // namespace tarvo
