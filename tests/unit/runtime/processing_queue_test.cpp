/*
 * Runs the queue with real worker threads and a real failure file, and checks which entries reach
 * the process routine, in what order, and what stays on disk. Entries are fixed 16-byte blocks, so
 * a test can build a failure file by hand and read one back by plain offsets. The tests with
 * workers poll with a time limit until an effect shows, because a worker acts at a moment the test
 * can't know. The routine's result steers the path: 0 lets an entry go, 1 sends it to the failure
 * file for a later retry pass. The last test leaves the queue out and works on the record file
 * directly.
 */
#include "runtime/processing_queue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/record_file.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "support/scratch_folder.h"

namespace tarvo {
namespace {

using test_support::ScratchFolder;
using namespace std::chrono_literals;

// Records in the failure file have this size too, so record n starts at byte n * 16.
constexpr std::size_t kSize = 16;

// Pads the text with zero bytes to a full entry and cuts it at 16 bytes. "one" becomes three
// letters and 13 zeros; a text of 16 characters or more leaves no zero at the end.
std::vector<std::byte> Entry(std::string_view text) {
  std::vector<std::byte> entry(kSize);
  std::memcpy(entry.data(), text.data(), std::min(text.size(), kSize));
  return entry;
}

// Splits the file into whole records and ignores a shorter rest, so 52 bytes give 3 records. A
// text ends at its first zero byte: a record that starts with zero still counts but reads as an
// empty string. A file that does not exist gives no records, which lets a test poll before the
// file is made.
std::vector<std::string> Records(const std::string& file) {
  std::vector<std::string> out;
  const std::string bytes = ScratchFolder::Read(file);
  for (std::size_t at = 0; at + kSize <= bytes.size(); at += kSize) {
    out.push_back(bytes.substr(at, kSize).c_str());
  }
  return out;
}

// Tries the test before looking at the clock, so it runs at least once even with a limit of zero.
// The wait can overrun the limit by one sleep and one run of the test.
template <class Test>
bool Eventually(Test test, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!test()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A routine that records what it saw and fails while `failing` holds.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> seen;
  // Atomic because the test thread changes it without taking the lock, while a worker may be
  // inside the routine.
  std::atomic<bool> failing{false};
  int operator()(QueueEntry entry) {
    const std::lock_guard<std::mutex> hold(lock);
    // Recorded before the result is chosen, so failed attempts are in the list as well and a
    // retried entry appears once per attempt.
    seen.emplace_back(EntryText(entry));
    return failing ? 1 : 0;
  }
  // Hands out a copy made under the lock, so the caller can look through it while workers go on
  // appending.
  std::vector<std::string> Seen() {
    const std::lock_guard<std::mutex> hold(lock);
    return seen;
  }
};

class ProcessingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { ConsoleSink.OnFile(log_.File("console.log")); }
  void TearDown() override { ConsoleSink.Close(); }
  std::string Log() { return ScratchFolder::Read(log_.File("console.log")); }
  QueueOptions Options(Recorder& recorder) {
    QueueOptions options;
    options.capacity = 8;
    options.entry_size = kSize;
    options.idle_ms = 20;
    // Holds the recorder by reference, so the recorder has to outlive the queue. The tests declare
    // it before the queue, which destroys it after.
    options.process = [&recorder](QueueEntry entry) { return recorder(entry); };
    options.failure_file = scratch_.File("Failures");
    options.fail_hold_off = 0;
    options.retry_delay = 0;
    return options;
  }
  ScratchFolder log_, scratch_;
};

TEST_F(ProcessingQueueTest, RingHoldsCapacityLessOneAndUniquePushReplacesInPlace) {
  Recorder recorder;
  auto options = Options(recorder);
  options.capacity = 4;
  // With no workers, entries leave the ring only when the test takes them, so the counts below are
  // exact.
  ProcessingQueue queue(options, 0);
  queue.Push(Entry("a1"));
  // The 1 compares just the first byte: "b1" finds no match and is appended, while "a2" matches
  // the waiting "a1".
  EXPECT_EQ(queue.PushUnique(Entry("b1"), 1), PushResult::kAppended);
  EXPECT_EQ(queue.PushUnique(Entry("a2"), 1), PushResult::kReplaced);  // same key "a"
  EXPECT_EQ(queue.waiting(), 2u);
  queue.Push(Entry("c1"));
  // a2, b1 and c1 fill the three usable slots of a ring of 4, and no waiting entry starts with
  // "d".
  EXPECT_EQ(queue.PushUnique(Entry("d1"), 1), PushResult::kFull);

  // A plain push on the full ring waits until a slot is taken.
  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    queue.Push(Entry("e1"));
    pushed = true;
  });
  // Gives the producer time to reach its push; the check after it shows that the push has not
  // returned by then.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pushed);
  std::vector<std::byte> out(kSize);
  // Frees the slot the producer waits for, so it must come before the join, which would otherwise
  // never return. "a2" comes out first because the replacement kept the place of "a1".
  ASSERT_TRUE(queue.TryTake(out));
  EXPECT_EQ(EntryText(out), "a2");
  producer.join();
  std::vector<std::string> rest;
  while (queue.TryTake(out)) rest.emplace_back(EntryText(out));
  EXPECT_EQ(rest, (std::vector<std::string>{"b1", "c1", "e1"}));
  // An entry equal to one already taken is appended again.
  EXPECT_EQ(queue.PushUnique(Entry("a3"), 1), PushResult::kAppended);
}

