#include "server/database_pool.h"

#include <gtest/gtest.h>

#include "runtime/settings.h"

namespace tarvo {
namespace {

// A kept connection is recognised by a mark left in it (addresses may be reused).
std::unique_ptr<Database> Marked(const char* mark) {
  auto db = TakeDatabase();
  if (db) db->SqlText = mark;
  return db;
}

TEST(DatabasePoolTest, ConnectionsComeBackUnlessTheSettingsChanged) {
  // An empty data source is the null back end: it always opens.
  ChangeSettings([](Settings& s) {
    s.SQLServer = "";
    s.Username = "first";
  });
  auto db = Marked("one");
  ASSERT_TRUE(db);
  ReturnDatabase(std::move(db));
  db = TakeDatabase();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->SqlText, "one");
  // Two at once: the second is a connection of its own.
  auto other = TakeDatabase();
  ASSERT_TRUE(other);
  EXPECT_NE(other->SqlText, "one");
  ReturnDatabase(std::move(other));
  ReturnDatabase(std::move(db));

  ChangeSettings([](Settings& s) { s.Username = "second"; });
  db = Marked("two");
  ASSERT_TRUE(db);
  ReturnDatabase(std::move(db));
  ResetDatabasePool();
  db = TakeDatabase();
  ASSERT_TRUE(db);
  EXPECT_NE(db->SqlText, "two");
}

}  // namespace
}  // namespace tarvo
