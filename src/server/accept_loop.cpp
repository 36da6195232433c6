/*
 * Opens the server's listening socket and hands each accepted connection to ServerChild, on a
 * detached thread or, in non-threaded mode, on the accepting thread itself. Server joins the two
 * stages: Listen turns a port text into a socket or reports why it cannot, and Serve loops until
 * termination is requested or accepting fails for good. Before a connection gets a thread it is
 * counted against its peer address, and closed if that address holds too many.
 */
#include "server/accept_loop.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "dicomlib/data/error.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "platform/error.h"
#include "platform/thread.h"
#include "runtime/config.h"
#include "runtime/log.h"
#include "runtime/run_mode.h"
#include "runtime/settings.h"
#include "server/address_quota.h"
#include "server/exit.h"

namespace tarvo {
namespace {

// The longest an idle accept loop takes to notice a termination request.
constexpr std::chrono::milliseconds kStopCheck{200};
// As many waiting connections as the kernel allows (it caps this at net.core.somaxconn).
constexpr int kBacklog = 4096;

// Falls back to stderr when the console sink is off, so a server that cannot start still says why.
void SayFailure(std::string_view line) {
  ConsoleSink.Write(line);
  if (!ConsoleSink.IsOn()) std::fwrite(line.data(), 1, line.size(), stderr);
}

// Errors after which the loop tries again. 0 stands for a wait or accept that failed without
// setting errno; ECONNABORTED means the peer left before it was accepted.
bool Transient(int error) {
  return error == 0 || error == EINTR || error == ECONNABORTED || error == EAGAIN ||
         error == EWOULDBLOCK || error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM || error == EPROTO || error == EPERM;
}

// Each error here must also be in Transient, since Serve asks this only after that test has
// passed.
bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// Whether a new connection's address holds so many connections already that it is closed at
// once. Up to that many, each is served, and those beyond the address's association limit
// are refused with a transient rejection once they ask.
bool OverConnectionLimit(const AddressQuota::Place& place) {
  const std::size_t limit = AssociationLimit(CurrentSettings()->MaxAssociationsPerAddress,
                                             platform::OpenDescriptorLimit());
  // The rank includes the new connection itself: if the product is 40, the 40th is served and the
  // 41st closed.
  return place.rank() > limit * kConnectionsPerAssociationLimit;
}

}  // namespace

std::uint32_t IPv4Value(std::string_view dotted) {
  std::uint32_t parts[4] = {};
  int part = 0;
  bool digit = false;
  for (const char c : dotted) {
    if (c >= '0' && c <= '9') {
      parts[part] = parts[part] * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so a long run of digits cannot overflow the part.
      if (parts[part] > 255) return 0;
      digit = true;
    } else if (c == '.' && digit && part < 3) {
      ++part;
      // The next part must bring a digit of its own, which rules out "10..0.1" and a dot at the
      // end.
      digit = false;
    } else {
      return 0;
    }
  }
  if (part != 3 || !digit) return 0;
  // The bytes of a socket address lie in the order written.
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(parts[0]), static_cast<std::uint8_t>(parts[1]),
      static_cast<std::uint8_t>(parts[2]), static_cast<std::uint8_t>(parts[3])};
  std::uint32_t value = 0;
  static_assert(sizeof value == sizeof bytes);
  __builtin_memcpy(&value, bytes, sizeof value);
  return value;
}

std::optional<platform::Socket> DriverApp::Listen(const std::string& port) {
  const auto number = platform::LookUpService(port);
  if (!number || *number == 0) {
    SayFailure("***Failed to Listen () - bind error\n");
    SayFailure("***Port '" + port +
               "' is neither a port number from 1 to 65535 nor a known service\n");
    return std::nullopt;
  }
  // Cleared so that 0 after a failure means no system call set it, which is reported below as an
  // address that could not be resolved.
  errno = 0;
  auto listener = platform::ListenTcp(std::to_string(*number), kBacklog);
  if (!listener) {
    // Saved first, because writing the messages may change errno.
    const int error = errno;
    SayFailure("***Failed to Listen () - bind error\n");
    std::string reason = "***Cannot listen on port " + std::to_string(*number) + ": " +
                         (error ? platform::ErrorText(error) : "the address could not be resolved");
    if (error == EADDRINUSE) {
      const auto settings = CurrentSettings();
      reason += " (another program listens there); choose a free port: TCPPort in " + ConfigFile() +
                ", and the port of " + settings->MyACRNema + "'s line in " + settings->ACRNemaMap;
    }
    if (error == EACCES && *number < 1024)
      reason += " (ports below 1024 need root or the CAP_NET_BIND_SERVICE capability)";
    SayFailure(reason + "\n");
    return std::nullopt;
  }
  return listener;
}

int DriverApp::Server(const std::string& port) {
  auto listener = Listen(port);
  return listener ? Serve(*listener) : 1;
}

// Returns 0 after a termination request and 1 when accepting fails with an error that is not
// transient.
int DriverApp::Serve(platform::Socket& listener) {
  while (!TerminationRequested().load()) {
    const auto ready = listener.WaitReadable(kStopCheck);
    if (ready == platform::WaitResult::kTimeout) continue;
    errno = 0;
    auto connection = ready == platform::WaitResult::kReady
                          ? listener.Accept(std::chrono::milliseconds(0))
                          : std::nullopt;
    if (!connection) {
      const int error = errno;
      // A stop request may arrive during the wait; it ends the loop normally instead of being
      // reported as an accept failure.
      if (TerminationRequested().load()) break;
      if (Transient(error)) {
        // Out of descriptors: let running associations end before the next try.
        if (OutOfResources(error)) platform::Sleep(std::chrono::milliseconds(50));
        continue;
      }
      SayFailure("***Error in Accept() function call\n");
      DebugSink.Printf("***Attemping to re-bind socket\n");
      return 1;
    }
    const std::string peer = connection->PeerAddress();
    const std::uint32_t address = IPv4Value(peer);
    DicomError(3, "Connected by address: %08x", address);
    // Taken before the limit is tested, so the connection counts itself. The thread's lambda holds
    // a second reference; in non-threaded mode this one keeps the place until ServerChild returns.
    auto place = std::make_shared<AddressQuota::Place>(PeerQuota().TakeConnection(peer));
    if (OverConnectionLimit(*place)) {
      DebugSink.Printf("***Connection from %s closed: it holds %zu connections\n", peer.c_str(),
                       place->rank() - 1);
      continue;  // the connection closes here, before it costs a thread
    }
    // From here no Socket object owns the descriptor, so the branch for a failed thread start has
    // to wrap it again to close it.
    const int fd = connection->Release();
    if (NonThreadedMode.load()) {
      // No further connection is accepted until this call returns.
      ServerChild(fd, address);
      continue;
    }
    // The place is given up when the association's thread ends.
    if (!platform::StartDetachedThread([this, fd, address, place] { ServerChild(fd, address); })) {
      ConsoleSink.Printf("***Failed to create thread for child\n");
      platform::Socket close_it{platform::UniqueFd(fd)};
    }
  }
  return 0;
}

// Never destroyed, because detached threads started by Serve keep using their app object and may
// still run at exit.
StorageApp& TheStorageApp() {
  static auto* app = new StorageApp;
  return *app;
}

}  // namespace tarvo
