#include "quic/core/token_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.h"

namespace {

using namespace quic::core;

Bytes t(std::string_view s) { return Bytes::copy_of(s); }

std::string text(const std::optional<Bytes>& b) {
  return b ? std::string(reinterpret_cast<const char*>(b->data()), b->size()) : "none";
}

TEST(TokenMemoryCache, KeepsTheNewestTokensPerServer) {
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
  for (int i = 0; i < 257; ++i) plain.insert(fmt::format("s{}", i), t("x"));
  EXPECT_FALSE(plain.take("s0"));
  EXPECT_TRUE(plain.take("s1"));

  TokenMemoryCache touched(256, 2);
  for (int i = 0; i < 256; ++i) touched.insert(fmt::format("s{}", i), t("x"));
  touched.insert("s0", t("y"));  // s0 is now used after s1
  touched.insert("s256", t("x"));
  EXPECT_FALSE(touched.take("s1"));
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
  EXPECT_EQ(records.front().message, "storing token");
  EXPECT_EQ(records.front().target, "quic::core::token_memory_cache");
  EXPECT_EQ(*records.front().field("server_name"), "A");
  EXPECT_EQ(records.back().message, "taking token");
  EXPECT_EQ(*records.back().field("server_name"), "unknown");
  EXPECT_EQ(*records.back().field("found"), "false");
}

}  // namespace
