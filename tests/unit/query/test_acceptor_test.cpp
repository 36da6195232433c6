// The test acceptor owns its port from construction: the query tests connect to
// it after setting up a database, whose client connections take loopback ports
// of their own, and must never find the port gone.
#include <gtest/gtest.h>

#include "platform/socket.h"
#include "query/test_acceptor.h"

namespace tarvo {
namespace {

TEST(TestAcceptor, HoldsItsPortFromConstructionUntilStopped) {
  query_test::TestAcceptor acceptor{
      [](ExtendedPDU_Service&, DICOMCommandObject&) { return false; }};
  ASSERT_NE(acceptor.port(), "0");
  for (const char* address : {"127.0.0.1", ""}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(platform::ListenTcp(acceptor.port(), 1, address)) << "before Start";
  }
  acceptor.Start();
  EXPECT_FALSE(platform::ListenTcp(acceptor.port(), 1, "127.0.0.1")) << "while serving";
  acceptor.Stop();
}

}  // namespace
}  // namespace tarvo
