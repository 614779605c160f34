#include "common/sharded_map.h"

#include <atomic>
#include <functional>
#include <span>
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

// A key whose bytes count how often a table hashes it (found by the hasher's argument lookup).
struct CountedKey {
  std::string text;
  friend bool operator==(const CountedKey&, const CountedKey&) = default;
};
thread_local int hashes = 0;
std::span<const std::uint8_t> key_bytes(const CountedKey& key) {
  ++hashes;
  return common::siphash::key_bytes(key.text);
}

// Every operation on one key hashes it once, whether the key is there or not and whether its
// insertion grows the shard's table, and two thousand keys on two shards (many to a shard) are
// each found, updated and removed by their own entry.
TEST(ShardedMap, EachOperationHashesItsKeyOnceAndFindsItsOwnEntry) {
  common::ShardedMap<CountedKey, int> m(2);
  for (int i = 0; i < 2'000; ++i) m.insert(CountedKey{"k" + std::to_string(i)}, i);
  const CountedKey present{"k7"}, absent{"none"};
  using Op = std::function<void()>;
  const std::vector<std::pair<const char*, Op>> ops = {
      {"insert new", [&] { m.insert(CountedKey{"new"}, 1); }},
      {"insert replacing", [&] { m.insert(CountedKey{"new"}, 2); }},
      {"try_insert present", [&] { m.try_insert(present, 0); }},
      {"try_insert new", [&] { m.try_insert(CountedKey{"newer"}, 3); }},
      {"with present", [&] { m.with(present, [](const int&) {}); }},
      {"with absent", [&] { m.with(absent, [](const int&) {}); }},
      {"with_mut present", [&] { m.with_mut(present, [](int& v) { v += 1'000; }); }},
      {"upsert present", [&] { m.upsert(present, [] { return 0; }, [](int& v) { v += 1'000; }); }},
      {"upsert new", [&] { m.upsert(CountedKey{"made"}, [] { return 5; }, [](int&) {}); }},
      {"remove_if kept", [&] { m.remove_if(present, [](const int&) { return false; }); }},
      {"remove absent", [&] { m.remove(absent); }},
  };
  for (const auto& [name, op] : ops) {
    hashes = 0;
    op();
    EXPECT_EQ(hashes, 1) << name;
  }
  for (int i = 0; i < 3'000; ++i) m.insert(CountedKey{"grow" + std::to_string(i)}, i);
  hashes = 0;
  EXPECT_TRUE(m.remove(CountedKey{"k9"}));
  EXPECT_EQ(hashes, 1);
  EXPECT_EQ(m.get(present), 2'007);
  EXPECT_EQ(m.get(CountedKey{"new"}), 2);
  EXPECT_EQ(m.get(CountedKey{"made"}), 5);
  EXPECT_FALSE(m.contains(CountedKey{"k9"}));
  for (int i = 0; i < 2'000; ++i) {
    if (i == 7 || i == 9) continue;
    ASSERT_EQ(m.get(CountedKey{"k" + std::to_string(i)}), i) << i;
  }
  std::size_t visited = 0;
  m.for_each([&](const CountedKey&, const int&) { ++visited; });
  EXPECT_EQ(visited, m.size());
  EXPECT_EQ(visited, 2'000u - 1 + 3 + 3'000);
}

}  // namespace common_sharded_map_test
