// Lease reuse racing the expiry sweep; run under ThreadSanitizer by scripts/test.
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/admission/admission.h"

namespace mesh_vpn::admission {

using common::ip_network::IpNetwork;

namespace mesh_vpn_race_lease_race_test {

// Four renewers stamp one shared activity time with ticks from a counter, a sweeper overwrites it
// once with kNoActivity, and a monitor checks that the values it reads neither fall nor come back
// from kNoActivity.
TEST(LeaseRace, ReuseNeverRevivesAnExpiredLeaseNorMovesTimeBack) {
  namespace ip = boost::asio::ip;
  const std::vector<IpNetwork> routes = {{ip::make_address("0.0.0.0"), 0}, {ip::make_address("::"), 0}};
  std::atomic<std::uint64_t> last{1};
  std::atomic<std::uint64_t> clock{1};
  std::atomic<bool> expired{false};
  std::atomic<bool> done{false};
  std::atomic<int> reused_after_expiry{0};
  constexpr int kRounds = 4000;

  std::thread monitor([&] {
    std::uint64_t seen = 0;
    bool seen_none = false;
    while (!done.load()) {
      std::uint64_t now = last.load();
      if (seen_none) {
        EXPECT_EQ(now, kNoActivity) << "an expired lease came back";
      } else if (now == kNoActivity) {
        seen_none = true;
      } else {
        EXPECT_GE(now, seen) << "the activity time moved backwards";
        seen = now;
      }
    }
  });
  std::vector<std::thread> renewers;
  for (int t = 0; t < 4; ++t) {
    renewers.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Read before the renewal starts: one that overlaps the sweep may rightly succeed, so just
        // those begun after it are counted.
        bool was_expired = expired.load();
        // Ticks are unique but can arrive out of order: a thread holding 7 may renew after another
        // has stored 8, and the time must then stay at 8.
        std::uint64_t now = clock.fetch_add(1);
        auto r = renew_existing_lease(LeaseView{last, false, routes}, routes, now);
        ASSERT_TRUE(r);
        if (was_expired && *r == LeaseReuse::Reused) reused_after_expiry.fetch_add(1);
      }
    });
  }
  std::thread sweeper([&] {
    while (clock.load() < 4 * kRounds / 2) std::this_thread::yield();
    last.store(kNoActivity);
    // Set after the store, so a renewer that sees the flag is bound to meet kNoActivity.
    expired.store(true);
  });
  for (auto& t : renewers) t.join();
  sweeper.join();
  done.store(true);
  monitor.join();
  EXPECT_EQ(last.load(), kNoActivity);
  EXPECT_EQ(reused_after_expiry.load(), 0);
}

}  // namespace mesh_vpn_race_lease_race_test
}  // namespace mesh_vpn::admission