TEST_F(ProcessingQueueTest, UnusableSizesAndWorkerCountsAreRaisedAloud) {
  Recorder recorder;
  // Both sizes end up as a ring of 2, which has room for one waiting entry.
  for (int capacity : {0, 1}) {
    auto options = Options(recorder);
    options.capacity = capacity;
    ProcessingQueue queue(options, 1);
    EXPECT_EQ(queue.capacity(), 2);
    queue.Push(Entry("x"));
    // The recorder is shared by both rounds, so the first waits for 1 entry in total and the
    // second for 2; the queue made from the configuration brings it to 3.
    ASSERT_TRUE(Eventually([&] { return recorder.Seen().size() == std::size_t(capacity + 1); }));
  }
  ScratchFolder config;
  const std::string ini = config.Write("dicom.ini", "[sscscp]\nDelayedForwarderThreads = 0\n");
  // Create is given no worker count and takes it from the configuration, so the file has to be set
  // before the call.
  SetConfigFile(ini);
  auto queue = ProcessingQueue::Create(Options(recorder));
  queue->Push(Entry("y"));
  EXPECT_TRUE(Eventually([&] { return recorder.Seen().size() == 3; }));
  queue->Stop();
  // The configuration name is process-wide and would otherwise go on pointing into a folder that
  // is removed when the test ends.
  SetConfigFile("./dicom.ini");
  const std::string log = Log();
  EXPECT_NE(log.find("*** Queue: a size of 0 holds no entry; using 2"), std::string::npos) << log;
  EXPECT_NE(log.find("Starting 0 DelayedForwarderThreads"), std::string::npos) << log;
  EXPECT_NE(log.find("*** Queue: DelayedForwarderThreads 0 leaves no worker"), std::string::npos);
}

TEST_F(ProcessingQueueTest, FailureHoldsLaterEntriesUnattemptedThenTheFileDrainsInOrder) {
  Recorder recorder;
  auto options = Options(recorder);
  options.fail_hold_off = 60;  // nothing is attempted again within the test's first minute...
  options.retry_delay = 0;
  // Set before the queue exists, so even the very first attempt fails.
  recorder.failing = true;
  ProcessingQueue queue(options, 1);
  for (const char* name : {"one", "two", "three"}) queue.Push(Entry(name));
  ASSERT_TRUE(Eventually([&] { return Records(options.failure_file).size() == 3; }));
  // ...so only the first was attempted, and the retry pass (RetryDelay 0) is what retries.
  EXPECT_EQ(recorder.Seen().front(), "one");
  // Cleared once all three records are on file, so the pass that succeeds finds them together.
  recorder.failing = false;
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(options.failure_file); }));
  queue.Stop();
  const auto seen = recorder.Seen();
  // Each retry pass stops at its first failure; the successful one takes all three in order.
  ASSERT_GE(seen.size(), 4u);
  // One failed attempt and three good ones make at least 4. Retry passes that failed in between
  // add further "one" entries, so only the last three are compared.
  EXPECT_EQ(std::vector<std::string>(seen.end() - 3, seen.end()),
            (std::vector<std::string>{"one", "two", "three"}));
  const std::string log = Log();
  EXPECT_NE(log.find("Queue: holding processing of file two\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Queue: retrying processing of file three\n"), std::string::npos) << log;
}

