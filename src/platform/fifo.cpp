/*
 * Writes text to a named pipe through a non-blocking descriptor, which Open hands over only once
 * it has proved to be a FIFO and Write then feeds until the text is used up or a write fails.
 */
#include "platform/fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/signals.h"

namespace platform {

std::optional<FifoWriter> FifoWriter::Open(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  // Checked on the open descriptor, so a path renamed meanwhile cannot change the answer.
  if (::fstat(fd.get(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
    errno = EINVAL;
    return std::nullopt;
  }
  return FifoWriter(std::move(fd));
}

bool FifoWriter::Write(std::string_view text) {
  return WithBrokenPipeHeld([&] {
    while (!text.empty()) {
      const ssize_t written = ::write(fd_.get(), text.data(), text.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  });
}

bool MakeFifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0666) == 0; }

}  // namespace platform
