// The delivery of one validated Home packet by the device's Home tunnel binding: a Home client's
// own tunnel device writes under the authorization guard (on the admission clock, moved by
// hand), a Home host's device forwards; every mismatch of authorization, direction or binding
// is refused before the device sees the packet.
#include "mesh_vpn/service/packet_path.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/log.h"
#include "common/log_limit.h"
#include "common/rt/notify.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "support/log_clock.h"

namespace mesh_vpn::service {
namespace packet_path_test {

using namespace std::chrono_literals;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;
using Bytes = std::vector<std::uint8_t>;

// A device whose writes wait until the test releases them, counting writes begun and finished.
struct HeldDevice {
  std::optional<HomeAuthorization> binding;
  common::rt::Notify release;
  int begun = 0, written = 0, forwarded = 0;

  std::optional<HomeAuthorization> home_binding() const { return binding; }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(const ValidatedHomePacket&,
                                                                            const HomeAuthorization&) {
    ++forwarded;
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) {
    ++begun;
    auto waiter = release.waiter();
    co_await waiter.wait();
    ++written;
    co_return true;
  }
};

// UDP from the Home network (192.168.1.10) to the client's tunnel address 10.77.0.2.
Bytes to_client() {
  Bytes p(48, 0);
  p[0] = 0x45, p[3] = 48, p[8] = 64, p[9] = 17;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 10;
  p[16] = 10, p[17] = 77, p[19] = 2;
  p[21] = 53, p[22] = 0x9c, p[23] = 0x40, p[25] = 28;
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

struct Delivery : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<HomeAuthorizationInner> inner = HomeAuthorizationInner::create(
      grant(1, 2), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
  HomeAuthorization handle{inner};
  HeldDevice device;
  Bytes bytes = to_client();
  ServiceContext context{.gateway_identity = "the-host", .gateway_admission = nullptr, .home_host = false,
                         .home_client_authorization = inner};

  Delivery() { make_state(); }

  // The packet as the Home packet gate lets it through on a Home client.
  ValidatedHomePacket validated() {
    auto inspected = admission::inspection::inspect_tunnel_packet(bytes, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    BatchSender sender;
    auto packet = run(home_packet_gate(*inspected, context, sender, handle));
    EXPECT_TRUE(packet) << packet.error().text();
    return *packet;
  }
  void poll_a_while() {
    for (int i = 0; i < 50; ++i) poll();
  }
};

// UDP from the device at 10.77.0.`octet` into the Home network (192.168.1.10).
Bytes from_device(std::uint8_t octet) {
  Bytes p(48, 0);
  p[0] = 0x45, p[3] = 48, p[8] = 64, p[9] = 17;
  p[12] = 10, p[13] = 77, p[15] = octet;
  p[16] = 192, p[17] = 168, p[18] = 1, p[19] = 10;
  p[20] = 0x9c, p[21] = 0x40, p[23] = 9, p[25] = 28;
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

// The Home packet gate without a wait gives the waiting gate's answer for every case, and the
// lease is confirmed by whichever of them passed the packet; only a lease refresh that would wait
// (a writer holds the lease table) is left to the waiting gate, with nothing changed.
TEST_F(Delivery, TheGateWithoutAWaitAnswersAsTheWaitingGateOrLeavesTheRefreshToIt) {
  auto a = lease("device-a", 2);
  index(a);
  auto classic_lease = lease("classic", 4, false);
  index(classic_lease);
  const HomeAuthorization held_a{a->home->authorization()};
  const ServiceContext on_host{.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = true};
  const ServiceContext no_state{.gateway_identity = std::nullopt, .gateway_admission = nullptr, .home_host = true};
  const ServiceContext client_without{.gateway_identity = "the-host", .gateway_admission = nullptr, .home_host = false};
  struct Case {
    std::string name;
    const ServiceContext* context;
    admission::LeaseHandle sender;  // none: the gateway
    const HomeAuthorization* held;
    Bytes packet;
    std::string expected;  // "passed" or the error's text
  };
  const std::vector<Case> cases{
      {"a device's packet", &on_host, a, &held_a, from_device(2), "passed"},
      {"from another address", &on_host, a, &held_a, from_device(3),
       "IP packet rejected: Home packet has an incorrect tunnel address"},
      {"under another authorization", &on_host, a, &handle, from_device(2),
       "security validation failed: Home packet authorization changed"},
      {"a classic lease", &on_host, classic_lease, &held_a, from_device(4),
       "security validation failed: client lease is not a Home admission"},
      {"no admission state to refresh in", &no_state, a, &held_a, from_device(2),
       "service state error: gateway admission is unavailable"},
      {"the gateway's packet to this client", &context, nullptr, &handle, to_client(), "passed"},
      {"the gateway's packet to another session", &context, nullptr, &held_a, to_client(),
       "security validation failed: Home packet authorization changed"},
      {"the gateway's packet without a session", &client_without, nullptr, &handle, to_client(),
       "security validation failed: Home packet is missing authorization"},
  };
  auto text = [](const common::Result<ValidatedHomePacket, VpnError>& r) {
    return r ? std::string("passed") : r.error().text();
  };
  for (const auto& c : cases) {
    auto inspected = admission::inspection::inspect_tunnel_packet(c.packet, 1500);
    ASSERT_TRUE(inspected) << c.name;
    BatchSender now_sender{.sender = {.lease = c.sender}};
    BatchSender waiting_sender{.sender = {.lease = c.sender}};
    auto now = home_packet_gate_now(*inspected, *c.context, now_sender, *c.held);
    auto waited = run(home_packet_gate(*inspected, *c.context, waiting_sender, *c.held));
    ASSERT_TRUE(now) << c.name;
    EXPECT_EQ(text(*now), c.expected) << c.name;
    EXPECT_EQ(text(waited), c.expected) << c.name;
    EXPECT_EQ(now_sender.lease_confirmed, waiting_sender.lease_confirmed) << c.name;
    EXPECT_EQ(now_sender.lease_confirmed, c.sender && c.expected == "passed") << c.name;
  }

  const Bytes own_packet = from_device(2), other_packet = from_device(3);
  auto inspected = admission::inspection::inspect_tunnel_packet(own_packet, 1500);
  ASSERT_TRUE(inspected);
  BatchSender sender{.sender = {.lease = a}};
  std::future<std::optional<common::Result<ValidatedHomePacket, VpnError>>> waiting;
  {
    auto writer = state->leases.try_write();
    ASSERT_TRUE(writer);
    EXPECT_FALSE(home_packet_gate_now(*inspected, on_host, sender, held_a));
    EXPECT_FALSE(sender.lease_confirmed);
    // A refusal needs no lease and is answered at once, the lock held or not.
    auto other = admission::inspection::inspect_tunnel_packet(other_packet, 1500);
    auto refused = home_packet_gate_now(*other, on_host, sender, held_a);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(*refused);
    waiting = spawn(home_packet_gate(*inspected, on_host, sender, held_a));
    poll();
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  }
  for (int i = 0; i < 100 && waiting.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  auto passed = *waiting.get();
  EXPECT_TRUE(passed) << passed.error().text();
  EXPECT_TRUE(sender.lease_confirmed);
  // Once confirmed, the batch's next packet passes without the lock.
  auto writer = state->leases.try_write();
  auto next = home_packet_gate_now(*inspected, on_host, sender, held_a);
  ASSERT_TRUE(next);
  EXPECT_TRUE(*next);
}

TEST_F(Delivery, ARenewalDuringAPendingWriteKeepsItAndItIsWrittenOnce) {
  device.binding = handle;
  const auto packet = validated();
  auto delivering = spawn(deliver_home_packet(device, packet, handle));
  poll_a_while();
  ASSERT_EQ(device.begun, 1);
  const auto first_expiry = clock->now() + 60s;
  ASSERT_TRUE(clock->wait_for_sleeper(first_expiry)) << "the guard waits for the expiry";

  // Renewed 30 s in: the guard evaluates again and keeps the write under way.
  clock->advance(30s);
  ASSERT_TRUE(handle.renew({.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}));
  poll_a_while();
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + 60s)) << "the new expiry";
  // Past the first expiry, within the renewed one: still pending, never begun again.
  clock->advance(40s);
  poll_a_while();
  EXPECT_EQ(delivering.wait_for(0s), std::future_status::timeout);
  device.release.notify_waiters();
  poll_a_while();
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  auto delivered = *delivering.get();
  ASSERT_TRUE(delivered) << delivered.error().text();
  EXPECT_TRUE(*delivered);
  EXPECT_EQ(device.begun, 1);
  EXPECT_EQ(device.written, 1);
}

TEST_F(Delivery, ARevocationDuringAPendingWriteDropsItWithReadmissionRequired) {
  device.binding = handle;
  const auto packet = validated();
  auto delivering = spawn(deliver_home_packet(device, packet, handle));
  poll_a_while();
  ASSERT_EQ(device.begun, 1);
  auto revoking = spawn(inner->revoke());
  poll_a_while();
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  auto delivered = *delivering.get();
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  device.release.notify_waiters();
  poll_a_while();
  EXPECT_EQ(device.written, 0) << "the write was dropped unfinished";
  EXPECT_EQ(revoking.wait_for(0s), std::future_status::ready);
}

// Each mismatch, refused before the device is asked.
TEST_F(Delivery, AnotherAuthorizationDirectionOrBindingIsRefusedBeforeTheDevice) {
  auto other = HomeAuthorizationInner::create(
      grant(3, 2), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
  const auto packet = validated();
  struct Case {
    const char* name;
    std::optional<HomeAuthorization> binding;
    HomeAuthorization validated;
    std::string text;
  };
  const std::vector<Case> cases{
      {"the batch holds another authorization", handle, HomeAuthorization(other),
       "security validation failed: Validated Home packet authorization differs"},
      {"a host's device for a packet towards the client", std::nullopt, handle,
       "security validation failed: Validated Home packet authorization or direction differs"},
      {"the device is bound to an older authorization", HomeAuthorization(other), handle,
       "security validation failed: Home TUN authorization changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device.binding = c.binding;
    auto delivered = run(deliver_home_packet(device, packet, c.validated));
    ASSERT_FALSE(delivered);
    EXPECT_EQ(delivered.error().text(), c.text);
  }
  EXPECT_EQ(device.begun + device.forwarded, 0);
}

// Each authorization's route test runs on its own one shared list: the same object for every
// packet, never another authorization's table (a check of A first must not decide B's packets).
TEST_F(Delivery, EachAuthorizationsPacketsAreCheckedAgainstItsOwnSharedRouteList) {
  auto grant_b = grant(3, 2);
  grant_b.route_set.routes = {admission::testing::net("192.168.2.0/24")};
  auto b = HomeAuthorizationInner::create(
      grant_b, AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
  const auto first = packet_rules(*inner);
  const auto again = packet_rules(*inner);
  EXPECT_EQ(first.admitted_routes.get(), inner->admitted_routes().get());
  EXPECT_EQ(again.admitted_routes.get(), first.admitted_routes.get());
  EXPECT_EQ(again.route_set, &inner->route_set());

  struct Case {
    const char* name;
    std::shared_ptr<HomeAuthorizationInner> authorization;
    std::uint8_t third_octet;
    bool passes;
  };
  const std::vector<Case> cases{
      {"A: inside its route", inner, 1, true}, {"A: outside it", inner, 2, false},
      {"B: inside its route", b, 2, true},     {"B: A's route", b, 1, false},
      {"A again after B", inner, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes packet = to_client();
    packet[14] = c.third_octet;
    common::write_ipv4_header_checksum(std::span(packet).first(20));
    auto inspected = admission::inspection::inspect_tunnel_packet(packet, 1500);
    ASSERT_TRUE(inspected) << inspected.error().text();
    ServiceContext own{.gateway_identity = "the-host", .gateway_admission = nullptr, .home_host = false,
                       .home_client_authorization = c.authorization};
    BatchSender sender;
    auto checked = run(home_packet_gate(*inspected, own, sender, HomeAuthorization(c.authorization)));
    if (c.passes) {
      EXPECT_TRUE(checked) << checked.error().text();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), "IP packet rejected: Home packet is outside its admitted routes");
    }
  }
}

// A device that forwards in place and, as the Home forwarder does, checks the batch's
// authorization before and after its step; an event may be made to come during a packet's step.
struct CheckingDevice {
  struct ForwardWait {};
  std::vector<std::pair<bool, bool>> checks;  // before, after: passed
  std::function<void()> during_first;

  std::optional<HomeAuthorization> home_binding() const { return std::nullopt; }
  std::variant<common::Result<bool, VpnError>, ForwardWait> forward_home_packet_now(const ValidatedHomePacket&,
                                                                                    const HomeAuthorization& validated) {
    const bool before = admission::home_authorization::check_while_valid(validated).has_value();
    if (checks.empty() && during_first) during_first();
    const bool after = admission::home_authorization::check_while_valid(validated).has_value();
    checks.emplace_back(before, after);
    return common::Result<bool, VpnError>(before && after);
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> finish_home_packet(const ValidatedHomePacket&,
                                                                           const HomeAuthorization&, ForwardWait) {
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> forward_home_packet(const ValidatedHomePacket&,
                                                                            const HomeAuthorization&) {
    co_return true;
  }
  boost::asio::awaitable<common::Result<bool, VpnError>> write_packet(std::span<const std::uint8_t>) { co_return true; }
};

// The engine's answer for every sender: the endpoint a test lease was admitted through.
struct AdmittedThrough final : admission::home_authorization::EndpointAuthority {
  AdmittedEndpoint endpoint;
  common::Result<AdmittedEndpoint, VpnError> home_sender_endpoint(std::string_view,
                                                                 const admission::home_authorization::SessionKey&) const override {
    return endpoint;
  }
  common::Result<void, VpnError> check_home_endpoint(const AdmittedEndpoint&) const override { return {}; }
};

// A batch of three handed on in place under the moment the host loop opens for it (its
// authorization, the lease's touch, the device's checks): an event during the first packet's step
// is caught by that step's own next check (a revocation) or by the next packet's (a lapse at the
// exact expiry, the device's endpoint replaced by a renewal), never later; with no moment each is
// caught at the next check.
TEST_F(Delivery, AnEventDuringABatchsHandOnIsCaughtByTheNextPacketAtTheLatest) {
  const ServiceContext on_host{.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = true};
  struct Case {
    const char* name;
    std::function<void(HomeAuthorizationInner&)> event;
    bool caught_by_its_own_check;
  };
  const std::vector<Case> cases{
      {"revoked", [](HomeAuthorizationInner& inner) { inner.revocation().cancel(); }, true},
      // The lease's touch at the first packet made it valid for 60 s from the batch's moment.
      {"lapsed at the exact expiry", [this](HomeAuthorizationInner&) { clock->advance(60s); }, false},
      {"its endpoint renewed",
       [this](HomeAuthorizationInner& inner) {
         ASSERT_TRUE(HomeAuthorization(inner.shared_from_this())
                         .renew({.deadline = clock->now() + 2h, .session_key = {}, .link = nullptr}));
       },
       false},
  };
  std::uint8_t octet = 2;
  for (const bool in_moment : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (in_moment ? " in a moment" : " without one"));
      auto device_lease = lease("device-" + std::to_string(octet), octet);
      index(device_lease);
      const auto& inner = device_lease->home->authorization();
      auto mesh = std::make_shared<AdmittedThrough>();
      mesh->endpoint = {.deadline = *HomeAuthorization(inner).endpoint_deadline(), .session_key = {}, .link = nullptr};
      const std::vector<Bytes> packets(3, from_device(octet));
      const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
      BatchSender sender{.sender = {.lease = device_lease}};
      CheckingDevice device;
      device.during_first = [&] { c.event(*inner); };
      {
        std::optional<admission::home_authorization::CheckMoment> moment;
        if (in_moment) moment.emplace(*inner);
        auto validated = HomeAuthorization::authorize_sender(inner, mesh, "device", {});
        ASSERT_TRUE(validated) << validated.error().text();
        auto status = status::VpnRuntimeState::create();
        auto delivered = deliver_home_batch_now(device, HomeBatch{.packets = views,
                                                                  .frame = packets[0],
                                                                  .sender = sender,
                                                                  .validated = *validated,
                                                                  .context = on_host,
                                                                  .mtu = 1500,
                                                                  .runtime = *status});
        EXPECT_TRUE(std::holds_alternative<BatchDelivered>(delivered));
      }
      ASSERT_EQ(device.checks.size(), 3u);
      EXPECT_TRUE(device.checks[0].first);
      EXPECT_EQ(device.checks[0].second, in_moment && !c.caught_by_its_own_check);
      for (std::size_t i = 1; i < device.checks.size(); ++i) {
        EXPECT_FALSE(device.checks[i].first) << "packet " << i;
        EXPECT_FALSE(device.checks[i].second) << "packet " << i;
      }
      ++octet;
    }
  }
}

// A batch of packets that all fail inspection: at most 10 WARN lines in the second of the batch,
// then, when that second ends and no further packet comes, one line with how many were left out.
TEST_F(Delivery, AFloodOfRefusedPacketsLogsTenLinesThenTheirCountWhenTheSecondEnds) {
  support::LogClock log_clock;
  auto sink = std::make_shared<common::log::CaptureSink>();
  common::log::install(*common::log::Filter::parse("warn"), {sink});
  const Bytes truncated(4, 0x45);
  std::vector<std::span<const std::uint8_t>> packets(3'000, std::span<const std::uint8_t>(truncated));
  auto runtime = status::VpnRuntimeState::create();
  BatchSender sender;
  run(deliver_home_batch(device, HomeBatch{.packets = packets, .frame = truncated, .sender = sender, .validated = handle,
                                           .context = context, .mtu = 1500, .runtime = *runtime}));
  auto dropped = [&] {
    std::vector<common::log::CaptureSink::Record> lines;
    for (auto& r : sink->records())
      if (r.message == "remote tunnel packet dropped") lines.push_back(r);
    return lines;
  };
  EXPECT_EQ(dropped().size(), 10u);
  log_clock.advance(1s);
  common::log_limit::LogLimit::flush_all();
  const auto lines = dropped();
  common::log::install(*common::log::Filter::parse("off"), {});
  ASSERT_EQ(lines.size(), 11u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(lines[i].field("suppressed"), nullptr) << i;
    EXPECT_NE(lines[i].field("error"), nullptr) << i;
  }
  ASSERT_NE(lines[10].field("suppressed"), nullptr);
  EXPECT_EQ(*lines[10].field("suppressed"), "2990");
  EXPECT_EQ(lines[10].target, "mesh_vpn::service");
  EXPECT_EQ(device.begun + device.forwarded, 0);
}

}  // namespace packet_path_test
}  // namespace mesh_vpn::service
