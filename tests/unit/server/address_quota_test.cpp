/*
 * Counts the places each address holds and checks that a full address does not hinder another one.
 * A place is given back when its object is destroyed, so the tests steer the counts through
 * scopes, temporaries and a vector.
 */
#include "server/address_quota.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace tarvo {
namespace {

TEST(AddressQuota, AnAddressHoldsItsLimitAndTheOthersKeepTheirs) {
  AddressQuota quota;
  std::vector<AddressQuota::Place> held;
  for (int i = 0; i < 3; ++i) {
    auto place = quota.TakeAssociation("127.0.0.2", 3);
    ASSERT_TRUE(place);
    // The rank counts this place too, so the first one held has rank 1.
    EXPECT_EQ(place->rank(), static_cast<std::size_t>(i + 1));
    held.push_back(std::move(*place));
  }
  EXPECT_FALSE(quota.TakeAssociation("127.0.0.2", 3));
  EXPECT_TRUE(quota.TakeAssociation("127.0.0.1", 3));  // released again at once
  EXPECT_EQ(quota.Held("127.0.0.1", AddressQuota::Kind::kAssociation), 0u);
  // Connections are counted apart from associations; an ended one gives its place back.
  {
    auto connection = quota.TakeConnection("127.0.0.2");
    EXPECT_EQ(connection.rank(), 1u);
    EXPECT_EQ(quota.Held("127.0.0.2", AddressQuota::Kind::kConnection), 1u);
  }
  EXPECT_EQ(quota.Held("127.0.0.2", AddressQuota::Kind::kConnection), 0u);
  // Destroys one of the three places, which makes room under the limit again.
  held.pop_back();
  EXPECT_TRUE(quota.TakeAssociation("127.0.0.2", 3));
  EXPECT_TRUE(quota.TakeAssociation("127.0.0.2", 0));  // no limit
  held.clear();
  EXPECT_EQ(quota.Held("127.0.0.2", AddressQuota::Kind::kAssociation), 0u);
}

TEST(AddressQuota, TheLimitLeavesOtherAddressesHalfTheDescriptors) {
  struct Case {
    int setting;
    std::size_t descriptors;
    std::size_t limit;
  };
  // The smaller of setting and descriptor share applies: 1024 descriptors allow 102, so 256 is
  // lowered and 10 stands. A setting of 0 leaves just the share, and 4 descriptors still allow 1.
  for (const Case c : {Case{256, 20000, 256}, Case{256, 1024, 102}, Case{0, 1024, 102},
                       Case{10, 1024, 10}, Case{256, 4, 1}}) {
    EXPECT_EQ(AssociationLimit(c.setting, c.descriptors), c.limit)
        << c.setting << " " << c.descriptors;
  }
}

}  // namespace
}  // namespace tarvo
