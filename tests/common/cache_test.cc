#include "common/cache.h"

#include <string>

#include <gtest/gtest.h>

namespace common_cache_test {

using common::Duration;
using common::Instant;
using Cache = common::Cache<std::string, int>;

struct TestClock {
  Instant now = Instant::now();
  common::MonotonicClock clock() {
    return [this] { return now; };
  }
  void advance(Duration d) { now = *now.checked_add(d); }
};

TEST(Cache, TimeToLiveEndsAtTheSpanWhateverTheReads) {
  TestClock t;
  Cache c(4, Cache::Expiry::TimeToLive, Duration::from_secs(5), t.clock());
  c.insert("a", 1);
  t.advance(Duration::from_secs(4));
  EXPECT_EQ(c.get(std::string_view("a")), 1);
  t.advance(Duration::from_secs(1));  // exactly the span
  EXPECT_FALSE(c.get(std::string_view("a")));
  EXPECT_EQ(c.size(), 0u);
}

// try_insert takes a key only once per span and never makes room by evicting a live entry, so a
// rate limit built on it holds however many other keys come.
TEST(Cache, TryInsertNeitherReplacesNorEvictsALiveEntry) {
  TestClock t;
  Cache c(2, Cache::Expiry::TimeToLive, Duration::from_secs(10), t.clock());
  EXPECT_TRUE(c.try_insert("a", 1));
  EXPECT_FALSE(c.try_insert("a", 2));
  EXPECT_EQ(c.get(std::string_view("a")), 1);
  t.advance(Duration::from_secs(1));
  EXPECT_TRUE(c.try_insert("b", 3));
  EXPECT_FALSE(c.try_insert("c", 4));  // full of live entries
  EXPECT_FALSE(c.get(std::string_view("c")));
  t.advance(Duration::from_secs(9));  // "a" expires, "b" lives on
  EXPECT_TRUE(c.try_insert("c", 4));
  EXPECT_FALSE(c.try_insert("b", 5));
  EXPECT_FALSE(c.try_insert("a", 6));  // full again: "b" and "c" live
  t.advance(Duration::from_secs(1));
  EXPECT_TRUE(c.try_insert("a", 6));
}

TEST(Cache, TimeToIdleRestartsOnEveryReadButNotOnAWalk) {
  TestClock t;
  Cache c(4, Cache::Expiry::TimeToIdle, Duration::from_secs(10), t.clock());
  c.insert("a", 1);
  c.insert("b", 2);
  for (int i = 0; i < 3; ++i) {
    t.advance(Duration::from_secs(6));
    EXPECT_EQ(c.get(std::string_view("a")), 1);
  }
  int walked = 0;
  c.for_each([&](const std::string& k, const int&) { walked += k == "a" ? 1 : 100; });
  EXPECT_EQ(walked, 1);  // "b" idled out
  t.advance(Duration::from_secs(9));
  c.for_each([](const std::string&, const int&) {});
  t.advance(Duration::from_secs(1));
  EXPECT_FALSE(c.contains(std::string_view("a")));
}

TEST(Cache, AtCapacityDropsExpiredEntriesFirstThenTheOldest) {
  TestClock t;
  Cache c(2, Cache::Expiry::TimeToIdle, Duration::from_secs(10), t.clock());
  c.insert("old", 1);
  t.advance(Duration::from_secs(1));
  c.insert("new", 2);
  t.advance(Duration::from_secs(1));
  EXPECT_TRUE(c.get(std::string_view("old")));  // now the most recent use
  c.insert("third", 3);                          // evicts "new", the least recently used
  EXPECT_FALSE(c.get(std::string_view("new")));
  EXPECT_EQ(c.size(), 2u);
  t.advance(Duration::from_secs(10));
  c.insert("x", 4);
  c.insert("y", 5);
  EXPECT_EQ(c.get(std::string_view("x")), 4);
  EXPECT_EQ(c.remove(std::string_view("y")), 5);

  Cache none(0, Cache::Expiry::TimeToLive, Duration::from_secs(10), t.clock());
  none.insert("a", 1);
  EXPECT_EQ(none.size(), 0u);
}

}  // namespace common_cache_test
