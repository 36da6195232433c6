/*
 * Keeps one connection and one listener on top of the platform sockets and mirrors their state in
 * the public fields Connected, Listened and Datagram, which the methods test before they touch a
 * descriptor. TCP connections, whether opened, accepted or adopted, pass through TakeConnection,
 * which also records the peer; UDP sets its fields directly. Open and CloseAfterSending leave the
 * listener alone, while Close, Listen and OpenUDP drop both sockets. The time-out applies to
 * connecting, receiving and TCP sends, but not to waiting for a new connection.
 */
#include "dicomlib/net/socket.h"

#include <chrono>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "dicomlib/data/error.h"
#include "platform/tcp_quickack.h"

namespace tarvo {

std::atomic<std::uint32_t> Socket::SocketInstanceCount{0};

namespace {

constexpr std::size_t kMaxHostLength = 127;
// As many pending connections as the kernel allows (it caps the value at its own limit).
constexpr int kListenBacklog = 4096;

std::chrono::milliseconds Wait(std::uint32_t seconds) {
  // The long long factor makes the product 64 bits wide; in 32 bits it would overflow from 4294968
  // seconds on.
  return seconds == 0 ? platform::kForever : std::chrono::milliseconds(1000LL * seconds);
}

// "a.b.c.d" as four bytes in network order (first octet first in memory), 0 when not IPv4.
std::uint32_t ParseIPv4(std::string_view text) {
  std::uint8_t octets[4] = {};
  int part = 0;
  unsigned value = 0;
  bool digit = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<unsigned>(c - '0');
      digit = true;
      // Tested after each digit, so `value` cannot overflow however long the digits run.
      if (value > 255) return 0;
    } else if (c == '.' && digit && part < 3) {
      octets[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digit = false;
    } else {
      return 0;
    }
  }
  // Rejects text that stops early: "1.2.3" ends with part 2, and "1.2.3." reaches part 3 but has
  // no digit after the last dot.
  if (part != 3 || !digit) return 0;
  octets[3] = static_cast<std::uint8_t>(value);
  std::uint32_t address;
  std::memcpy(&address, octets, 4);
  return address;
}

// The address as its bytes lie in memory, read as a little-endian number (127.0.0.1 gives
// 0100007f): the form of the accept report.
std::uint32_t MemoryOrder(std::uint32_t address) {
  std::uint8_t b[4];
  std::memcpy(b, &address, 4);
  return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) |
         (std::uint32_t{b[3]} << 24);
}

}  // namespace

Socket::Socket() { SocketInstanceCount.fetch_add(1, std::memory_order_relaxed); }

Socket::~Socket() {
  Close();
  SocketInstanceCount.fetch_sub(1, std::memory_order_relaxed);
}

void Socket::TakeConnection(platform::Socket connection) {
  connection_ = std::move(connection);
  Connected = connection_.valid() ? 1 : 0;
  PeerText = Connected ? connection_.PeerAddress() : std::string();
  // An IPv6 peer leaves 0 here, and only PeerText identifies it.
  PeerAddress = Connected ? ParseIPv4(PeerText) : 0;
}

std::string Socket::PeerAddressText() const {
  if (!PeerText.empty()) return PeerText;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&PeerAddress);
  return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
         std::to_string(bytes[2]) + "." + std::to_string(bytes[3]);
}

bool Socket::Send(const std::uint8_t* data, std::uint32_t count) {
  if (!Connected) return false;
  if (count == 0) return true;
  // A peer that stops reading fails the send after the time-out, as a silent one fails a read.
  if (connection_.Send(std::as_bytes(std::span(data, count)), Wait(Datagram ? 0 : TimeOut)))
    return true;
  // Only the flag changes: later sends and receives fail at once, but the descriptor stays open
  // until a close, a new connection or the destructor.
  Connected = 0;
  return false;
}

std::int32_t Socket::Receive(std::uint8_t* into, std::uint32_t max) {
  if (!Connected || Datagram) return -1;
  platform::SetQuickAck(connection_.native_handle());
  if (connection_.WaitReadable(Wait(TimeOut)) != platform::WaitResult::kReady) return -1;
  const long long got = connection_.Receive(std::as_writable_bytes(std::span(into, max)));
  if (got > 0) {
    // On Linux the quick-ack mode is not permanent and the kernel may leave it again, so it is
    // requested before the wait and once more after data arrives.
    platform::SetQuickAck(connection_.native_handle());
    return static_cast<std::int32_t>(got);
  }
  if (got == 0) Close();  // the peer closed the connection
  return -1;
}

