#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/try_send.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

std::string Text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(Socket, LoopbackRoundTrip) {
  auto listener = ListenTcp("0", 8, "127.0.0.1");
  ASSERT_TRUE(listener.has_value());
  const std::string port = std::to_string(listener->LocalPort());
  ASSERT_NE(port, "0");

  std::thread echo([&] {
    auto peer = listener->Accept(milliseconds(5000));
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->PeerAddress(), "127.0.0.1");
    std::byte buffer[5];
    ASSERT_TRUE(peer->ReceiveExact(buffer, milliseconds(5000)));
    ASSERT_TRUE(peer->Send(std::span<const std::byte>(buffer)));
  });

  auto client = ConnectTcp("localhost", port, milliseconds(5000));
  ASSERT_TRUE(client.has_value());
  // Sent in two pieces, received as one exact read on the other side.
  ASSERT_TRUE(client->Send("hel"));
  ASSERT_TRUE(client->Send("lo"));
  std::byte answer[5];
  ASSERT_TRUE(client->ReceiveExact(answer, milliseconds(5000)));
  EXPECT_EQ(Text(answer), "hello");
  echo.join();

  // The peer has closed: a receive reports the close, not data.
  std::byte more[1];
  EXPECT_EQ(client->WaitReadable(milliseconds(5000)), WaitResult::kReady);
  EXPECT_EQ(client->Receive(more), 0);
}

TEST(Socket, WaitsAreBounded) {
  auto listener = ListenTcp("0", 8, "127.0.0.1");
  ASSERT_TRUE(listener.has_value());
  const std::uint64_t start = TickCountMs();
  EXPECT_FALSE(listener->Accept(milliseconds(100)).has_value());

  auto client = ConnectTcp("127.0.0.1", std::to_string(listener->LocalPort()), milliseconds(2000));
  ASSERT_TRUE(client.has_value());
  auto server_side = listener->Accept(milliseconds(2000));
  ASSERT_TRUE(server_side.has_value());
  std::byte buffer[4];
  ASSERT_TRUE(client->Send("ab"));
  EXPECT_FALSE(server_side->ReceiveExact(buffer, milliseconds(100)));  // only half arrives
  // The server side reads no more: a large send gives up instead of blocking for ever.
  const std::string large(64 << 20, 'x');
  EXPECT_FALSE(client->Send(large, milliseconds(100)));
  const std::uint64_t elapsed = TickCountMs() - start;
  EXPECT_GE(elapsed, 300u);
  EXPECT_LT(elapsed, 3000u);
}

TEST(Socket, FailuresAreReported) {
  // A port that was just free: nothing listens there.
  std::string port;
  {
    auto listener = ListenTcp("0", 1, "127.0.0.1");
    ASSERT_TRUE(listener.has_value());
    port = std::to_string(listener->LocalPort());
  }
  EXPECT_FALSE(ConnectTcp("127.0.0.1", port, milliseconds(2000)).has_value());
  EXPECT_FALSE(ConnectTcp("no-such-host.invalid", "104", milliseconds(2000)).has_value());

  // Sending to a closed peer fails instead of raising SIGPIPE.
  auto listener = ListenTcp("0", 1, "127.0.0.1");
  ASSERT_TRUE(listener.has_value());
  auto client = ConnectTcp("127.0.0.1", std::to_string(listener->LocalPort()), milliseconds(2000));
  ASSERT_TRUE(client.has_value());
  listener->Accept(milliseconds(2000)).reset();
  const std::string block(1 << 16, 'x');
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) failed = !client->Send(block);
  EXPECT_TRUE(failed);
}

TEST(Socket, TrySendNeverWaits) {
  auto listener = ListenTcp("0", 1, "127.0.0.1");
  ASSERT_TRUE(listener.has_value());
  auto client = ConnectTcp("127.0.0.1", std::to_string(listener->LocalPort()), milliseconds(2000));
  ASSERT_TRUE(client.has_value());
  auto peer = listener->Accept(milliseconds(2000));
  ASSERT_TRUE(peer.has_value());
  // The peer reads nothing: the buffers fill and TrySend reports 0 instead of blocking.
  const std::string block(1 << 16, 'x');
  long long sent = 1;
  for (int i = 0; i < 10000 && sent > 0; ++i) sent = TrySend(*client, block);
  EXPECT_EQ(sent, 0);
  peer.reset();
  for (int i = 0; i < 100 && sent >= 0; ++i) {
    sent = TrySend(*client, block);
    Sleep(milliseconds(1));
  }
  EXPECT_EQ(sent, -1);
  EXPECT_EQ(TrySend(Socket(), "x"), -1);
}

TEST(Socket, UdpAndNames) {
  auto receiver = ListenTcp("0", 1, "127.0.0.1");  // only to learn a free port number
  ASSERT_TRUE(receiver.has_value());
  auto udp = OpenUdp("127.0.0.1", std::to_string(receiver->LocalPort()));
  ASSERT_TRUE(udp.has_value());
  EXPECT_TRUE(udp->Send("a log line"));

  EXPECT_EQ(LookUpService("104").value(), 104);
  EXPECT_FALSE(LookUpService("no-such-service").has_value());
  const auto addresses = LookUpHost("localhost");
  ASSERT_FALSE(addresses.empty());
  EXPECT_EQ(addresses.front(), "127.0.0.1");
  EXPECT_FALSE(HostName().empty());
}

}  // namespace
}  // namespace platform
