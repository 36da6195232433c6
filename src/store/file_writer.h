// A helper thread that writes a received object's file while the thread of its association
// names the object and enters its rows, so that a store costs the longer of the two rather
// than both. The association's answer still waits for both (SaveToDisk): the helper only moves
// the file work off the one thread, it changes nothing of what is written or when it is
// answered.
//
// Threads: one FileWriter belongs to one association. Start is called by the association's
// thread; Wait by it or by the thread that commits its rows (another association's, when their
// rows are committed together), never by work running on the helper. The helper thread is
// started by the first Start and ended by the destructor, which waits for the work handed to
// it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tarvo {

class FileWriter {
 public:
  FileWriter() = default;
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands `work` to the helper thread; the work handed over runs in turn, one at a time.
  // False, with `work` not run, when no helper thread can be had: the caller then does the
  // work itself.
  bool Start(std::function<bool()> work);
  // Once all work handed over has ended: the result of the last (false when there was none,
  // or it ended in an exception). Work the helper has not begun yet is run by the caller
  // instead, so that a helper kept from running by a busy machine delays nothing.
  bool Wait();

 private:
  void RunNext(std::unique_lock<std::mutex>& hold);
  void Serve();

  std::mutex lock_;
  std::condition_variable to_helper_, to_caller_;
  std::deque<std::function<bool()>> work_;
  bool running_ = false;
  std::atomic<bool> busy_{false};  // work handed over and not ended, read without the lock
  bool result_ = false;
  bool stop_ = false;
  bool unavailable_ = false;  // the thread could not be started
  std::thread thread_;
};

}  // namespace tarvo
