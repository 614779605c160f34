// Confirmed uses of one Home authorization racing its revocation on eight threads, and batches
// handed on under one moment each while another thread revokes; run under ThreadSanitizer by
// scripts/test.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "mesh_vpn/admission/home_authorization.h"

namespace mesh_vpn::admission::home_authorization {
namespace mesh_vpn_race_authorization_race_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(AuthorizationRace, NoConfirmationOutlivesOrFollowsTheRevocation) {
  auto runtime = common::rt::Runtime::create({.name = "auth-race", .worker_threads = 8});
  ASSERT_TRUE(runtime);
  std::array<std::uint8_t, 16> ones{};
  ones.fill(1);
  HomeGrant grant{.attempt_id = *HomeAttemptId::create(ones), .session_id = *HomeSessionId::create(ones)};
  auto inner = HomeAuthorizationInner::create(grant, {.deadline = Clock::steady()->now() + 1h}, true);
  HomeAuthorization handle(inner);

  std::atomic<bool> revoke_returned{false};
  std::atomic<int> confirmed{0}, after_revocation{0}, held_across_revocation{0};
  std::vector<std::future<void>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(asio::co_spawn((*runtime)->executor(), [&]() -> asio::awaitable<void> {
      for (int round = 0; round < 10'000'000; ++round) {  // until the revocation has returned
        const bool started_after = revoke_returned.load();
        auto use = co_await confirm(handle);
        if (!use) {
          if (started_after) co_return;
          // A refused confirmation returns without suspending: yield, so that the holders and
          // the revocation get the threads they need.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          continue;
        }
        ++confirmed;
        if (started_after) ++after_revocation;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // held across a yield
        if (revoke_returned.load()) ++held_across_revocation;
      }
    }, asio::use_future));
  }
  // Revoke once the users are well under way.
  while (confirmed.load() < 200) std::this_thread::yield();
  auto revoked = asio::co_spawn((*runtime)->executor(), [&]() -> asio::awaitable<void> {
    co_await inner->revoke();
    revoke_returned.store(true);
  }, asio::use_future);
  ASSERT_EQ(revoked.wait_for(60s), std::future_status::ready);
  for (auto& user : users) ASSERT_EQ(user.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(after_revocation.load(), 0) << "a confirmation begun after the revocation succeeded";
  EXPECT_EQ(held_across_revocation.load(), 0) << "the revocation returned while a confirmation was held";
  EXPECT_GT(confirmed.load(), 0);
}

// The engine's answer for one sender: its endpoint, live until the test ends.
class OneEndpoint final : public EndpointAuthority {
 public:
  explicit OneEndpoint(AdmittedEndpoint endpoint) : endpoint_(std::move(endpoint)) {}
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view, const SessionKey&) const override {
    return endpoint_;
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }

 private:
  AdmittedEndpoint endpoint_;
};

// Four threads hand batches of four packets on, each batch under one moment (its authorization,
// the lease's touch and two checks a packet), while a fifth revokes: no check that begins after
// the revocation has returned passes, and every thread sees it.
TEST(AuthorizationRace, NoCheckOfABatchUnderWayPassesAfterTheRevocation) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(1);
  HomeGrant grant{.attempt_id = *HomeAttemptId::create(ones), .session_id = *HomeSessionId::create(ones)};
  const AdmittedEndpoint endpoint{.deadline = Clock::steady()->now() + 1h};
  auto inner = HomeAuthorizationInner::create(grant, endpoint, true);
  std::shared_ptr<const EndpointAuthority> mesh = std::make_shared<OneEndpoint>(endpoint);

  std::atomic<bool> revoke_returned{false};
  std::atomic<int> checks{0}, passed_after{0};
  std::vector<std::thread> carriers;
  for (int t = 0; t < 4; ++t) {
    carriers.emplace_back([&] {
      for (int batch = 0; batch < 1'000'000; ++batch) {
        CheckMoment moment(*inner);
        auto bound = HomeAuthorization::authorize_sender(inner, mesh, "device", {});
        if (!bound) {
          if (revoke_returned.load()) return;
          continue;
        }
        for (int packet = 0; packet < 4; ++packet) {
          CheckMoment::next_packet(*inner);
          for (int step = 0; step < 2; ++step) {
            const bool after = revoke_returned.load();
            const bool ok = packet == 0 && step == 0 ? HomeAuthorization(inner).touch().has_value()
                                                      : check_while_valid(*bound).has_value();
            ++checks;
            if (ok && after) ++passed_after;
          }
        }
      }
    });
  }
  while (checks.load() < 2'000) std::this_thread::yield();
  asio::io_context io;
  auto revoked = asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await inner->revoke();
    revoke_returned.store(true);
  }, asio::use_future);
  io.run();
  ASSERT_EQ(revoked.wait_for(0s), std::future_status::ready);
  for (auto& carrier : carriers) carrier.join();
  EXPECT_EQ(passed_after.load(), 0) << "a check begun after the revocation passed";
}

}  // namespace mesh_vpn_race_authorization_race_test
}  // namespace mesh_vpn::admission::home_authorization
