#include "mesh_vpn/admission/classic/admit.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "common/rt/runtime.h"
#include "mesh_vpn/home_runtime/password_access.h"
#include "mesh_vpn/admission/home_admission/gates.h"
#include "mesh_vpn/service/classic.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/wire/control.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"

namespace mesh_vpn::admission::classic {
namespace classic_admit_test {

using namespace std::chrono_literals;
using testing::net;

// Counts the Argon2 verifications; `on_begin` runs on the verifying thread as one begins.
struct CountingObserver final : home_runtime::password_access::VerificationObserver {
  mutable std::atomic<int> runs{0};
  std::function<void()> on_begin;
  void verifying(bool begun) const override {
    if (!begun) return;
    ++runs;
    if (on_begin) on_begin();
  }
};

struct ClassicAdmit : ::testing::Test, testing::AdmissionFixture {
  std::unique_ptr<common::rt::Runtime> runtime;
  std::shared_ptr<CountingObserver> observer = std::make_shared<CountingObserver>();

  ClassicAdmit() {
    config = config::AppConfig::default_config();
    config.mode = config::VpnMode::Gateway;
    config.whitelist_enabled = true;
    config.whitelist = {"a", "b", "c"};
    make_state(true);
  }
  void with_password(const std::string& text) {
    if (!runtime) runtime = common::rt::Runtime::create({.name = "classic-test", .worker_threads = 1, .blocking_threads = 2}).value();
    auto verifier = password_access::hash_access_password(text);
    ASSERT_TRUE(verifier);
    ASSERT_TRUE(password_access::install_verifier(*password, *verifier));
  }
  template <typename T>
  T finish(boost::asio::awaitable<T> task) {
    auto f = spawn(std::move(task));
    for (int i = 0; i < 20'000 && f.wait_for(0s) != std::future_status::ready; ++i) {
      poll();
      if (f.wait_for(0s) != std::future_status::ready) std::this_thread::sleep_for(1ms);
    }
    return *f.get();
  }
  // The IPv4 address text granted, or the error's text.
  std::string admit_as(const std::string& sender, std::vector<std::string> routes = {"0.0.0.0/0", "::/0"},
                       std::string password_text = "") {
    std::vector<common::ip_network::IpNetwork> parsed;
    for (auto& r : routes) parsed.push_back(net(r));
    ConnectionRequest request(std::move(parsed), std::move(password_text));
    auto out = finish(admit(*state, runtime.get(), sender, request, observer));
    if (!out) return out.error().text();
    return boost::asio::ip::address_v4(out->ipv4).to_string() + " " + boost::asio::ip::address_v6(out->ipv6).to_string();
  }
};

TEST_F(ClassicAdmit, TheTwoDefaultRoutesInEitherOrderAndNothingElse) {
  EXPECT_EQ(admit_as("a", {"::/0", "0.0.0.0/0"}), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(admit_as("b", {"0.0.0.0/0", "::/0"}), "10.77.0.3 fd77:a7c1:5e3b::3");
  const char* routes_refused = "security validation failed: client must request IPv4 and IPv6 default routes";
  EXPECT_EQ(admit_as("c", {"0.0.0.0/0"}), routes_refused);
  EXPECT_EQ(admit_as("c", {"0.0.0.0/0", "::/0", "192.168.1.0/24"}), routes_refused);
  EXPECT_EQ(admit_as("c", {"0.0.0.0/0", "0.0.0.0/0"}), routes_refused);
}

TEST_F(ClassicAdmit, ARenewalWithin30SecondsKeepsItsAddressesAndALaterOneGetsANewLease) {
  EXPECT_EQ(admit_as("a"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(admit_as("b"), "10.77.0.3 fd77:a7c1:5e3b::3");
  clock->advance(29s);
  EXPECT_EQ(admit_as("a"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(admit_as("a", {"::/0", "0.0.0.0/0"}), "security validation failed: identity already owns a different tunnel lease")
      << "the same routes in another order are other routes to the lease";
  clock->advance(31s);
  // Both leases went idle: a's address went back to the pool and is the lowest free one again.
  EXPECT_EQ(admit_as("b"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(admit_as("a"), "10.77.0.3 fd77:a7c1:5e3b::3");
  auto table = state->leases.try_read();
  EXPECT_EQ((*table)->by_identity.size(), 2u);
}

TEST_F(ClassicAdmit, TheAccessPolicyAndAnExhaustedPool) {
  config.whitelist_enabled = true;
  config.whitelist = {"friend"};
  make_state(true);
  EXPECT_EQ(admit_as("stranger"), "security validation failed: identity is not allowed");
  {
    auto table = state->leases.try_write();
    while (true) {
      auto taken = (*table)->pool->take();
      if (!*taken) break;
      (*taken)->consume();
    }
  }
  EXPECT_EQ(admit_as("friend"), "service state error: VPN host address pool is exhausted");
}

TEST_F(ClassicAdmit, PasswordsTheLimiterAndRenewalsByDigest) {
  with_password("correct horse");
  EXPECT_EQ(admit_as("a"), "security validation failed: authentication required; enter the VPN host password");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(admit_as("a", {"0.0.0.0/0", "::/0"}, "wrong"), "security validation failed: authentication failed; check the VPN host password");
  EXPECT_EQ(observer->runs, 5);
  EXPECT_EQ(admit_as("a", {"0.0.0.0/0", "::/0"}, "correct horse"),
            "security validation failed: too many failed password attempts; try again later");
  EXPECT_EQ(observer->runs, 5) << "a limited sender is refused before any verification";

  EXPECT_EQ(admit_as("b", {"0.0.0.0/0", "::/0"}, "correct horse"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(observer->runs, 6);
  clock->advance(10s);
  EXPECT_EQ(admit_as("b", {"0.0.0.0/0", "::/0"}, "correct horse"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(observer->runs, 6) << "a renewal with the same password runs no verification";

  // A new verifier (same password, new generation): the renewal verifies again, and the lease
  // granted under the old credential makes way for a new one.
  with_password("correct horse");
  EXPECT_EQ(admit_as("b", {"0.0.0.0/0", "::/0"}, "correct horse"), "10.77.0.2 fd77:a7c1:5e3b::2");
  EXPECT_EQ(observer->runs, 7);
  auto table = state->leases.try_read();
  ASSERT_EQ((*table)->by_identity.count("b"), 1u);
  EXPECT_EQ((*table)->by_identity.at("b")->credential->verifier_generation, 1u);
}

TEST_F(ClassicAdmit, AVerifierReplacedDuringTheVerificationIsUnavailable) {
  with_password("correct horse");
  observer->on_begin = [this] {
    auto replacement = password_access::hash_access_password("another");
    ASSERT_TRUE(replacement);
    ASSERT_TRUE(password_access::install_verifier(*password, *replacement));
  };
  EXPECT_EQ(admit_as("a", {"0.0.0.0/0", "::/0"}, "correct horse"), "service state error: VPN host password verifier is unavailable");
  auto table = state->leases.try_read();
  EXPECT_TRUE((*table)->by_identity.empty());
}

// The password's bytes read as zeros where they lay once the decision is done with them, on
// every road out of it (a long password lives outside the request, a short one inside it).
TEST_F(ClassicAdmit, ThePasswordIsWipedWhereItLay) {
  with_password("correct horse");
  for (std::string text : {std::string("correct horse"), std::string(300, 'p'), std::string("wrong")}) {
    for (bool allowed : {true, false}) {
      config.whitelist_enabled = !allowed;
      config.whitelist = {};
      make_state(true);
      ConnectionRequest request({net("0.0.0.0/0"), net("::/0")}, std::string(text));
      const char* where = request.password.data();
      const std::size_t size = request.password.size();
      (void)finish(admit(*state, runtime.get(), "a", request, observer));
      ASSERT_EQ(request.password.data(), where);
      EXPECT_EQ(std::string_view(where, size), std::string(size, '\0')) << text.size() << " bytes, allowed " << allowed;
    }
  }
  // A move leaves no copy behind in the source either.
  ConnectionRequest source({}, "hunter22");
  const char* where = source.password.data();
  ConnectionRequest moved(std::move(source));
  EXPECT_EQ(moved.password, "hunter22");
  EXPECT_EQ(std::string_view(where, 8), std::string(8, '\0'));
}

// Two connection requests of one new client at the same moment: they are decided one after the
// other, so the second finds the first's lease (one verification, one address), never two leases
// or a refusal.
TEST_F(ClassicAdmit, TwoRequestsOfOneClientAtOnceAreDecidedOneAfterTheOther) {
  struct Answers final : service::HostMesh {
    common::Result<home_authorization::AdmittedEndpoint, VpnError> home_sender_endpoint(
        std::string_view, const home_authorization::SessionKey&) const override {
      return std::unexpected(VpnError::security("none"));
    }
    common::Result<void, VpnError> check_home_endpoint(const home_authorization::AdmittedEndpoint&) const override {
      return {};
    }
    boost::asio::awaitable<common::Result<void, VpnError>> send_payload(std::string,
                                                                       std::vector<std::uint8_t> payload) override {
      sent.push_back(std::move(payload));
      co_return common::Result<void, VpnError>{};
    }
    std::vector<std::vector<std::uint8_t>> sent;
  };
  with_password("correct horse");
  auto mesh = std::make_shared<Answers>();
  const service::classic::Intake intake{.state = state, .mesh = mesh, .status = nullptr, .runtime = runtime.get(), .lanes = nullptr};
  auto request = [] { return ConnectionRequest({net("0.0.0.0/0"), net("::/0")}, "correct horse"); };
  auto first = spawn(service::classic::handle_request("a", request(), intake));
  auto second = spawn(service::classic::handle_request("a", request(), intake));
  for (int i = 0; i < 20'000 && mesh->sent.size() < 2; ++i) {
    poll();
    if (mesh->sent.size() < 2) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(mesh->sent.size(), 2u);
  for (const auto& frame : mesh->sent) {
    auto answer = wire::control::decode_classic_control(frame);
    ASSERT_TRUE(answer && *answer);
    ASSERT_TRUE(std::holds_alternative<ClassicAccepted>(**answer));
    EXPECT_EQ(std::get<ClassicAccepted>(**answer).tunnel_ipv4, (std::array<std::uint8_t, 4>{10, 77, 0, 2}));
  }
  EXPECT_EQ(state->leases.try_read().value()->by_identity.size(), 1u);
  EXPECT_EQ(state->gates->entries(), 0u) << "the gate's entry goes with its last user";
}

// Packets of a classic client: its own tunnel addresses only, destinations by their kind.
TEST_F(ClassicAdmit, TheRemoteTunnelPolicy) {
  EXPECT_EQ(admit_as("a"), "10.77.0.2 fd77:a7c1:5e3b::2");
  LeaseHandle lease = state->leases.try_read().value()->by_identity.at("a");
  auto policy = [&](const char* source, const char* destination, bool& mark) {
    auto out = finish(service::classic::remote_tunnel_policy(*state, lease, boost::asio::ip::make_address(source),
                                                            boost::asio::ip::make_address(destination), mark));
    return out ? std::string("ok") : out.error().text();
  };
  bool mark = false;
  EXPECT_EQ(policy("10.77.0.9", "192.168.1.10", mark), "security validation failed: source 10.77.0.9 is outside the client lease");
  EXPECT_FALSE(mark);
  EXPECT_EQ(policy("fd77:a7c1:5e3b::3", "fd00::1", mark), "security validation failed: source fd77:a7c1:5e3b::3 is outside the client lease");
  EXPECT_EQ(policy("10.77.0.2", "8.8.8.8", mark), "ok");
  EXPECT_TRUE(mark) << "the lease is checked once per batch";
  EXPECT_EQ(policy("fd77:a7c1:5e3b::2", "fe80::1", mark), "ok");

  clock->advance(31s);
  mark = false;
  EXPECT_EQ(policy("10.77.0.2", "192.168.1.10", mark), "security validation failed: client lease has expired");

  struct Case {
    const char* address;
    bool is_public;
  };
  for (const Case& c : {Case{"8.8.8.8", true}, Case{"192.168.1.10", false}, Case{"10.1.2.3", false},
                        Case{"172.16.0.1", false}, Case{"172.32.0.1", true}, Case{"169.254.1.1", false},
                        Case{"127.0.0.1", false}, Case{"224.0.0.251", false}, Case{"255.255.255.255", false},
                        Case{"2001:db8::1", true}, Case{"::1", false}, Case{"fd77::1", false}, Case{"fe80::1", false},
                        Case{"ff02::fb", false}}) {
    EXPECT_EQ(service::classic::is_public_destination(boost::asio::ip::make_address(c.address)), c.is_public) << c.address;
  }
}

}  // namespace classic_admit_test
}  // namespace mesh_vpn::admission::classic
