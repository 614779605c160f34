// The Home budget's counts taken and given back from 16 threads at once (devices with their TCP
// leases, every flow kind); run under ThreadSanitizer by scripts/test.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mesh_vpn/userspace_gateway/home_budget.h"

namespace mesh_vpn::userspace_gateway::home_budget {
namespace mesh_vpn_race_home_budget_race_test {

// Sixteen threads draw on one shared budget: each round reserves a device and tries fifteen flows,
// three of each of five kinds, then holds the counters against the limits. The reservations are
// given back as they leave scope, so a round carries none of them into the next. After the join
// the counters must equal the snapshot taken before the threads began.
TEST(HomeBudgetRace, SixteenThreadsNeverPassALimitAndEndWithThePlannedCounts) {
  auto budget = HomeBudget::plan(513, 149'120, 4'294'967'296).value();
  const auto planned = budget->counters();
  constexpr int kThreads = 16;
  constexpr int kRounds = 2000;
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto share = std::make_shared<HomeDeviceShare>();
      for (int i = 0; i < kRounds; ++i) {
        auto device = HomeBudget::reserve_device(budget, static_cast<std::uint16_t>(t));
        std::vector<HomeReservation> flows;
        for (auto kind : {HomeReservationKind::UdpFlow, HomeReservationKind::DnsQueryUdp, HomeReservationKind::DnsQueryTcp,
                          HomeReservationKind::DnsObserver, HomeReservationKind::ObservedDnsQuery}) {
          // Sixteen threads at three tries a kind can ask for 48 of one kind at once, more than
          // the limits of 32 and 16 below, so a refusal is an ordinary outcome and is skipped.
          for (int k = 0; k < 3; ++k) {
            auto flow = HomeBudget::reserve_flow(budget, kind, share, 1'000);
            if (flow) flows.push_back(std::move(*flow));
          }
        }
        const auto now = budget->counters();
        if (now.stacks_in_use > 16 || now.channels_in_use > 512 || now.flows_in_use[0] > 120 ||
            now.flows_in_use[1] > 128 || now.flows_in_use[2] > 32 || now.flows_in_use[3] > 16 ||
            now.memory_in_use > budget->memory_capacity()) {
          // Noted here and asserted after the join, so one breach in any of the 32,000 rounds
          // fails the test.
          over.fetch_add(1);
        }
        if (i % 2 == 0) flows.clear();  // half the rounds drop the flows before the device
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(over.load(), 0);
  EXPECT_EQ(budget->counters(), planned);
  EXPECT_EQ(budget->tcp_pool()->leases_in_use(), 0u);
}

}  // namespace mesh_vpn_race_home_budget_race_test
}  // namespace mesh_vpn::userspace_gateway::home_budget