TEST_F(ProcessingQueueTest, FailureFileIsOwnerOnlyAndDoneRecordsAreSkipped) {
  Recorder recorder;
  auto options = Options(recorder);
  // A file left by an earlier run: a done record (first byte 0) and two pending ones.
  std::string old(3 * kSize, '\0');
  // The length 4 is given because a plain C string would end at its leading zero. The records
  // start at 0, 16 and 32, and the 4 stray bytes begin at 48.
  old.replace(0, 4, "\0one", 4);
  old.replace(kSize, 3, "two");
  old.replace(2 * kSize, 5, "three");
  old += "part";  // a cut-short record at the end counts as the end
  {
    // The inner scope ends the test's own hold on the file before the queue starts to work on it.
    auto file = platform::RecordFile::Open(options.failure_file, true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteAt(0, std::as_bytes(std::span(old.data(), old.size()))));
  }
  ProcessingQueue queue(options, 1);
  // Nothing is pushed here: the worker finds the old file by itself and removes it once no pending
  // record is left.
  ASSERT_TRUE(Eventually([&] { return !std::filesystem::exists(options.failure_file); }));
  queue.Stop();
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"two", "three"}));

  // A new failure file is readable by its owner only.
  recorder.failing = true;
  // A long delay keeps the retry pass away while the test looks at the file.
  options.retry_delay = 600;
  ProcessingQueue failing(options, 1);
  failing.Push(Entry("four"));
  ASSERT_TRUE(Eventually([&] { return Records(options.failure_file).size() == 1; }));
  failing.Stop();
  struct stat info {};
  ASSERT_EQ(::stat(options.failure_file.c_str(), &info), 0);
  // The mask drops the file type bits, so just the permissions are compared; 0600 is read and
  // write for the owner.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProcessingQueueTest, ADoneMarkTellsDoneRecordsFromOnesThatStartWithAZero) {
  std::mutex lock;
  std::vector<std::string> seen;
  QueueOptions options;
  options.capacity = 8;
  options.entry_size = kSize;
  options.idle_ms = 20;
  options.failure_file = scratch_.File("Failures");
  options.fail_hold_off = 0;
  options.retry_delay = 0;
  options.done_mark_at = 8;  // the records' leading field holds 8 bytes
  options.process = [&](QueueEntry entry) {
    const std::lock_guard<std::mutex> hold(lock);
    // The text follows the mark byte at 8 and runs to the first zero, so it can have at most 6
    // characters: 9 + 6 + 1 = 16.
    seen.emplace_back(reinterpret_cast<const char*>(entry.data() + 9));
    return seen.back() == "stop" ? 1 : 0;
  };
  // Done before the mark existed ("\0ne" left of "one", and "\0" left of a one-character
  // key), waiting with an empty leading field, done with the mark, and one that fails.
  std::string old(5 * kSize, '\0');
  // Records 0 and 1 start with a zero and have no mark, which reads as done. Record 2 starts with
  // a zero too, but its mark 2 keeps it waiting. Record 3 has the done mark 1. Record 4 has no
  // mark but a first byte other than zero, so it waits.
  old.replace(1, 2, "ne");
  old.replace(9, 3, "old");
  old.replace(kSize + 9, 6, "single");
  old[2 * kSize + 8] = '\2';
  old.replace(2 * kSize + 9, 5, "empty");
  old[3 * kSize + 8] = '\1';
  old.replace(3 * kSize + 9, 6, "marked");
  old[4 * kSize] = 'k';
  old.replace(4 * kSize + 9, 4, "stop");
  {
    auto file = platform::RecordFile::Open(options.failure_file, true);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteAt(0, std::as_bytes(std::span(old.data(), old.size()))));
  }
  ProcessingQueue queue(options, 1);
  // "stop" is the last record and fails, so seeing it means that the pass has dealt with all
  // records before it, and the file stays for the checks below.
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard<std::mutex> hold(lock);
    return !seen.empty() && seen.back() == "stop";
  }));
  queue.Stop();
  EXPECT_EQ(seen.front(), "empty");
  // With a retry delay of 0 further passes may run before the stop. They may repeat "stop", but
  // "empty" must not be processed again.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "empty"), 1);
  for (const char* done : {"old", "single", "marked"})
    EXPECT_EQ(std::count(seen.begin(), seen.end(), done), 0) << done;
  const std::string after = ScratchFolder::Read(options.failure_file);
  // Done records are marked in place rather than cut out, so the size stays the same and the
  // offsets remain valid.
  ASSERT_EQ(after.size(), old.size());
  EXPECT_EQ(after[2 * kSize], '\0');
  EXPECT_EQ(after[2 * kSize + 8], '\1');  // the empty one is marked done now
  EXPECT_NE(after[4 * kSize + 8], '\1');

  // A failed entry with an empty leading field is held with the waiting mark.
  std::filesystem::remove(options.failure_file);
  options.retry_delay = 600;
  options.process = [](QueueEntry) { return 1; };
  ProcessingQueue failing(options, 1);
  // The leading field is all zeros, so without a mark this record would read as done and never be
  // retried.
  std::string empty(kSize, '\0');
  empty.replace(9, 5, "fresh");
  failing.Push(std::as_bytes(std::span(empty.data(), empty.size())));
  // Counts by size: the record starts with a zero, so its text would read as an empty string here.
  ASSERT_TRUE(Eventually([&] { return Records(options.failure_file).size() == 1; }));
  failing.Stop();
  const std::string held = ScratchFolder::Read(options.failure_file);
  ASSERT_EQ(held.size(), kSize);
  EXPECT_EQ(held[8], '\2');
  EXPECT_EQ(held.substr(9, 5), "fresh");
}

