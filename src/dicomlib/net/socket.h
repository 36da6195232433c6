#pragma once
// The association's TCP endpoint: a connection socket and a listening socket, each optional,
// with a receive time-out in seconds.
//
// Every socket has TCP_NODELAY and close-on-exec, and a send never raises SIGPIPE (the
// platform layer sees to it). A time-out of 0 waits without limit. Sends are whole: Send
// returns true only when every byte was handed to the kernel. A Socket belongs to one thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/socket.h"

namespace tarvo {

class Socket {
 public:
  Socket();
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends all `count` bytes; false (and no longer Connected) when the link fails.
  virtual bool Send(const std::uint8_t* data, std::uint32_t count);
  // Waits at most TimeOut seconds (0: without limit) for data, then receives up to `max`
  // bytes. Returns the count, or -1 after a time-out (the link stays open), an error, or the
  // peer's close (both sockets are then closed).
  virtual std::int32_t Receive(std::uint8_t* into, std::uint32_t max);
  // True when data is waiting on the connection.
  virtual bool Poll();
  // Connects to `host` (a name or a dotted address, at most 127 characters) and `service`
  // (a port number or a service name); the wait is bounded by TimeOut. Closes an earlier
  // connection first.
  virtual bool Open(const char* host, const char* service);

  // A listening TCP socket on every IPv4 address (SO_REUSEADDR, a full backlog).
  bool Listen(const char* service);
  // Accepts one connection on the listening socket. Transient failures (a peer that gave up,
  // no descriptors left) are retried after a pause; the listener is kept.
  bool Accept();
  // A UDP socket connected to `host`:`service`; Send emits one datagram.
  bool OpenUDP(const char* host, const char* service);
  // Closes both sockets at once.
  bool Close();
  // Closes the connection after letting the peer read what was sent: waits briefly for the
  // peer to close, draining what it sends, so that a just-sent answer is not lost to a reset.
  void CloseAfterSending();
  bool SetTimeOut(std::int32_t seconds);
  // The IPv4 address `host` resolves to (dotted form), empty when it does not resolve.
  std::string GetHostAddress(const char* host);
  // The port of a service number or name, 0 when it does not resolve.
  std::uint16_t GetPort(const char* service);
  int GetSocketError() const { return Error; }

  // Takes over a connected socket descriptor (the server's accept loop hands one over).
  void AdoptConnection(int fd);
  // Takes over, or hands out, the listening socket descriptor.
  void AdoptListenSocket(int fd);
  int ReleaseListenSocket();
  int ConnectionSocket() const { return connection_.valid() ? connection_.native_handle() : -1; }
  int ListenSocket() const { return listen_.valid() ? listen_.native_handle() : -1; }
  // The local port of the listening socket (after Listen on "0").
  std::uint16_t ListenPort() const { return listen_.valid() ? listen_.LocalPort() : 0; }

  std::int32_t Error = 0;
  std::uint32_t Datagram = 0;
  std::uint32_t Connected = 0;
  std::uint32_t Listened = 0;
  std::uint32_t TimeOut = 300;
  // IPv4 address of the peer (Open: connected to; Accept: accepted from), network order.
  std::uint32_t PeerAddress = 0;
  // The peer's address as text, IPv4 dotted or IPv6; empty when not connected.
  std::string PeerText;
  // PeerText, or PeerAddress written dotted when no connection set the text.
  [[nodiscard]] std::string PeerAddressText() const;

  // Live Socket objects in the process.
  static std::atomic<std::uint32_t> SocketInstanceCount;

 private:
  void TakeConnection(platform::Socket connection);
  platform::Socket connection_;
  platform::Socket listen_;
};

}  // namespace tarvo
