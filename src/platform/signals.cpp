#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <cerrno>

namespace platform {
namespace {

std::atomic<std::atomic<bool>*> termination_flag{nullptr};
static_assert(std::atomic<std::atomic<bool>*>::is_always_lock_free);
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void OnTerminationSignal(int) {
  if (auto* flag = termination_flag.load()) flag->store(true);
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

void SetFlagOnTermination(std::atomic<bool>& flag) {
  termination_flag.store(&flag);
  struct sigaction action {};
  action.sa_handler = OnTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
    ::sigaction(signal_number, &action, nullptr);
}

namespace {

class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // One already pending is not ours to swallow.
    if (sigismember(&pending, SIGPIPE) != 1)
      blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &previous_) == 0;
  }
  ~SigpipeGuard() {
    if (!blocked_) return;
    if (raised_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;
  void NoteBrokenPipe() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t previous_;
  bool blocked_ = false;
  bool raised_ = false;
};

}  // namespace

bool WithBrokenPipeHeld(const std::function<bool()>& write) {
  const int saved = [&] {
    SigpipeGuard guard;
    const bool ok = write();
    const int error = errno;
    if (!ok && error == EPIPE) guard.NoteBrokenPipe();
    return ok ? -1 : error;
  }();
  if (saved < 0) return true;
  errno = saved;
  return false;
}

}  // namespace platform
