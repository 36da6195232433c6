#include "store/file_writer.h"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

namespace tarvo {

namespace {
constexpr auto kWatch = std::chrono::microseconds(50);
}  // namespace

FileWriter::~FileWriter() {
  {
    std::lock_guard hold(lock_);
    stop_ = true;
  }
  to_helper_.notify_one();
  if (thread_.joinable()) thread_.join();
}

bool FileWriter::Start(std::function<bool()> work) {
  std::unique_lock hold(lock_);
  if (unavailable_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { Serve(); });
    } catch (const std::system_error&) {
      unavailable_ = true;
      return false;
    }
  }
  work_.push_back(std::move(work));
  busy_.store(true, std::memory_order_release);
  hold.unlock();
  to_helper_.notify_one();
  return true;
}

bool FileWriter::Wait() {
  std::unique_lock hold(lock_);
  while (running_ || !work_.empty()) {
    if (!running_) {
      RunNext(hold);  // the helper has not come to it (a busy machine): done here
      continue;
    }
    // The work is short: watched for a moment before this thread sleeps, since waking it
    // again can take longer than the work.
    hold.unlock();
    const auto until = std::chrono::steady_clock::now() + kWatch;
    while (busy_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
    }
    hold.lock();
    if (running_) to_caller_.wait(hold, [this] { return !running_; });
  }
  return result_;
}

void FileWriter::RunNext(std::unique_lock<std::mutex>& hold) {
  auto work = std::move(work_.front());
  work_.pop_front();
  running_ = true;
  hold.unlock();
  bool result = false;
  try {
    result = work();
  } catch (const std::exception&) {
    result = false;
  }
  work = nullptr;
  hold.lock();
  running_ = false;
  result_ = result;
  busy_.store(!work_.empty(), std::memory_order_release);
  to_caller_.notify_all();
  to_helper_.notify_one();
}

void FileWriter::Serve() {
  std::unique_lock hold(lock_);
  while (true) {
    // Work handed over before the stop is still done: its caller waits for it.
    to_helper_.wait(hold, [this] { return !running_ && (stop_ || !work_.empty()); });
    if (work_.empty()) return;
    RunNext(hold);
  }
}

}  // namespace tarvo
