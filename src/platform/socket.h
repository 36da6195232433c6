#pragma once

// TCP and UDP sockets over the operating system's socket interface.
//
// Every socket is close-on-exec, every TCP socket has TCP_NODELAY, sends never raise
// SIGPIPE (a closed peer is a failed send), and calls interrupted by a signal are retried.
// A Socket closes itself when destroyed. One thread may send while another receives on
// the same socket; two threads must not send (or receive) on one socket at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// A time-out that never expires.
inline constexpr std::chrono::milliseconds kForever{-1};

enum class WaitResult { kReady, kTimeout, kError };

class Socket {
 public:
  Socket() = default;
  explicit Socket(UniqueFd fd) : fd_(std::move(fd)) {}
  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  [[nodiscard]] bool valid() const { return fd_.valid(); }
  // The descriptor, for handing the connection to another process. Still owned here.
  [[nodiscard]] int native_handle() const { return fd_.get(); }
  [[nodiscard]] int Release() { return fd_.Release(); }

  // Sends all of `data`. False when the connection fails, or when the peer takes nothing
  // for `timeout` (each wait for buffer space is bounded by it; kForever blocks).
  [[nodiscard]] bool Send(std::span<const std::byte> data,
                          std::chrono::milliseconds timeout = kForever);
  [[nodiscard]] bool Send(std::string_view text, std::chrono::milliseconds timeout = kForever);
  // Receives what is there, up to the size of `into`, waiting for at least one byte.
  // Returns the count, 0 when the peer has closed, -1 on error.
  [[nodiscard]] long long Receive(std::span<std::byte> into);
  // Fills `into` completely; each wait for more data is bounded by `timeout`.
  // False on time-out, close or error.
  [[nodiscard]] bool ReceiveExact(std::span<std::byte> into, std::chrono::milliseconds timeout);

  // Waits until data (or a connection, for a listening socket, or a close) can be read.
  [[nodiscard]] WaitResult WaitReadable(std::chrono::milliseconds timeout) const;
  [[nodiscard]] WaitResult WaitWritable(std::chrono::milliseconds timeout) const;

  // For a listening socket: the next connection, or nullopt on time-out or error. The
  // connection is blocking and has TCP_NODELAY.
  [[nodiscard]] std::optional<Socket> Accept(std::chrono::milliseconds timeout = kForever);

  // Ends sending and receiving; the peer sees a close. The handle stays open.
  void Shutdown();
  void Close() { fd_.Reset(); }

  // Numeric address of the peer ("127.0.0.1", "::1"), empty when unknown.
  [[nodiscard]] std::string PeerAddress() const;
  // Local port number (useful after listening on port 0).
  [[nodiscard]] std::uint16_t LocalPort() const;

 private:
  UniqueFd fd_;
};

// Listens on TCP `service` (a port number or a service name; "0" picks a free port) on
// `address` (a numeric address or host name; empty for every IPv4 interface), with
// SO_REUSEADDR and the given backlog. On failure errno holds the reason of the last attempt.
[[nodiscard]] std::optional<Socket> ListenTcp(std::string_view service, int backlog = 128,
                                              std::string_view address = {});

// Connects to `host`:`service`, trying each address the name resolves to, each attempt
// bounded by `timeout`.
[[nodiscard]] std::optional<Socket> ConnectTcp(std::string_view host, std::string_view service,
                                               std::chrono::milliseconds timeout);

// A UDP socket connected to `host`:`service`; Send() emits one datagram per call.
[[nodiscard]] std::optional<Socket> OpenUdp(std::string_view host, std::string_view service);

// Numeric addresses of `host` (IPv4 first), empty when it cannot be resolved.
[[nodiscard]] std::vector<std::string> LookUpHost(std::string_view host);
// Port of a TCP service name or number.
[[nodiscard]] std::optional<std::uint16_t> LookUpService(std::string_view service);
// This machine's host name.
[[nodiscard]] std::string HostName();

}  // namespace platform
