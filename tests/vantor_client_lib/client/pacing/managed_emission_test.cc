// The managed payload's credit wait against a real emission gate on a hand-moved clock: the grant
// as given, the gate's refusals unchanged, and one observation per wait in the managed reserved
// transport's upload-pacing cell.
#include "vantor_client_lib/client/pacing/managed_emission.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "common/result.h"
#include "common/rt/deadline.h"
#include "relay_lib/metrics/send_phase_metrics.h"

namespace pacing_managed_emission_test {
namespace asio = boost::asio;
namespace pacing = vantor_client_lib::client::pacing;
namespace metrics = relay_lib::metrics;
using namespace std::chrono_literals;
using Result = common::Result<pacing::ManagedEmissionGrant, relay_lib::transport::emission_gate::EmissionError>;

class ManagedEmissionWait : public ::testing::Test {
 protected:
  template <typename T>
  std::shared_ptr<std::optional<T>> run(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, [](asio::awaitable<T> t, std::shared_ptr<std::optional<T>> o) -> asio::awaitable<void> {
      o->emplace(co_await std::move(t));
    }(std::move(task), out), asio::detached);
    poll();
    return out;
  }
  void poll() {
    io.restart();
    io.poll();
  }
  void advance(std::chrono::nanoseconds d) {
    clock->advance(d);
    poll();
  }
  struct Counts {
    std::uint64_t succeeded, failed, cancelled;
  };
  static Counts counts() {
    const auto& cell = metrics::SendPhaseMetrics::global().cell(metrics::Scope::ManagedReservedTransport,
                                                                metrics::Phase::UploadPacing);
    return {cell.succeeded.load(), cell.failed.load(), cell.cancelled.load()};
  }

  asio::io_context io;
  std::shared_ptr<common::rt::ManualClock> clock = std::make_shared<common::rt::ManualClock>();
  pacing::EmissionGate gate{clock};
};

TEST_F(ManagedEmissionWait, GrantFailureAndCancellationEachCountOnce) {
  const auto before = counts();
  gate.set_policy(true, 1'000'000, 1'000'000);
  const auto expiry = clock->now() + 2s;
  auto granted = run(pacing::acquire_managed_emission(expiry, gate, 1'200));
  ASSERT_TRUE(granted->has_value() && (*granted)->has_value()) << (*granted)->error().text();
  EXPECT_EQ((**granted)->expiry, expiry);
  EXPECT_EQ((**granted)->bytes, 1'200u);
  EXPECT_EQ((**granted)->gate.snapshot().reserved, gate.snapshot().reserved);  // the same gate
  EXPECT_EQ(counts().succeeded, before.succeeded + 1);
  granted->reset();  // the credit goes back

  // Every admission waits under a zero rate: the expiry passes, and the gate's error is returned.
  gate.set_policy(true, 0, 0);
  auto expired = run(pacing::acquire_managed_emission(clock->now() + 1s, gate, 500));
  EXPECT_FALSE(expired->has_value());
  advance(1s);
  ASSERT_TRUE(expired->has_value());
  ASSERT_FALSE(**expired);
  EXPECT_EQ((*expired)->error().text(), "signed packet expired before transport emission");
  EXPECT_EQ(counts().failed, before.failed + 1);

  // No expiry: only the caller bounds the wait; given up, the phase counts as cancelled.
  auto given_up = run(common::rt::with_timer(pacing::acquire_managed_emission(std::nullopt, gate, 500),
                                             clock->sleep_until(clock->now() + 3s)));
  advance(2s);
  EXPECT_FALSE(given_up->has_value());
  advance(1s);
  ASSERT_TRUE(given_up->has_value());
  EXPECT_FALSE(**given_up);
  EXPECT_EQ(counts().cancelled, before.cancelled + 1);
  EXPECT_EQ(counts().succeeded, before.succeeded + 1);
  EXPECT_EQ(counts().failed, before.failed + 1);
  EXPECT_EQ(gate.snapshot().waiters, 0u);
}

}  // namespace pacing_managed_emission_test
