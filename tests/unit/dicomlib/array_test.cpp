/*
 * Exercises the growing array and the two priority queues built for values and for pointers. The
 * array tests hold on to element addresses and compare them after growth and removals, while the
 * queue tests push out of order and check what comes back, also once the queue is empty.
 */
#include "dicomlib/data/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace tarvo {

namespace {

TEST(Array, ReferencesSurviveGrowthAndRemovals) {
  Array<std::string> a;
  std::vector<std::string*> refs;
  for (int i = 0; i < 200; ++i) refs.push_back(&a.Add(std::to_string(i)));
  ASSERT_EQ(a.Count, 200u);
  EXPECT_TRUE(a.RemoveAt(0));
  EXPECT_TRUE(a.RemoveAt(0));
  EXPECT_TRUE(a.RemoveAt(50));  // "52"
  for (int i = 0; i < 100; ++i) a.Add("more");
  // 200 added, 3 removed and 100 more added.
  EXPECT_EQ(a.Count, 297u);
  EXPECT_EQ(&a.Get(0), refs[2]);
  EXPECT_EQ(a.Get(49), "51");
  EXPECT_EQ(a.Get(50), "53");
  // Removing "52" closed the gap by index only: "53" moved to position 50 but kept its address.
  EXPECT_EQ(&a.Get(50), refs[53]);
  EXPECT_FALSE(a.RemoveAt(a.Count));
}

TEST(Array, EmptiesAndRefillsAndCopies) {
  Array<int> a;
  a.Add(7);
  a.RemoveAt(0);
  EXPECT_EQ(a.Count, 0u);
  EXPECT_TRUE(a.empty());
  a.Add(1);
  a.Add(2);
  Array<int> copy(a);
  copy.Get(0) = 10;
  EXPECT_EQ(a.Get(0), 1);
  Array<int> moved(std::move(copy));
  // Moving leaves the source empty, with its count back at 0.
  EXPECT_EQ(copy.Count, 0u);
  std::vector<int> seen(moved.begin(), moved.end());
  EXPECT_EQ(seen, (std::vector<int>{10, 2}));
}

TEST(Array, PointerArrayNeverDeletesPointees) {
  int values[3] = {1, 2, 3};
  {
    Array<int*> a;
    for (int& v : values) a.Add(&v);
    a.RemoveAt(1);
  }
  EXPECT_EQ(values[1], 2);  // still alive; the sanitizer would object otherwise
}

TEST(ArrayDeathTest, GetPastCountEndsTheProcess) {
  Array<int> a;
  a.Add(1);
  // The pattern must occur in what the dying process writes to stderr.
  EXPECT_DEATH(a.Get(1), "Index<ArraySize");
}

// Compares by key alone, so order can show which of two equal keys was pushed first.
struct Keyed {
  int key;
  int order;
  bool operator<(const Keyed& o) const { return key < o.key; }
};

TEST(PQueue, PopsInAscendingOrder) {
  PQueue<int> q;
  for (int v : {3, 1, 2}) q.Push(v);
  EXPECT_EQ(q.Pop(), 1);
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), 3);  // empty: LastPopped unchanged
  EXPECT_EQ(q.Count, 0u);

  // A fixed seed repeats the same input on each run, and 1000 values below 100 are sure to contain
  // duplicates.
  std::mt19937 rng(5);
  std::vector<int> input(1000);
  for (int& v : input) v = static_cast<int>(rng() % 100);
  for (int v : input) q.Push(v);
  std::vector<int> out;
  while (q.Count) out.push_back(q.Pop());
  std::sort(input.begin(), input.end());
  EXPECT_EQ(out, input);
}

TEST(PQueue, EqualKeysKeepFirstPushedNearerTheTop) {
  PQueue<Keyed> q;
  q.Push({5, 0});
  q.Push({5, 1});
  EXPECT_EQ(q.Get(0).order, 0);
  EXPECT_EQ(q.Get(1).order, 1);
}

TEST(PQueueOfPtr, OrdersByPointeeAndReturnsNullWhenEmpty) {
  int a = 9, b = 4, c = 6;
  PQueueOfPtr<int*> q;
  // Unlike PQueue, which repeats its last value, an empty pointer queue gives null.
  EXPECT_EQ(q.Pop(), nullptr);
  for (int* p : {&a, &b, &c}) q.Push(p);
  EXPECT_EQ(q.Pop(), &b);
  EXPECT_EQ(q.Pop(), &c);
  EXPECT_EQ(q.Pop(), &a);
  EXPECT_EQ(q.Pop(), nullptr);
}

}  // namespace

}  // namespace tarvo
