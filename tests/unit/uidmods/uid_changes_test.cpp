/*
 * Exercises the mapping of old UIDs to new ones, which is held in two places: a ring in memory
 * shared by the whole process, and the UIDMODS table of a scratch archive. A change is answered
 * from the ring if it can be, then from the table, and only then is a new UID made. The ring
 * outlives a test's archive, so it is cleared before each test that would otherwise get pairs from
 * an earlier one. Clearing it in the middle of a test forces the next answer to come from the
 * table.
 */
#include "uidmods/uid_changes.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/store_fixture.h"

namespace tarvo {
namespace {

using store_test::Archive;

// Gives -1 when the database cannot be opened or queried, so a failure is not taken for an empty
// table. It opens its own connection, and the archive argument only shows that one must exist.
int Rows(Archive& archive, const std::string& where) {
  Database d;
  if (!OpenImageDatabase(d) || !d.Query("UIDMODS", "NewUID", where)) return -1;
  char b[256];
  long long l = 0;
  d.BindField(1, kBindText, b, sizeof b, &l);
  int n = 0;
  while (d.NextRecord()) ++n;
  (void)archive;
  return n;
}

class UIDChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { UIDChangeCache::Instance().Clear(); }
  Archive archive{"UIDPrefix = 1.2.826.77\n"};
};

TEST_F(UIDChangesTest, OneOldUIDPerStageGetsOneNewUIDFromRingAndTable) {
  std::string a, again, staged, after_reset;
  ASSERT_EQ(ChangeUID("1.2.3.4", "SOPInstanceUID", a), 1);
  EXPECT_TRUE(a.starts_with("1.2.826.77.7.")) << a;
  // The type is not part of the key: "other" gets the UID already made for "SOPInstanceUID". The
  // stage is, so "s1" below gets a UID of its own.
  ASSERT_EQ(ChangeUID("1.2.3.4", "other", again), 1);
  ASSERT_EQ(ChangeUID("1.2.3.4", "SOPInstanceUID", staged, "s1"), 1);
  EXPECT_EQ(again, a);
  EXPECT_NE(staged, a);
  EXPECT_EQ(Rows(archive, "OldUID = '1.2.3.4'"), 2);
  // A change without a stage is stored under the text '(empty)'.
  EXPECT_EQ(Rows(archive, "OldUID = '1.2.3.4' AND Stage = '(empty)'"), 1);
  // An empty old UID forgets the ring; the table still answers.
  std::string empty = "x";
  ASSERT_EQ(ChangeUID("", "t", empty), 1);
  EXPECT_EQ(empty, "");
  ASSERT_EQ(ChangeUID("1.2.3.4", "t", after_reset), 1);
  EXPECT_EQ(after_reset, a);
  EXPECT_EQ(Rows(archive, "OldUID = '1.2.3.4'"), 2);

  std::string back;
  ASSERT_EQ(ChangeUIDBack(staged, back, "s1"), 1);
  EXPECT_EQ(back, "1.2.3.4");
  EXPECT_EQ(ChangeUIDBack(staged, back), 0);  // not under the empty stage
  EXPECT_EQ(ChangeUIDBack("9.9.9", back), 0);
  // A type narrows the search when given. The row carries the type of the call that made it, so
  // "SOPInstanceUID" finds it and "other" does not.
  EXPECT_EQ(ChangeUIDBack(a, back, {}, "SOPInstanceUID"), 1);
  EXPECT_EQ(ChangeUIDBack(a, back, {}, "other"), 0);
}

TEST_F(UIDChangesTest, ChangeUIDToRecordsTheCallersUIDOnlyForANewOldUID) {
  // The third argument goes both ways: it brings the wanted UID and returns the one in force.
  std::string wanted = "5.6.7";
  ASSERT_EQ(ChangeUIDTo("1.1", "lua", wanted), 1);
  EXPECT_EQ(wanted, "5.6.7");
  UIDChangeCache::Instance().Clear();
  // The ring is empty, so the recorded 5.6.7 comes from the table and overrides the 8.8.8 asked
  // for.
  std::string other = "8.8.8";
  ASSERT_EQ(ChangeUIDTo("1.1", "lua", other), 1);
  EXPECT_EQ(other, "5.6.7");
  // With no UID wanted, one is made.
  std::string made;
  ASSERT_EQ(ChangeUIDTo("1.2", "lua", made), 1);
  EXPECT_FALSE(made.empty());
  std::string empty = "keep";
  EXPECT_EQ(ChangeUIDTo("", "lua", empty), 1);
  EXPECT_EQ(empty, "");
}

TEST_F(UIDChangesTest, KeysThatColumnsWouldCutAreRefusedLongTypesAreCut) {
  std::string out;
  // One character over each limit: 64 for a UID and 32 for a stage. A refused call must leave no
  // row.
  EXPECT_EQ(ChangeUID(std::string(65, '1'), "t", out), 0);
  EXPECT_EQ(ChangeUID("1.2", "t", out, std::string(33, 's')), 0);
  EXPECT_EQ(Rows(archive, ""), 0);
  // The caller's new UID is refused over 64 characters like the old one, not cut to the column.
  std::string wanted(65, '7');
  EXPECT_EQ(ChangeUIDTo("1.5", "t", wanted), 0);
  // Exactly 64 characters is still accepted, and the UID can be changed back, so it was stored
  // whole.
  wanted = std::string(64, '7');
  EXPECT_EQ(ChangeUIDTo("1.5", "t", wanted), 1);
  std::string back;
  EXPECT_EQ(ChangeUIDBack(std::string(64, '7'), back), 1);
  EXPECT_EQ(back, "1.5");
  // The dictionary names of some UID elements are longer than the MODType column.
  ASSERT_EQ(ChangeUID("1.2", "SynchronizationFrameOfReferenceUID", out), 1);
  EXPECT_EQ(Rows(archive, "MODType = 'SynchronizationFrameOfReferenceU'"), 1);
}

TEST_F(UIDChangesTest, TableWithoutStageColumnIsStillServed) {
  // Rebuilds the table without Stage. A stage given by the caller can then not be matched, and the
  // row answers for "any" and "st" alike.
  archive.db.Exec("DROP TABLE UIDMODS");
  archive.db.CreateTable(
      "UIDMODS", "MODTime int, OldUID varchar(64), MODType varchar(32), NewUID varchar(64)");
  archive.db.AddRecord("UIDMODS", "MODTime, OldUID, MODType, NewUID", "1, '3.3', 'x', '4.4'");
  std::string out;
  ASSERT_EQ(ChangeUID("3.3", "x", out, "any"), 1);
  EXPECT_EQ(out, "4.4");
  ASSERT_EQ(ChangeUID("3.4", "x", out), 1);
  EXPECT_EQ(Rows(archive, "OldUID = '3.4'"), 1);
  std::string back;
  EXPECT_EQ(ChangeUIDBack("4.4", back, "st"), 1);
  EXPECT_EQ(back, "3.3");
}

TEST_F(UIDChangesTest, DeleteUIDChangesRemovesEveryRowOfTheType) {
  std::string out;
  for (const char* uid : {"1.1", "1.2", "1.3"}) ASSERT_EQ(ChangeUID(uid, "mark", out), 1);
  ASSERT_EQ(ChangeUID("1.4", "keep", out), 1);
  std::string first;
  ASSERT_EQ(ChangeUID("1.1", "mark", first), 1);  // answered from the ring
  EXPECT_EQ(DeleteUIDChanges("mark"), 1);
  // Deleting a type that has no rows still succeeds.
  EXPECT_EQ(DeleteUIDChanges("none"), 1);
  EXPECT_EQ(Rows(archive, ""), 1);
  // The ring forgets the deleted mappings: the UID is changed anew, and the new mapping can be
  // changed back.
  ASSERT_EQ(ChangeUID("1.1", "mark", out), 1);
  EXPECT_NE(out, first);
  std::string back;
  EXPECT_EQ(ChangeUIDBack(out, back), 1);
  EXPECT_EQ(back, "1.1");
}

// Not based on the fixture, because the archive takes other arguments; the ring is therefore
// cleared here.
TEST(UIDChangesDBaseTest, DeleteUIDChangesRepeatsUntilNoRecordMatches) {
  UIDChangeCache::Instance().Clear();
  // The wait below ends after at most 1000 rounds of 5 ms, about 5 seconds.
  Archive archive("", true);
  // The engine refuses writes while it builds its indexes.
  for (int i = 0; i < 1000 && NumIndexing.load() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string out;
  for (const char* uid : {"2.1", "2.2", "2.3"}) ASSERT_EQ(ChangeUID(uid, "mark", out), 1);
  EXPECT_EQ(DeleteUIDChanges("mark"), 1);
  EXPECT_EQ(Rows(archive, "MODType = 'mark'"), 0);
}

TEST(UIDChangeCacheTest, RingKeepsTheNewest255AndSplitsKeysWhereTheUIDEnds) {
  UIDChangeCache& cache = UIDChangeCache::Instance();
  cache.Clear();
  // Of the 300 pairs, 0 to 299, the newest 255 remain: 45 to 299. So 44 is the last one lost and
  // 45 the oldest one kept.
  for (int i = 0; i < 300; ++i) cache.Insert("1." + std::to_string(i), "", std::to_string(i));
  std::string out;
  EXPECT_FALSE(cache.Lookup("1.0", "", out));
  EXPECT_FALSE(cache.Lookup("1.44", "", out));
  ASSERT_TRUE(cache.Lookup("1.45", "", out));
  EXPECT_EQ(out, "45");
  ASSERT_TRUE(cache.Lookup("1.299", "", out));
  // UID "1.2.3" and stage "4" run together read "1.2.34"; a lookup of that UID without a stage
  // must not match them.
  cache.Insert("1.2.3", "4", "staged");
  EXPECT_FALSE(cache.Lookup("1.2.34", "", out));
  cache.Insert("1.2.3", "4", "newer");
  ASSERT_TRUE(cache.Lookup("1.2.3", "4", out));
  EXPECT_EQ(out, "newer");
  cache.Clear();
  EXPECT_FALSE(cache.Lookup("1.299", "", out));
}

TEST_F(UIDChangesTest, ConcurrentChangesOfOneUIDMakeOneRow) {
  std::vector<std::string> got(6);
  std::vector<std::thread> threads;
  // Each thread writes to its own string. The vector has its full size before the first thread
  // starts, so the references stay valid.
  for (auto& g : got) threads.emplace_back([&g] { ChangeUID("7.7.7", "t", g, "st"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  // Six failed calls would also leave six equal, empty strings, so agreement alone is not enough.
  EXPECT_FALSE(got.front().empty());
  EXPECT_EQ(Rows(archive, "OldUID = '7.7.7'"), 1);
}

}  // namespace
}  // namespace tarvo