TEST_F(ProcessingQueueTest, RetriesPastTheMaximumGiveTheFileUp) {
  Recorder recorder;
  auto options = Options(recorder);
  options.max_retries = 3;
  recorder.failing = true;
  ProcessingQueue queue(options, 1);
  queue.Push(Entry("a"));
  queue.Push(Entry("b"));
  ASSERT_TRUE(Eventually([&] { return Log().find("giving up") != std::string::npos; }, 20s));
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(options.failure_file); }));
  queue.Stop();
  // A maximum of 3 allows three retries; the fourth exceeds it, and so the message names 4.
  EXPECT_NE(Log().find("*** Queue: 4 retries exceeds set maximum of 3 - giving up\n"),
            std::string::npos)
      << Log();
  // The count starts afresh after giving up, so a later failure gets its full number of retries.
  EXPECT_EQ(queue.retries(), 0);
}

TEST_F(ProcessingQueueTest, NotReadyHeadHoldsBackTheRingAndTheRetryPass) {
  Recorder recorder;
  auto options = Options(recorder);
  std::atomic<bool> ready{false};
  // Asks for another 50 ms each time "late" is looked at before the flag is set. "early" is ready
  // from the start but stands behind it.
  options.ready_in_ms = [&](ConstQueueEntry entry) -> std::int64_t {
    return EntryText(entry) == "late" && !ready ? 50 : 0;
  };
  std::atomic<int> upkeeps{0};
  options.idle_upkeep = [&] { ++upkeeps; };
  ProcessingQueue queue(options, 1);
  // Shows that an idle queue does run its upkeep; without this, the unchanged count further down
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return upkeeps > 0; }));
  queue.Push(Entry("late"));
  queue.Push(Entry("early"));
  // Lets an upkeep run that is already under way finish before the count is taken.
  std::this_thread::sleep_for(50ms);
  const int before = upkeeps;
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(recorder.Seen().empty());
  EXPECT_EQ(upkeeps, before);
  ready = true;
  ASSERT_TRUE(Eventually([&] { return recorder.Seen().size() == 2; }));
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"late", "early"}));
  queue.Stop();
}

TEST_F(ProcessingQueueTest, SerialisedRunsNeverOverlapAcrossWorkers) {
  std::atomic<int> inside{0}, most{0}, done{0};
  QueueOptions options;
  options.capacity = 64;
  options.entry_size = kSize;
  options.idle_ms = 5;
  options.serialise_runs = true;
  auto enter = [&] {
    const int now = ++inside;
    int seen = most;
    // A failed exchange loads the current maximum into seen, so the loop ends as soon as another
    // thread has stored a value at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stretches each run, so that two runs that are not kept apart would very likely meet and
    // raise the maximum to 2.
    std::this_thread::sleep_for(1ms);
    --inside;
  };
  options.process = [&](QueueEntry) {
    enter();
    ++done;
    return 0;
  };
  // Upkeep passes through the same counter, so an upkeep run beside a process run would show as an
  // overlap too.
  options.idle_upkeep = enter;
  ProcessingQueue queue(options, 4);
  for (int i = 0; i < 40; ++i) queue.Push(Entry("e" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return done == 40; }));
  queue.Stop();
  EXPECT_EQ(most, 1);
}

TEST(RecordFileTest, AShortAppendIsCutBackToWholeRecords) {
  ScratchFolder scratch;
  const std::string name = scratch.File("records");
  auto file = platform::RecordFile::Open(name, true);
  ASSERT_TRUE(file);
  const std::string record(100, 'r');
  const auto bytes = std::as_bytes(std::span(record.data(), record.size()));
  ASSERT_TRUE(file->AppendRecord(bytes));
  // A file-size limit makes the next write stop part way, as a full disk would.
  ::signal(SIGXFSZ, SIG_IGN);
  // The first record fills bytes 0 to 99, so a limit of 150 lets just 50 bytes of the second
  // through. With SIGXFSZ ignored the write reports an error; the signal's default action would
  // end the test process.
  rlimit limit{150, RLIM_INFINITY};
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Keeps the hard limit as it was, since a process without privileges can't raise it again after
  // lowering it.
  limit.rlim_max = old.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  EXPECT_FALSE(file->AppendRecord(bytes));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The 50 stray bytes must be gone, or the next record would start at 150 and no longer at a
  // multiple of 100.
  EXPECT_EQ(file->Size(), 100u);
  ASSERT_TRUE(file->AppendRecord(bytes));
  EXPECT_EQ(file->Size(), 200u);
}

}  // namespace
}  // namespace tarvo
