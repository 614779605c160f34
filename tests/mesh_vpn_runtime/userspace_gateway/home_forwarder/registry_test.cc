// The Home forwarder registry's own rules, without a kernel: preparations refused for what the
// lease lacks, commits and retirements that name another authorization, and the budget given
// back once every session is gone.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mesh_vpn/admission/client_leases.h"
#include "mesh_vpn/userspace_gateway/home_forwarder/home_forwarder.h"

namespace mesh_vpn::userspace_gateway::home_forwarder {
namespace home_forwarder_registry_test {

namespace asio = boost::asio;
namespace auth = admission::home_authorization;
using namespace std::chrono_literals;

admission::LeaseHandle lease(std::uint8_t session, HomeDnsPolicy kind) {
  std::array<std::uint8_t, 16> id{};
  id.fill(session);
  AdmittedHomePolicy policy;
  policy.generation = 1;
  policy.dns_kind = kind;
  auth::HomeGrant grant{.route_set = policy,
                        .attempt_id = *HomeAttemptId::create(id),
                        .session_id = *HomeSessionId::create(id),
                        .tunnel_ipv6 = {0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2},
                        .tunnel_ipv4 = {10, 77, 0, 2}};
  auto inner = auth::HomeAuthorizationInner::create(grant, {.deadline = common::rt::Clock::steady()->now() + 1h, .session_key = {}, .link = nullptr}, false);
  (void)inner->activate();
  HomeAdmissionRequest request{.attempt_id = grant.attempt_id};
  auto home = std::make_shared<admission::HomeLease>(admission::HomeLease::Fields{
      .password_admitted = false, .grant = {}, .request = request, .policy_generation = 1, .authorization = inner,
      .reservation = std::nullopt});
  return std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{
      .identity = "device", .home = home, .tunnel_ipv6 = grant.tunnel_ipv6, .tunnel_ipv4 = grant.tunnel_ipv4, .id = session, .admitted_at = 0});
}

class Registry : public ::testing::Test {
 protected:
  Registry() {
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~Registry() override {
    work_.reset();
    token_.cancel();
    thread_.join();
  }
  template <typename T>
  T run(asio::awaitable<T> work) {
    auto wrapped = [](asio::awaitable<T> work) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(work); };
    return std::move(*asio::co_spawn(io_, wrapped(std::move(work)), asio::use_future).get());
  }
  std::string prepare(const admission::LeaseHandle& l, HomeDnsPolicy kind, bool with_interface) {
    auto device = home_budget::HomeBudget::reserve_device(budget_, 1500);
    if (!device) return device.error().text();
    HomeForwardingContext context{.dns = {.kind = kind, .servers = {}}, .interface_scope = std::nullopt, .mdns = nullptr};
    if (with_interface) context.interface_scope = mdns::HomeMdnsScope{};
    auto key = run(forwarder_->prepare_session(std::move(*device), l, std::move(context)));
    return key ? "prepared" : key.error().text();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  common::rt::CancellationToken token_;
  std::shared_ptr<home_budget::HomeBudget> budget_ = *home_budget::HomeBudget::plan(513, 149'120, std::uint64_t{8} << 30);
  std::shared_ptr<HomeForwarder> forwarder_ = HomeForwarder::create(io_.get_executor(), 1500, budget_, token_);
  std::thread thread_;
};

TEST_F(Registry, PreparationIsRefusedForWhatTheLeaseLacks) {
  const auto before = budget_->counters();
  EXPECT_EQ(prepare(lease(1, HomeDnsPolicy::StrictHome), HomeDnsPolicy::StrictHome, false),
            "service state error: Home lease has no selected interface");
  EXPECT_EQ(prepare(lease(1, HomeDnsPolicy::StrictHome), HomeDnsPolicy::HostFallback, true),
            "security validation failed: Home lease forwarding context is inconsistent");
  auto plain = std::make_shared<admission::ClientLease>(admission::ClientLease::Fields{.identity = "classic", .home = nullptr, .tunnel_ipv6 = {}, .tunnel_ipv4 = {}, .id = 9, .admitted_at = 0});
  EXPECT_EQ(prepare(plain, HomeDnsPolicy::CurrentNetwork, false), "service state error: Home lease has no authorization");
  // The scope is set once per authorization.
  auto strict = lease(2, HomeDnsPolicy::StrictHome);
  EXPECT_EQ(prepare(strict, HomeDnsPolicy::StrictHome, true), "prepared");
  EXPECT_EQ(prepare(strict, HomeDnsPolicy::StrictHome, true),
            "service state error: Home multicast DNS scope was initialized twice");
  EXPECT_EQ(forwarder_->session_count(), 1u);
  ASSERT_TRUE(run(forwarder_->shutdown()));
  EXPECT_EQ(forwarder_->session_count(), 0u);
  EXPECT_EQ(budget_->counters(), before) << "every refused or ended session gave its share back";
}

TEST_F(Registry, CommitAndRetirementHoldToTheSessionsOwnAuthorization) {
  auto first = lease(3, HomeDnsPolicy::CurrentNetwork);
  ASSERT_EQ(prepare(first, HomeDnsPolicy::CurrentNetwork, false), "prepared");
  const auto& inner = first->home->authorization();
  const HomeSessionId id = inner->grant().session_id;
  // A readmission of the same session: a new authorization record.
  auto second = lease(3, HomeDnsPolicy::CurrentNetwork);
  auth::HomeAuthorization other(second->home->authorization());

  EXPECT_TRUE(forwarder_->commit_session(auth::HomeAuthorization(inner), id));
  EXPECT_EQ(forwarder_->commit_session(other, id).error().text(),
            "security validation failed: prepared Home forwarder authorization changed");
  EXPECT_EQ(forwarder_->commit_session(other, second->home->session_id()).error().text(),
            "security validation failed: prepared Home forwarder authorization changed");
  auto elsewhere = lease(4, HomeDnsPolicy::CurrentNetwork);
  EXPECT_EQ(forwarder_->commit_session(auth::HomeAuthorization(elsewhere->home->authorization()),
                                       elsewhere->home->session_id())
                .error()
                .text(),
            "service state error: prepared Home forwarder is missing");

  auto refused = run(forwarder_->retire_session(second));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "security validation failed: Home retirement authorization changed");
  EXPECT_FALSE(inner->revocation().is_cancelled());
  EXPECT_EQ(forwarder_->session_count(), 1u);

  // Retiring a lease with no session still revokes its authorization.
  auto none = run(forwarder_->retire_session(elsewhere));
  ASSERT_TRUE(none);
  EXPECT_TRUE(elsewhere->home->authorization()->revocation().is_cancelled());

  auto retired = run(forwarder_->retire_session(first));
  ASSERT_TRUE(retired) << retired.error().text();
  EXPECT_EQ(*retired, id);
  EXPECT_TRUE(inner->revocation().is_cancelled());
  EXPECT_EQ(forwarder_->commit_session(auth::HomeAuthorization(inner), id).error().text(),
            "service state error: prepared Home forwarder is missing");
}

// A session whose device authorization was revoked has stopped: its commit fails.
TEST_F(Registry, ASessionThatStoppedFailsItsCommit) {
  auto l = lease(5, HomeDnsPolicy::CurrentNetwork);
  ASSERT_EQ(prepare(l, HomeDnsPolicy::CurrentNetwork, false), "prepared");
  const auto& inner = l->home->authorization();
  inner->revocation().cancel();
  std::string text;
  for (int i = 0; i < 200; ++i) {
    auto committed = forwarder_->commit_session(auth::HomeAuthorization(inner), inner->grant().session_id);
    text = committed ? "committed" : committed.error().text();
    if (text != "committed") break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(text, "service state error: prepared Home forwarder stopped before commit");
}

}  // namespace home_forwarder_registry_test
}  // namespace mesh_vpn::userspace_gateway::home_forwarder
