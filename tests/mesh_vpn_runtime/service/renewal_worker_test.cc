// The renewal worker of a Home client against a stand-in engine on a hand-moved clock: renewals
// 10 s after each acknowledgement, the route restored when acknowledgements stop, a relay that
// does not come back, the authorization's expiry, and a stop in the middle of a send.
#include <algorithm>
#include <chrono>
#include <thread>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/rt/notify.h"
#include "common/rt/runtime.h"
#include "common/rt/watch.h"
#include "mesh_vpn/admission/home_admission/home_admission.h"
#include "mesh_vpn/service/renewal.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn/wire/control.h"
#include "support/test_clock.h"

namespace mesh_vpn::service::renewal {
namespace renewal_worker_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;
using Bytes = std::vector<std::uint8_t>;

class FakeMesh final : public RenewalMesh {
 public:
  FakeMesh(asio::any_io_executor executor, std::shared_ptr<support::TestClock> clock)
      : executor_(std::move(executor)), clock_(std::move(clock)) {}
  asio::any_io_executor executor() const override { return executor_; }
  common::Result<void, relay_lib::errors::PeerSessionError> drop_peer_session(std::string_view) override {
    ++drops;
    return {};
  }
  asio::awaitable<common::Result<void, VpnError>> send_request(Bytes frame, bool first) override {
    {
      std::lock_guard lock(mutex_);
      sends.push_back({clock_->now(), first, std::get<HomeAdmissionRequest>(*wire::control::home_request_of(frame))});
    }
    arrived_.notify_all();
    if (hold_sends) {
      common::rt::Notify never;
      co_await never.notified();
    }
    co_return common::Result<void, VpnError>{};
  }
  common::Result<std::optional<RenewalTiming::Instant>, VpnError> host_session_expiry() override {
    return std::optional<RenewalTiming::Instant>{};
  }
  asio::awaitable<common::Result<void, VpnError>> recover_relay() override {
    ++recoveries;
    if (!relay_back) {
      common::rt::Notify never;  // no relay comes back
      co_await never.notified();
    }
    co_return common::Result<void, VpnError>{};
  }
  void mark_connected() override { ++connected; }

  struct Send {
    std::chrono::steady_clock::time_point at;
    bool first;
    HomeAdmissionRequest request;
  };
  bool wait_sends(std::size_t n) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, 10s, [&] { return sends.size() >= n; });
  }
  std::vector<Send> taken() {
    std::lock_guard lock(mutex_);
    return sends;
  }
  std::atomic<bool> hold_sends{false};
  std::atomic<bool> relay_back{false};
  std::atomic<int> drops{0}, recoveries{0}, connected{0};

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<support::TestClock> clock_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Send> sends;
};

struct RenewalWorker : ::testing::Test {
  std::unique_ptr<common::rt::Runtime> runtime =
      common::rt::Runtime::create({.name = "renewal-test", .worker_threads = 1, .blocking_threads = 1}).value();
  std::shared_ptr<support::TestClock> clock = std::make_shared<support::TestClock>();
  std::shared_ptr<FakeMesh> mesh = std::make_shared<FakeMesh>(runtime->executor(), clock);
  std::shared_ptr<status::VpnRuntimeState> status = status::VpnRuntimeState::create();
  std::shared_ptr<common::rt::Watch<std::uint64_t>> acceptances = std::make_shared<common::rt::Watch<std::uint64_t>>(0);
  common::rt::CancellationToken token;
  admission::home_admission::HomeGrant grant{
      .attempt_id = *HomeAttemptId::create(std::array<std::uint8_t, 16>{1}),
      .session_id = *HomeSessionId::create(std::array<std::uint8_t, 16>{2}),
      .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
      .tunnel_ipv4 = {10, 77, 0, 2}};
  // The endpoint outlives the test; the authorization lasts 60 s from each renewal.
  HomeAuthorization authorization{HomeAuthorizationInner::create(
      grant, AdmittedEndpoint{.deadline = clock->now() + 24h, .session_key = {}, .link = nullptr}, true, clock)};
  std::shared_ptr<common::log::CaptureSink> capture = std::make_shared<common::log::CaptureSink>();

  RenewalWorker() {
    common::log::install(*common::log::Filter::parse("warn"), {});
    common::log::add_sink(capture);
  }
  ~RenewalWorker() override {
    token.cancel();
    runtime->shutdown(5s);
    common::log::remove_sink(capture);
  }
  std::future<common::Result<void, VpnError>> start() {
    // A named value: g++ 12 destroys a braced temporary handed to a coroutine twice.
    RenewalInputs inputs{.gateway_identity = "the-host",
                         .authorization = authorization,
                         .session = {.session_id = grant.session_id, .known_policy_generation = 1},
                         .mesh = mesh,
                         .acceptances = acceptances,
                         .token = token,
                         .status = status,
                         .clock = clock};
    return asio::co_spawn(runtime->executor(), run(std::move(inputs)), asio::use_future);
  }
  // The host loop's part: the acknowledgement of the pending renewal applied, then counted.
  void acknowledge(const HomeAdmissionRequest& renewal) {
    auto acknowledged = grant;
    acknowledged.attempt_id = renewal.attempt_id;
    ASSERT_TRUE(authorization.accept_renewal(acknowledged, AdmittedEndpoint{.deadline = clock->now() + 24h}));
    acceptances->store(acceptances->snapshot().first + 1);
  }
  void step(std::chrono::seconds by) {
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + by)) << by.count();
    clock->advance(by);
  }
  std::size_t logged(std::string_view message) const {
    auto all = capture->records();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](auto& r) { return r.message == message; }));
  }
};

