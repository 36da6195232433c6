/*
 * Waits on an inotify descriptor for one folder, which the constructor opens and Wait polls; when
 * either setup step fails the descriptor is left empty and Wait becomes a plain sleep.
 */
#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/clock.h"

namespace platform {

FolderWatch::FolderWatch(const std::filesystem::path& folder)
    : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
  if (!fd_) return;
  constexpr std::uint32_t kChanges = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR;
  if (::inotify_add_watch(fd_.get(), folder.c_str(), kChanges) < 0) fd_.Reset();
}

bool FolderWatch::Wait(std::chrono::milliseconds pause) {
  if (!fd_) {
    Sleep(pause);
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + pause;
  for (;;) {
    // Recomputed on each pass, so that an interrupted poll does not start the pause afresh.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd ready{fd_.get(), POLLIN, 0};
    // A negative timeout would make poll wait without end, hence the floor of zero.
    const int count = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (count == 0) return false;
    if (count < 0) {
      if (errno == EINTR) continue;
      Sleep(std::max(left, std::chrono::milliseconds(0)));
      return false;
    }
    // Consume every queued event: the caller looks at the folder as a whole.
    alignas(inotify_event) std::array<char, 4096> events;
    // The descriptor is non-blocking, so read fails once the queue is empty and ends the loop.
    while (::read(fd_.get(), events.data(), events.size()) > 0) {
    }
    return true;
  }
}

}  // namespace platform
