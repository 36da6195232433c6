// The server application object and its accept loop: one thread per accepted association.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace tarvo {

class DriverApp {
 public:
  virtual ~DriverApp() = default;
  // Serves one association on `socket` (owned from now on); `peer_address` is the peer's IPv4
  // address in network byte order (0 when unknown).
  virtual int ServerChild(int socket, std::uint32_t peer_address) = 0;

  // Listens on `port` (a decimal port or a TCP service name) and serves every connection:
  // each on a new thread, or in NonThreadedMode one after the other on this one. Returns 0
  // once the process was asked to end, 1 when it could not listen ("***Failed to Listen () -
  // bind error") or accepting failed for good. Transient accept failures (no descriptors
  // left, a peer that gave up) are waited out.
  int Server(const std::string& port);
  // The listening half of Server: the socket, or nothing after the failure line and one that
  // names the port and the system's reason.
  static std::optional<platform::Socket> Listen(const std::string& port);
  // The same on a socket already listening.
  int Serve(platform::Socket& listener);
};

class StorageApp : public DriverApp {
 public:
  int ServerChild(int socket, std::uint32_t peer_address) override;
};

// The one server application object.
StorageApp& TheStorageApp();

// "a.b.c.d" as the 32-bit value of a socket address (network byte order); 0 for anything
// else.
std::uint32_t IPv4Value(std::string_view dotted);

}  // namespace tarvo
