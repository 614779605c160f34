#include "common/sharded_map.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common_sharded_map_test {

TEST(ShardedMap, ShardCountIsAPowerOfTwoAboveOne) {
  using Map = common::ShardedMap<std::string, int>;
  EXPECT_EQ(Map(0).shard_count(), 2u);
  EXPECT_EQ(Map(3).shard_count(), 4u);
  auto dflt = Map().shard_count();
  EXPECT_GE(dflt, 4u);
  EXPECT_TRUE(std::has_single_bit(dflt));
}

TEST(ShardedMap, LooksUpByBorrowedKeysAndUpdatesInPlace) {
  common::ShardedMap<std::string, int> m;
  EXPECT_FALSE(m.insert("a", 1));
  EXPECT_EQ(m.insert("a", 2), 1);
  EXPECT_TRUE(m.try_insert("b", 7));
  EXPECT_FALSE(m.try_insert("b", 8));
  EXPECT_EQ(m.get(std::string_view("b")), 7);
  EXPECT_TRUE(m.with_mut(std::string_view("a"), [](int& v) { v += 10; }));
  EXPECT_FALSE(m.with_mut(std::string_view("z"), [](int& v) { v = 0; }));
  EXPECT_EQ(m.upsert("c", [] { return 0; }, [](int& v) { return ++v; }), 1);
  EXPECT_EQ(m.upsert("c", [] { return 0; }, [](int& v) { return ++v; }), 2);
  EXPECT_FALSE(m.remove_if(std::string_view("a"), [](int v) { return v != 12; }));
  EXPECT_EQ(m.remove_if(std::string_view("a"), [](int v) { return v == 12; }), 12);
  EXPECT_EQ(m.size(), 2u);
  int visited = 0;
  EXPECT_FALSE(m.for_each([&](const std::string&, const int&) { return ++visited < 1; }));
  EXPECT_EQ(visited, 1);
  m.clear();
  EXPECT_TRUE(m.empty());
}

// Eight threads bump counters of the same few keys and add keys of their own at the same time:
// no update is lost and every key lands once.
TEST(ShardedMap, ConcurrentUpdatesOfSharedAndOwnKeysAreNotLost) {
  common::ShardedMap<std::string, int> m(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2'000; ++i) {
        m.upsert("shared" + std::to_string(i % 4), [] { return 0; }, [](int& v) { ++v; });
        m.insert("own" + std::to_string(t) + "-" + std::to_string(i), i);
        (void)m.contains(std::string_view("shared0"));
      }
    });
  }
  for (auto& t : threads) t.join();
  int shared = 0;
  m.for_each([&](const std::string& k, const int& v) {
    if (k.starts_with("shared")) shared += v;
  });
  EXPECT_EQ(shared, 16'000);
  EXPECT_EQ(m.size(), 4u + 16'000u);
}

}  // namespace common_sharded_map_test