TEST_F(RenewalWorker, EachAcknowledgementBringsTheNextRenewalTenSecondsLaterUnderANewAttempt) {
  const auto before = status->snapshot().revision;
  auto worker = start();
  for (std::size_t n = 1; n <= 3; ++n) {
    step(10s);
    ASSERT_TRUE(mesh->wait_sends(n));
    const auto renewal = mesh->taken().back().request;
    EXPECT_EQ(renewal.operation, HomeOperation::Renew);
    EXPECT_EQ(renewal.session_id, grant.session_id);
    // The acknowledgement comes 1 s after the send, once the worker waits again: its sleep after
    // the acknowledgement (10 s on) is then told from the one before it (10 s after the send).
    ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s));
    clock->advance(1s);
    acknowledge(renewal);
  }
  auto sent = mesh->taken();
  EXPECT_NE(sent[0].request.attempt_id, sent[1].request.attempt_id);
  EXPECT_NE(sent[1].request.attempt_id, sent[2].request.attempt_id);
  EXPECT_EQ(status->snapshot().revision, before) << "the status is never touched";
  token.cancel();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
}

// No acknowledgement: at 20 s the route is restored once (status, one peer-session drop, one
// relay recovery, given up after 8 s), the same frame goes again once no task runs and then every
// 10 s, and the next acknowledgement shows "Connected".
TEST_F(RenewalWorker, WithoutAcknowledgementsTheRouteIsRestoredAndTheNextAckShowsConnected) {
  const auto begin = clock->now();
  auto worker = start();
  step(10s);  // the renewal
  ASSERT_TRUE(mesh->wait_sends(1));
  step(10s);  // 20 s: reconnecting
  ASSERT_TRUE(clock->wait_for_sleeper(begin + 28s));
  EXPECT_EQ(status->snapshot().message, "Restoring authenticated VPN route");
  EXPECT_EQ(mesh->drops.load(), 1);
  EXPECT_EQ(logged("VPN host has not acknowledged admission renewal; refreshing relay topology"), 1u);
  step(8s);  // 28 s: the relay recovery gives up; the renewal goes again
  ASSERT_TRUE(mesh->wait_sends(2));
  step(10s);  // 38 s
  ASSERT_TRUE(mesh->wait_sends(3));
  ASSERT_EQ(logged("VPN relay topology refresh did not recover a relay"), 1u);
  for (auto& r : capture->records()) {
    if (r.message == "VPN relay topology refresh did not recover a relay") {
      EXPECT_EQ(*r.field("error"), "mesh transport error: no relay recovered within 8 seconds: deadline has elapsed");
    }
  }
  auto sent = mesh->taken();
  EXPECT_EQ(sent[1].at - begin, 28s);
  EXPECT_EQ(sent[2].at - begin, 38s);
  EXPECT_FALSE(sent[2].first) << "the same frame went out before";
  EXPECT_EQ(sent[2].request.attempt_id, sent[0].request.attempt_id);
  EXPECT_EQ(mesh->drops.load(), 1) << "one restoration per episode";
  EXPECT_EQ(mesh->recoveries.load(), 1);
  // Acknowledged 1 s after the send, so that the worker's sleep after the acknowledgement is
  // told from the one after the send.
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s));
  clock->advance(1s);
  acknowledge(sent[2].request);
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s));
  EXPECT_EQ(status->snapshot().message, "Connected");
  EXPECT_EQ(mesh->connected.load(), 1);
  token.cancel();
  EXPECT_TRUE(worker.get());
}

TEST_F(RenewalWorker, AnExpiredAuthorizationEndsTheWorkerWithTheHostsTimeout) {
  mesh->relay_back = true;
  auto worker = start();
  for (int i = 0; i < 6; ++i) step(10s);
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  auto ended = worker.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "connection to the-host timed out");
  EXPECT_EQ(status->snapshot().message, "VPN host authorization expired while reconnecting");
}

// The worker waits on its token, the relays' revocation flag, the acceptances, its send and
// refresh slots and its timer at once: the flag raised while it waits ends it with the refusal.
TEST_F(RenewalWorker, TheRelaysRevokingTheDeviceWhileItWaitsEndsTheWorker) {
  auto worker = start();
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 10s));
  status->set_relay_revoked(true);
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  auto ended = worker.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind(), VpnError::Kind::HomeRejected);
  EXPECT_NE(ended.error().text().find("Ostrevane no longer allows this device on this home"), std::string::npos)
      << ended.error().text();
  EXPECT_TRUE(mesh->taken().empty()) << "nothing was sent";
}

// A stop while a send is in progress aborts the send: nothing of the worker runs on.
TEST_F(RenewalWorker, AStopDuringASendAbortsItAndNothingIsSentLater) {
  mesh->hold_sends = true;
  auto worker = start();
  step(10s);
  ASSERT_TRUE(mesh->wait_sends(1));
  token.cancel();
  ASSERT_EQ(worker.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(worker.get());
  clock->advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(mesh->taken().size(), 1u);
}

}  // namespace renewal_worker_test
}  // namespace mesh_vpn::service::renewal
