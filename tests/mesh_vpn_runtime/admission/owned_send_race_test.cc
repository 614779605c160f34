// The owned send's race against the caller's token and deadline, bound to the device's Home
// authorization, with a send that waits for the test's word, on a hand-moved clock.
#include "mesh_vpn/admission/owned_send_race.h"

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/test_clock.h"

namespace mesh_vpn::admission::home_authorization {
namespace owned_send_race_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = OwnedSendOutcome::Kind;

// A send that starts, waits for `go` and ends with `result`; dropped unfinished, it says so.
struct Send {
  common::rt::Notify go;
  bool started = false, finished = false, dropped = false;
  common::Result<void, VpnError> result{};
  asio::awaitable<common::Result<void, VpnError>> run(bool wait = true) {
    struct Mark {
      Send& send;
      ~Mark() {
        if (!send.finished) send.dropped = true;
      }
    } mark{*this};
    started = true;
    if (wait) co_await go.notified();
    finished = true;
    co_return result;
  }
};

struct OwnedSendRace : ::testing::Test {
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  asio::io_context io;
  common::rt::CancellationToken token;
  std::shared_ptr<HomeAuthorizationInner> inner = [this] {
    std::array<std::uint8_t, 16> id{};
    id.fill(0x5a);
    HomeGrant grant{.attempt_id = *HomeAttemptId::create(id), .session_id = *HomeSessionId::create(id)};
    auto made = HomeAuthorizationInner::create(grant, AdmittedEndpoint{.deadline = clock->now() + 1h}, false, clock);
    EXPECT_TRUE(made->activate());
    return made;
  }();
  std::unique_ptr<Send> sending = std::make_unique<Send>();
  Send& send() { return *sending; }
  void fresh() { sending = std::make_unique<Send>(); }

  void poll() {
    io.restart();
    io.poll();
  }
  std::future<OwnedSendOutcome> race(bool wait = true, std::chrono::seconds within = 30s) {
    auto f = asio::co_spawn(io,
                            race_owned_send(token, clock->sleep_until(clock->now() + within), HomeAuthorization(inner),
                                            send().run(wait)),
                            asio::use_future);
    poll();
    return f;
  }
  void revoke() {
    auto revoked = asio::co_spawn(io, inner->revoke(), asio::use_future);
    poll();
    ASSERT_EQ(revoked.wait_for(0s), std::future_status::ready);
  }
  static OwnedSendOutcome outcome(std::future<OwnedSendOutcome>& f) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
    return f.get();
  }
};

TEST_F(OwnedSendRace, ASendThatEndsWithinTheAuthorizationFinishesWithItsOwnResult) {
  auto ok = race();
  send().go.notify_one();
  poll();
  auto done = outcome(ok);
  EXPECT_EQ(done.kind, Kind::Finished);
  EXPECT_TRUE(done.result);

  fresh();
  send().result = std::unexpected(VpnError::mesh("circuit-only delivery failed closed: live session send timed out"));
  auto failed = race(false);
  done = outcome(failed);
  EXPECT_EQ(done.kind, Kind::Finished);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().text(), "mesh transport error: circuit-only delivery failed closed: live session send timed out");
}

// The caller's token and deadline win over a send that could finish at once, and end one that
// waits (dropping it unfinished).
TEST_F(OwnedSendRace, TheCallersTokenAndDeadlineEndTheRaceAndDropTheSend) {
  token.cancel();
  auto at_once = race(false);
  EXPECT_EQ(outcome(at_once).kind, Kind::Cancelled);
  EXPECT_FALSE(send().finished) << "cancellation wins ties: the send was not driven to its end";

  token = {};
  fresh();
  auto waiting = race();
  ASSERT_TRUE(send().started);
  token.cancel();
  poll();
  EXPECT_EQ(outcome(waiting).kind, Kind::Cancelled);
  EXPECT_TRUE(send().dropped);

  token = {};
  fresh();
  const auto start = clock->now();
  auto late = race(true, 10s);
  ASSERT_TRUE(clock->wait_for_sleeper(start + 10s));
  clock->advance(10s - 1ms);
  poll();
  EXPECT_NE(late.wait_for(0s), std::future_status::ready);
  clock->advance(1ms);
  poll();
  EXPECT_EQ(outcome(late).kind, Kind::DeadlineReached);
  EXPECT_TRUE(send().dropped);
}

// A revocation while the send waits ends the race with the authorization's error and drops the
// send where it stood; an authorization already revoked never starts it.
TEST_F(OwnedSendRace, ARevokedAuthorizationEndsTheSendWithItsError) {
  auto during = race();
  ASSERT_TRUE(send().started);
  ASSERT_NO_FATAL_FAILURE(revoke());
  poll();
  auto done = outcome(during);
  EXPECT_EQ(done.kind, Kind::Finished);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_TRUE(send().dropped);

  fresh();
  auto after = race(false);
  done = outcome(after);
  EXPECT_EQ(done.kind, Kind::Finished);
  ASSERT_FALSE(done.result);
  EXPECT_EQ(done.result.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_FALSE(send().started);
}

}  // namespace owned_send_race_test
}  // namespace mesh_vpn::admission::home_authorization
