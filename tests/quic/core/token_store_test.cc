/*
 * Drives the in-memory token cache through insert and take: which tokens survive its two limits,
 * which server name is evicted, what is logged, and that concurrent callers share it without
 * getting a token twice. A take removes what it returns, so the tests learn the cache's state by
 * draining it and the order of the takes matters. An absent token is compared as the string
 * "none".
 */
#include "quic/core/token_store.h"

#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "common/log.h"

namespace core_token_store_test {

using namespace quic::core;

Bytes t(std::string_view s) { return Bytes::copy_of(s); }

std::string text(const std::optional<Bytes>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "none";
}

TEST(TokenMemoryCache, KeepsTheNewestTokensPerServer) {
  // The limits are 256 servers and 2 tokens for each: the third insert pushes out t1, and the
  // takes hand over the rest oldest first.
  TokenMemoryCache cache(256, 2);
  cache.insert("A", t("t1"));
  cache.insert("A", t("t2"));
  cache.insert("A", t("t3"));
  EXPECT_EQ(text(cache.take("A")), "t2");
  EXPECT_EQ(text(cache.take("A")), "t3");
  EXPECT_EQ(text(cache.take("A")), "none");
}

TEST(TokenMemoryCache, EvictsTheLeastRecentlyUsedServer) {
  TokenMemoryCache plain(256, 2);
  // 257 names against room for 256: the last insert evicts s0, the oldest, and leaves s1.
  for (int i = 0; i < 257; ++i) plain.insert(fmt::format("s{}", i), t("x"));
  EXPECT_FALSE(plain.take("s0"));
  EXPECT_TRUE(plain.take("s1"));

  TokenMemoryCache touched(256, 2);
  for (int i = 0; i < 256; ++i) touched.insert(fmt::format("s{}", i), t("x"));
  touched.insert("s0", t("y"));  // s0 is now used after s1
  touched.insert("s256", t("x"));
  EXPECT_FALSE(touched.take("s1"));
  // s0 holds x and then y, so the older x comes out first.
  EXPECT_EQ(text(touched.take("s0")), "x");
}

TEST(TokenMemoryCache, ZeroLimitsKeepNothingAndEventsAreLogged) {
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(common::log::Filter::parse("trace").value(), {sink});
  for (auto [servers, tokens] : {std::pair<std::uint32_t, std::size_t>{0, 2}, {256, 0}}) {
    TokenMemoryCache cache(servers, tokens);
    cache.insert("A", t("t1"));
    EXPECT_FALSE(cache.take("A"));
  }
  TokenMemoryCache cache(256, 2);
  EXPECT_FALSE(cache.take("unknown"));
  auto records = sink->records();
  common::log::install(common::log::Filter::parse("off").value(), {});
  ASSERT_FALSE(records.empty());
  // The first record comes from the cache with room for 0 servers: an insert is logged even when
  // nothing is kept.
  EXPECT_EQ(records.front().message, "storing token");
  EXPECT_EQ(records.front().target, "quic::core::token_memory_cache");
  EXPECT_EQ(*records.front().field("server_name"), "A");
  EXPECT_EQ(records.back().message, "taking token");
  EXPECT_EQ(*records.back().field("server_name"), "unknown");
  EXPECT_EQ(*records.back().field("found"), "false");
}

// The connections of one client configuration share the cache from their own threads: no token is
// handed out twice or made up, whatever the interleaving.
TEST(TokenMemoryCache, ConnectionsOnSeveralThreadsShareIt) {
  TokenMemoryCache cache(4, 2);
  constexpr int kThreads = 4, kRounds = 3000;
  std::vector<std::vector<std::string>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; ++n) {
    // Each thread appends to its own list, sized before the threads start so that the reference
    // stays valid; only the cache is shared.
    threads.emplace_back([&cache, &mine = taken[n], n] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string server = fmt::format("s{}", (n + i) % 6);  // more names than the cache keeps
        // Thread and round make each token's text unique, so a text seen twice below means a token
        // handed out twice.
        cache.insert(server, t(fmt::format("{}/{}", n, i)));
        if (auto token = cache.take(fmt::format("s{}", (n + 2 * i) % 6))) mine.push_back(text(token));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& list : taken) {
    for (const auto& token : list) {
      EXPECT_TRUE(all.insert(token).second) << token << " handed out twice";
      int n = -1, i = -1;
      ASSERT_EQ(std::sscanf(token.c_str(), "%d/%d", &n, &i), 2) << token;
      EXPECT_TRUE(n >= 0 && n < kThreads && i >= 0 && i < kRounds) << token;
    }
  }
  EXPECT_FALSE(all.empty());
}

}  // namespace core_token_store_test