bool Socket::Poll() {
  return Connected &&
         connection_.WaitReadable(std::chrono::milliseconds(0)) == platform::WaitResult::kReady;
}

bool Socket::Open(const char* host, const char* service) {
  // The old connection goes before the arguments are checked, so a refused call also leaves the
  // object unconnected.
  connection_.Close();
  Connected = 0;
  Datagram = 0;
  if (!host || !service || std::strlen(host) > kMaxHostLength) return false;
  auto connection = platform::ConnectTcp(host, service, Wait(TimeOut));
  if (!connection) {
    Error = -1;
    return false;
  }
  Error = 0;
  TakeConnection(std::move(*connection));
  return true;
}

bool Socket::Listen(const char* service) {
  Close();
  if (!service) return false;
  auto listener = platform::ListenTcp(service, kListenBacklog);
  if (!listener) {
    Error = -1;
    return false;
  }
  listen_ = std::move(*listener);
  Listened = 1;
  return true;
}

bool Socket::Accept() {
  using namespace std::chrono_literals;
  while (Listened && listen_.valid()) {
    if (listen_.WaitReadable(platform::kForever) == platform::WaitResult::kError) break;
    // The wait is zero because a pending connection can vanish between the readiness report and
    // this call; the loop then pauses instead of blocking here.
    if (auto connection = listen_.Accept(0ms)) {
      TakeConnection(std::move(*connection));
      DicomError(3, "Connected by address: %08x", MemoryOrder(PeerAddress));
      return true;
    }
    // A connection that was reset before it was taken, or no descriptor left: pause, retry.
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool Socket::OpenUDP(const char* host, const char* service) {
  Close();
  if (!host || !service || std::strlen(host) > kMaxHostLength) return false;
  auto udp = platform::OpenUdp(host, service);
  if (!udp) return false;
  connection_ = std::move(*udp);
  Connected = 1;
  Datagram = 1;
  return true;
}

bool Socket::Close() {
  listen_.Close();
  connection_.Close();
  Connected = Listened = Datagram = 0;
  return true;
}

// Draining stops when the peer closes, an error occurs, 50 ms pass without data, or the 500 ms
// deadline is reached. A silent peer thus costs about 50 ms, and one that keeps sending is cut off
// after about half a second.
void Socket::CloseAfterSending() {
  using namespace std::chrono_literals;
  if (Connected && !Datagram) {
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    std::uint8_t scratch[4096];
    while (std::chrono::steady_clock::now() < deadline &&
           connection_.WaitReadable(50ms) == platform::WaitResult::kReady) {
      if (connection_.Receive(std::as_writable_bytes(std::span(scratch))) <= 0) break;
    }
  }
  connection_.Close();
  Connected = 0;
}

bool Socket::SetTimeOut(std::int32_t seconds) {
  // A negative value becomes 0, which means waiting without limit rather than failing at once.
  TimeOut = seconds < 0 ? 0 : static_cast<std::uint32_t>(seconds);
  return true;
}

std::string Socket::GetHostAddress(const char* host) {
  if (!host || std::strlen(host) > kMaxHostLength) return {};
  for (const auto& address : platform::LookUpHost(host))
    if (ParseIPv4(address) != 0) return address;
  return {};
}

std::uint16_t Socket::GetPort(const char* service) {
  if (!service) return 0;
  return platform::LookUpService(service).value_or(0);
}

void Socket::AdoptConnection(int fd) {
  connection_.Close();
  TakeConnection(platform::Socket(platform::UniqueFd(fd)));
}

void Socket::AdoptListenSocket(int fd) {
  listen_ = platform::Socket(platform::UniqueFd(fd));
  Listened = listen_.valid() ? 1 : 0;
}

// Ownership of the descriptor passes to the caller, and a later Close or the destructor no longer
// closes it. Returns -1 when there is no listener.
int Socket::ReleaseListenSocket() {
  Listened = 0;
  return listen_.valid() ? listen_.Release() : -1;
}

}  // namespace tarvo
