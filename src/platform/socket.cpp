#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/clock.h"

namespace platform {
namespace {

struct AddressListDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListDeleter>;

AddressList Resolve(std::string_view host, std::string_view service, int socket_type, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socket_type;
  hints.ai_flags = flags;
  const std::string host_text(host);
  const std::string service_text(service);
  addrinfo* list = nullptr;
  const int result =
      ::getaddrinfo(host_text.empty() ? nullptr : host_text.c_str(),
                    service_text.empty() ? nullptr : service_text.c_str(), &hints, &list);
  if (result != 0) {
    errno = result == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return nullptr;
  }
  return AddressList(list);
}

void SetNoDelay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The end of a time-out, kept across retries.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : forever_(timeout.count() < 0),
        end_(TickCountMs() + (forever_ ? 0 : static_cast<std::uint64_t>(timeout.count()))) {}
  // Milliseconds left for poll(): -1 for no limit.
  int PollMs() const {
    if (forever_) return -1;
    const std::uint64_t now = TickCountMs();
    return static_cast<int>(std::min<std::uint64_t>(now >= end_ ? 0 : end_ - now, 1u << 30));
  }

 private:
  bool forever_;
  std::uint64_t end_;
};

// Waits for `events` on `fd` until `deadline`, EINTR included.
WaitResult Wait(int fd, short events, const Deadline& deadline) {
  if (fd < 0) {
    errno = EBADF;
    return WaitResult::kError;
  }
  for (;;) {
    pollfd entry{fd, events, 0};
    const int result = ::poll(&entry, 1, deadline.PollMs());
    if (result > 0) {
      if (entry.revents & POLLNVAL) {
        errno = EBADF;
        return WaitResult::kError;
      }
      return WaitResult::kReady;  // errors and hang-ups show in the following call
    }
    if (result == 0) {
      errno = ETIMEDOUT;
      return WaitResult::kTimeout;
    }
    if (errno != EINTR) return WaitResult::kError;
  }
}

WaitResult Wait(int fd, short events, std::chrono::milliseconds timeout) {
  return Wait(fd, events, Deadline(timeout));
}

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
  }
  return text;
}

// Connects one address within `timeout` (non-blocking connect, then blocking again).
std::optional<Socket> ConnectOne(const addrinfo& address, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address.ai_protocol));
  if (!fd) return std::nullopt;
  if (address.ai_socktype == SOCK_STREAM) SetNoDelay(fd.get());
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::nullopt;
    if (Wait(fd.get(), POLLOUT, timeout) != WaitResult::kReady) {
      if (errno == 0 || errno == EINPROGRESS) errno = ETIMEDOUT;
      return std::nullopt;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return std::nullopt;
    if (error != 0) {
      errno = error;
      return std::nullopt;
    }
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::nullopt;
  return Socket(std::move(fd));
}

}  // namespace

bool Socket::Send(std::span<const std::byte> data, std::chrono::milliseconds timeout) {
  // With a time-out the sends never block; poll() waits for room instead.
  const int flags = MSG_NOSIGNAL | (timeout.count() < 0 ? 0 : MSG_DONTWAIT);
  while (!data.empty()) {
    const ssize_t sent = ::send(fd_.get(), data.data(), data.size(), flags);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) &&
          Wait(fd_.get(), POLLOUT, timeout) == WaitResult::kReady)
        continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(sent));
  }
  return true;
}

bool Socket::Send(std::string_view text, std::chrono::milliseconds timeout) {
  return Send(std::as_bytes(std::span(text.data(), text.size())), timeout);
}

long long Socket::Receive(std::span<std::byte> into) {
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
    if (got >= 0) return got;
    if (errno != EINTR) return -1;
  }
}

bool Socket::ReceiveExact(std::span<std::byte> into, std::chrono::milliseconds timeout) {
  while (!into.empty()) {
    if (WaitReadable(timeout) != WaitResult::kReady) {
      if (errno == 0) errno = ETIMEDOUT;
      return false;
    }
    const long long got = Receive(into);
    if (got <= 0) {
      if (got == 0) errno = ECONNRESET;
      return false;
    }
    into = into.subspan(static_cast<std::size_t>(got));
  }
  return true;
}

WaitResult Socket::WaitReadable(std::chrono::milliseconds timeout) const {
  return Wait(fd_.get(), POLLIN, timeout);
}

WaitResult Socket::WaitWritable(std::chrono::milliseconds timeout) const {
  return Wait(fd_.get(), POLLOUT, timeout);
}

std::optional<Socket> Socket::Accept(std::chrono::milliseconds timeout) {
  const Deadline deadline(timeout);
  for (;;) {
    if (Wait(fd_.get(), POLLIN, deadline) != WaitResult::kReady) return std::nullopt;
    UniqueFd fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (fd) {
      SetNoDelay(fd.get());
      return Socket(std::move(fd));
    }
    // The connection went away between poll and accept: wait for the next one. (Our
    // listeners do not block, so accept4 cannot hang past the deadline here.)
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
      continue;
    return std::nullopt;
  }
}

void Socket::Shutdown() {
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
}

std::string Socket::PeerAddress() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return AddressText(address);
}

std::uint16_t Socket::LocalPort() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

std::optional<Socket> ListenTcp(std::string_view service, int backlog, std::string_view address) {
  const auto list = Resolve(address.empty() ? std::string_view("0.0.0.0") : address, service,
                            SOCK_STREAM, AI_PASSIVE);
  if (!list) return std::nullopt;
  int error = 0;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                         entry->ai_protocol));
    if (!fd) {
      error = errno;
      continue;
    }
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    SetNoDelay(fd.get());
    if (::bind(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
      error = errno;
      continue;
    }
    return Socket(std::move(fd));
  }
  errno = error;
  return std::nullopt;
}

std::optional<Socket> ConnectTcp(std::string_view host, std::string_view service,
                                 std::chrono::milliseconds timeout) {
  const auto list = Resolve(host, service, SOCK_STREAM, 0);
  if (!list) return std::nullopt;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    if (auto socket = ConnectOne(*entry, timeout)) return socket;
  }
  return std::nullopt;
}

std::optional<Socket> OpenUdp(std::string_view host, std::string_view service) {
  const auto list = Resolve(host, service, SOCK_DGRAM, 0);
  if (!list) return std::nullopt;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    UniqueFd fd(::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), entry->ai_addr, entry->ai_addrlen) != 0) continue;
    return Socket(std::move(fd));
  }
  return std::nullopt;
}

std::vector<std::string> LookUpHost(std::string_view host) {
  std::vector<std::string> found;
  const auto list = Resolve(host, {}, SOCK_STREAM, 0);
  if (!list) return found;
  for (const addrinfo* entry = list.get(); entry; entry = entry->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, std::min<std::size_t>(entry->ai_addrlen, sizeof address));
    auto text = AddressText(address);
    if (!text.empty() && std::find(found.begin(), found.end(), text) == found.end())
      found.push_back(std::move(text));
  }
  std::stable_partition(found.begin(), found.end(), [](const std::string& text) {
    return text.find(':') == std::string::npos;
  });
  return found;
}

std::optional<std::uint16_t> LookUpService(std::string_view service) {
  const auto list = Resolve("127.0.0.1", service, SOCK_STREAM, AI_NUMERICHOST);
  if (!list) return std::nullopt;
  const sockaddr* address = list->ai_addr;
  if (address->sa_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
  return std::nullopt;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace platform
