/*
 * Checks InstructingPeerMatches against comma-separated address lists, where an entry must equal
 * the peer's address in full unless it ends in '*', which makes it a prefix.
 */
#include "runtime/instructing_peers.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(InstructingPeers, ListEntriesMatchExactlyOrByPrefix) {
  struct Case {
    const char* list;
    const char* address;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1,::1", "127.0.0.1", true},
      {"127.0.0.1,::1", "::1", true},
      {"127.0.0.1,::1", "127.0.0.2", false},
      {"127.0.0.1,::1", "127.0.0.10", false},  // exact entries are no prefixes
      {"10.1.*, 192.168.0.7", "10.1.200.3", true},
      {"10.1.*, 192.168.0.7", "192.168.0.7", true},
      {"10.1.*, 192.168.0.7", "10.2.0.1", false},
      {"*", "203.0.113.9", true},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(InstructingPeerMatches(c.list, c.address), c.allowed) << c.list << " / " << c.address;
}

}  // namespace
}  // namespace tarvo
