#include "web/dispatcher.h"

#include <gtest/gtest.h>

#include "runtime/settings.h"
#include "web/status_commands.h"
#include "web_fixture.h"

namespace tarvo::web {
namespace {

// With the default InstructingPeers (the host itself), the peer's own address decides, in
// either family; a refused peer's command does not run and leaves no answer.
TEST(DispatcherTest, PeerGateReadsTheConnectionsAddressInBothFamilies) {
  const struct {
    const char* address;
    bool admitted;
  } cases[] = {{"127.0.0.1", true},
               {"::1", true},
               {"127.0.0.2", false},
               {"2001:db8::1", false},
               {"::ffff:10.0.0.1", false}};
  for (const auto& c : cases) {
    web_test::Caller caller;
    caller.association.Link.PeerText = c.address;
    std::string command = "genuid:";
    CommandAnswer answer;
    EXPECT_EQ(ExecuteServerCommand(command, caller.association, caller.request, 0, 0, answer),
              c.admitted)
        << c.address;
    EXPECT_EQ(answer.text.empty(), !c.admitted) << c.address;
  }
}

TEST(DispatcherTest, DebugLevelSetsTheLevelNowAndTheOneAssociationsStartWith) {
  web_test::Caller caller;
  caller.Run(&DebugLevelCommand, "3");
  EXPECT_EQ(GetDebugLevel(), 3);
  EXPECT_EQ(CurrentSettings()->DebugLevel, 3);
  caller.Run(&DebugLevelCommand, "0");
  EXPECT_EQ(CurrentSettings()->DebugLevel, 0);
}

}  // namespace
}  // namespace tarvo::web
