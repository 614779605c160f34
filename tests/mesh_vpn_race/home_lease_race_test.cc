// The attacker's race on a Home lease: eight senders refreshing it while the expiry sweep meets it
// at the window edge; run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/admission/admission_state.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::admission {
namespace mesh_vpn_race_home_lease_race_test {

using namespace std::chrono_literals;

struct HomeLeaseRace : ::testing::Test, testing::AdmissionFixture {};

// A refresh that succeeds leaves the lease indexed, and activity never moves back.
TEST_F(HomeLeaseRace, RefreshesRacingTheSweepAtTheWindowEdgeNeverLoseASuccessfulRefresh) {
  for (int round = 0; round < 50; ++round) {
    make_state();
    auto home = lease("home", 9);
    index(home);
    clock->advance(59'999ms);
    std::atomic<bool> backwards{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        boost::asio::io_context own;
        std::uint64_t seen = 0;
        for (int i = 0; i < 20; ++i) {
          auto f = boost::asio::co_spawn(own, leases::lease_for_sender(*state, home), boost::asio::use_future);
          own.restart();
          own.run();
          const std::uint64_t now = home->last_activity.load();
          if (now != kNoActivity && now < seen) backwards = true;
          if (now != kNoActivity) seen = now;
          (void)f.get();
        }
      });
    }
    std::thread sweeper([&] {
      for (int i = 0; i < 20; ++i) {
        auto table = state->leases.try_write();
        if (!table) {
          std::this_thread::yield();
          continue;
        }
        (void)expire_idle_leases(**table, 60'000);
      }
    });
    for (auto& t : threads) t.join();
    sweeper.join();
    EXPECT_FALSE(backwards);
    auto table = state->leases.try_read();
    ASSERT_TRUE(table);
    const bool indexed = (*table)->by_identity.contains("home");
    const bool expired = home->last_activity.load() == kNoActivity;
    EXPECT_NE(indexed, expired) << "an expired lease is retired, a live one stays indexed";
  }
}

}  // namespace mesh_vpn_race_home_lease_race_test
}  // namespace mesh_vpn::admission
