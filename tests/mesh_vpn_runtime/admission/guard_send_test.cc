// One guarded phase of a send to a Home device, on a hand-moved clock: its bound, a revocation
// while it waits and as it ends, and its own outcome.
#include "mesh_vpn/admission/guard_send.h"

#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace mesh_vpn::admission::home_authorization {
namespace guard_send_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = common::Result<int, VpnError>;

// A phase that waits for `go` (or not), then ends with `result`, or revokes first; dropped
// unfinished, it says so.
struct Phase {
  common::rt::Notify go;
  bool started = false, finished = false, dropped = false;
  Outcome result = 7;
  std::shared_ptr<HomeAuthorizationInner> revoke_at_end;
  asio::awaitable<Outcome> run(bool wait) {
    struct Mark {
      Phase& phase;
      ~Mark() {
        if (!phase.finished) phase.dropped = true;
      }
    } mark{*this};
    started = true;
    if (wait) co_await go.notified();
    if (revoke_at_end) co_await revoke_at_end->revoke();
    finished = true;
    co_return result;
  }
};

struct GuardSend : ::testing::Test {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  asio::io_context io;
  std::shared_ptr<HomeAuthorizationInner> inner = [this] {
    std::array<std::uint8_t, 16> id{};
    id.fill(0x5b);
    HomeGrant grant{.attempt_id = *HomeAttemptId::create(id), .session_id = *HomeSessionId::create(id)};
    auto made = HomeAuthorizationInner::create(grant, AdmittedEndpoint{.deadline = clock->now() + 1h}, false, clock);
    EXPECT_TRUE(made->activate());
    return made;
  }();
  std::unique_ptr<Phase> held = std::make_unique<Phase>();
  Phase& phase = *held;
  void fresh() { held = std::make_unique<Phase>(); }

  void poll() {
    io.restart();
    io.poll();
  }
  std::future<Outcome> guarded(bool wait = true) {
    auto f = asio::co_spawn(io, guard_send<int>(HomeAuthorization(inner), held->run(wait)), asio::use_future);
    poll();
    return f;
  }
  static Outcome outcome(std::future<Outcome>& f) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    return f.get();
  }
};

// The phase is bounded by the authorization's expiry when it comes first (here in 5 s), else by
// 30 s; at the bound it is dropped unfinished.
TEST_F(GuardSend, APhaseEndsAtTheEarlierOfTheExpiryAndThirtySeconds) {
  for (const auto bound : {5s, 30s}) {
    inner = nullptr;
    clock = std::make_shared<support::TestClock>();
    std::array<std::uint8_t, 16> id{};
    id.fill(0x5c);
    HomeGrant grant{.attempt_id = *HomeAttemptId::create(id), .session_id = *HomeSessionId::create(id)};
    inner = HomeAuthorizationInner::create(grant, AdmittedEndpoint{.deadline = clock->now() + 1h}, false, clock);
    ASSERT_TRUE(inner->activate());
    if (bound == 5s) clock->advance(55s);  // 60 s of validity: 5 s left
    fresh();
    Phase& phase = *held;
    const auto start = clock->now();
    auto f = guarded();
    ASSERT_TRUE(phase.started);
    ASSERT_TRUE(clock->wait_for_sleeper(start + bound));
    clock->advance(bound - 1ms);
    poll();
    EXPECT_NE(f.wait_for(0s), std::future_status::ready) << bound.count();
    clock->advance(1ms);
    poll();
    auto done = outcome(f);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), VpnError::Kind::HomeReadmissionRequired);
    EXPECT_TRUE(phase.dropped);
  }
}

TEST_F(GuardSend, ARevocationWhileThePhaseWaitsEndsItAtOnceAndDropsIt) {
  auto f = guarded();
  ASSERT_TRUE(phase.started);
  auto revoked = asio::co_spawn(io, inner->revoke(), asio::use_future);
  poll();
  auto done = outcome(f);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_TRUE(phase.dropped);
  EXPECT_EQ(revoked.wait_for(0s), std::future_status::ready);

  fresh();
  auto after = guarded(false);  // already revoked: never started
  EXPECT_FALSE(outcome(after));
  EXPECT_FALSE(held->started);
}

// Revoked just as the phase succeeds: the success is dropped, so a next phase never starts.
TEST_F(GuardSend, ARevocationAsThePhaseSucceedsDropsTheSuccess) {
  phase.revoke_at_end = inner;
  auto f = guarded(false);
  auto done = outcome(f);
  EXPECT_TRUE(phase.finished);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind(), VpnError::Kind::HomeReadmissionRequired);
}

// Within its bound the phase's own outcome comes back unchanged, an engine stop's included.
TEST_F(GuardSend, ThePhasesOwnOutcomeComesBackUnchanged) {
  auto ok = guarded();
  phase.go.notify_one();
  poll();
  EXPECT_EQ(outcome(ok).value_or(0), 7);

  fresh();
  held->result = std::unexpected(VpnError::state("VPN send cancelled"));
  auto stopped = guarded(false);
  auto done = outcome(stopped);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "service state error: VPN send cancelled");
}

}  // namespace guard_send_test
}  // namespace mesh_vpn::admission::home_authorization
