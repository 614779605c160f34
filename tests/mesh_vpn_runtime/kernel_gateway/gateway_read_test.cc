// The kernel gateway's read: which TUN packets go on to a device and under which authorization,
// the stale leases retired on the way, the order of its waits, and a real TUN in a namespace
// with scapy sending from the host's tunnel address.
#include <deque>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/rt/notify.h"
#include "mesh_vpn/kernel_gateway/gateway.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "mesh_vpn_runtime/kernel_gateway/host_packets.h"
#include "support/child_process.h"
#include "support/tun_rig.h"

namespace mesh_vpn::kernel_gateway {
namespace gateway_read_test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using admission::home_authorization::HomeAuthorization;
using service::sender::DevicePacket;
using service::sender::NoPacket;
using service::sender::ReadCancelled;
using service::sender::ReadOutcome;

using testing::echo;
using testing::ipv6_to_device;

// A TUN device that hands out the packets pushed into it, one a read.
struct QueuedTun final : platform::tun::TunDevice {
  std::deque<Bytes> packets;
  common::rt::Notify readable;
  std::string name_ = "tun-read";
  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return 7; }
  boost::asio::awaitable<common::Result<std::size_t, platform::tun::TunError>> read_packet(std::span<std::uint8_t>) override {
    co_return std::unexpected(platform::tun::TunError{});
  }
  common::Result<std::optional<std::size_t>, platform::tun::TunError> try_read_packet(std::span<std::uint8_t> b) override {
    if (packets.empty()) return std::nullopt;
    Bytes p = std::move(packets.front());
    packets.pop_front();
    if (p.size() > b.size()) {
      platform::tun::TunError too_small;
      too_small.kind = platform::tun::TunError::Kind::BufferTooSmall;
      return std::unexpected(too_small);
    }
    std::copy(p.begin(), p.end(), b.begin());
    return p.size();
  }
  boost::asio::awaitable<void> wait_readable() override {
    auto waiter = readable.waiter();
    if (!packets.empty()) co_return;
    co_await waiter.wait();
  }
  boost::asio::awaitable<common::Result<void, platform::tun::TunError>> write_packet(std::span<const std::uint8_t>) override {
    co_return common::Result<void, platform::tun::TunError>{};
  }
  void push(Bytes p) {
    packets.push_back(std::move(p));
    readable.notify_waiters();
  }
};

// Home forwarders whose stacks' egress is a queue the test fills.
struct QueuedForwarders final : HomeForwarders {
  std::deque<common::Result<Egress, VpnError>> queue;
  common::rt::Notify queued;
  boost::asio::awaitable<common::Result<bool, VpnError>> check_packet_source(const service::ValidatedHomePacket&,
                                                                            const HomeAuthorization&) override {
    co_return true;
  }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle&) override {
    co_return common::Result<void, VpnError>{};
  }
  std::optional<common::Result<Egress, VpnError>> try_next_egress() override {
    if (queue.empty()) return std::nullopt;
    auto next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  std::optional<common::rt::Notify::Waiter> egress_waiter() override { return queued.waiter(); }
  void push(common::Result<Egress, VpnError> e) {
    queue.push_back(std::move(e));
    queued.notify_waiters();
  }
};

struct GatewayRead : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<QueuedTun> tun = std::make_shared<QueuedTun>();
  std::shared_ptr<QueuedForwarders> forwarders = std::make_shared<QueuedForwarders>();
  common::rt::CancellationToken gateway_token;
  common::rt::CancellationToken caller;
  Bytes buffer = Bytes(65'535);
  std::shared_ptr<KernelGateway> gateway;

  void SetUp() override {
    make_state();
    gateway = std::make_shared<KernelGateway>(tun, forwarders,
                                              ReadSide{.admission = state, .cancel = gateway_token, .mtu = 1400});
  }
  ReadOutcome read() { return run(gateway->read_device(caller, buffer)); }
  // A lease of 10.77.0.`octet` whose last refresh was `ago` ms before now (negative: after it).
  admission::LeaseHandle leased(std::uint8_t octet, bool home, std::int64_t ago) {
    clock->advance(100s);
    auto l = lease("device-" + std::to_string(octet), octet, home, octet);
    l->last_activity.store(static_cast<std::uint64_t>(static_cast<std::int64_t>(state->clock_millis()) - ago));
    index(l);
    return l;
  }
  bool indexed(const admission::LeaseHandle& l) {
    auto table = state->leases.try_read();
    return (*table)->by_identity.contains(l->identity);
  }
  std::uint64_t changes() const { return state->first_watch.snapshot().first; }
};

enum class Expect { Routed, Dropped, Retired };
struct ReadCase {
  const char* name;
  std::optional<bool> home;  // the lease of 10.77.0.2: none, classic (false) or Home (true)
  std::int64_t refreshed_ago_ms;
  Bytes packet;
  Expect expect;
};

// One table for the host read of a TUN packet: what is passed on, what is dropped, and the stale
// leases retired on the way (removed, watchers signalled, the next packet finding no lease).
TEST_F(GatewayRead, HostPacketsArePassedOnOnlyFromTheGatewayAddressToAFreshHomeLease) {
  const std::vector<ReadCase> cases{
      {"Home lease refreshed 59 s ago", true, 59'000, echo(1, 2), Expect::Routed},
      {"classic lease refreshed 29 s ago", false, 29'000, echo(1, 2), Expect::Dropped},
      {"Home lease refreshed 60,000 ms ago", true, 60'000, echo(1, 2), Expect::Retired},
      {"classic lease refreshed 30,000 ms ago", false, 30'000, echo(1, 2), Expect::Retired},
      {"Home lease refreshed in the future", true, -5'000, echo(1, 2), Expect::Routed},
      {"no lease for the address", std::nullopt, 0, echo(1, 2), Expect::Dropped},
      {"IPv6 to the device's twin", true, 0, ipv6_to_device(), Expect::Dropped},
      {"IPv4 from the device address 10.77.0.2", true, 0, echo(2, 2), Expect::Dropped},
      {"IPv4 from another host address 10.77.0.3", true, 0, echo(3, 2), Expect::Dropped},
      {"one byte above the MTU", true, 0, echo(1, 2, 1401), Expect::Dropped},
      {"exactly the MTU", true, 0, echo(1, 2, 1400), Expect::Routed},
      {"bad header checksum", true, 0, [] { auto p = echo(1, 2); p[10] ^= 1; return p; }(), Expect::Dropped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    admission::LeaseHandle l = c.home ? leased(2, *c.home, c.refreshed_ago_ms) : nullptr;
    const auto before = changes();
    tun->push(c.packet);
    auto outcome = read();
    if (c.expect == Expect::Routed) {
      auto* p = std::get_if<DevicePacket>(&outcome);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->form, DevicePacket::Form::Parsed);
      EXPECT_EQ(p->summary.length, c.packet.size());
      EXPECT_EQ(p->summary.source.to_string(), "10.77.0.1");
      EXPECT_EQ(p->summary.destination.to_string(), "10.77.0.2");
      EXPECT_EQ(p->summary.bytes.data(), buffer.data()) << "read in place, never copied";
      EXPECT_EQ(p->context, l->home->authorization());
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<NoPacket>(outcome));
    if (!l) continue;
    if (c.expect == Expect::Dropped) {
      EXPECT_TRUE(indexed(l));
      EXPECT_EQ(changes(), before);
      continue;
    }
    EXPECT_FALSE(indexed(l));
    EXPECT_EQ(l->last_activity.load(), admission::kNoActivity);
    EXPECT_EQ(changes(), before + 1) << "watchers are signalled once";
    if (l->home) {
      EXPECT_TRUE(l->home->authorization()->revocation().is_cancelled());
    }
    tun->push(c.packet);
    EXPECT_TRUE(std::holds_alternative<NoPacket>(read()));
    EXPECT_EQ(changes(), before + 1) << "the next packet finds no lease";
  }
}

// Cancelled with a packet ready in the TUN and in the forwarders: the gateway's text, not a
// packet; the caller's own cancellation ends the read quietly and comes first.
TEST_F(GatewayRead, ACancelledGatewayReturnsItsErrorEvenWithPacketsReady) {
  auto l = leased(2, true, 0);
  tun->push(echo(1, 2));
  forwarders->push(HomeForwarders::Egress{.packet = echo(1, 2), .authorization = HomeAuthorization(l->home->authorization())});
  gateway_token.cancel();
  auto outcome = read();
  auto* error = std::get_if<VpnError>(&outcome);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind(), VpnError::Kind::State);
  EXPECT_EQ(error->detail(), "kernel gateway cancelled");
  caller.cancel();
  EXPECT_TRUE(std::holds_alternative<ReadCancelled>(read()));

  // A read that waits ends when the gateway is cancelled.
  gateway_token = common::rt::CancellationToken();
  caller = common::rt::CancellationToken();
  tun = std::make_shared<QueuedTun>();
  forwarders = std::make_shared<QueuedForwarders>();
  SetUp();
  auto waiting = spawn(gateway->read_device(caller, buffer));
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  gateway_token.cancel();
  for (int i = 0; i < 100 && waiting.wait_for(0s) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
  auto ended = waiting.get();
  ASSERT_TRUE(ended && std::holds_alternative<VpnError>(*ended));
  EXPECT_EQ(std::get<VpnError>(*ended).detail(), "kernel gateway cancelled");
}

// Both ready: the forwarder's packet first (owned, under its device's authorization), then the
// TUN's; a read that waits is woken by either; the forwarders' failure ends a read as it is.
TEST_F(GatewayRead, ForwarderPacketsComeBeforeTunPacketsAndEitherWakesAWaitingRead) {
  auto l = leased(2, true, 0);
  const HomeAuthorization authorization(l->home->authorization());
  const Bytes from_stack = echo(9, 2, 60);
  tun->push(echo(1, 2));
  forwarders->push(HomeForwarders::Egress{.packet = from_stack, .authorization = authorization});
  auto first = read();
  auto* p = std::get_if<DevicePacket>(&first);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->form, DevicePacket::Form::Owned);
  EXPECT_EQ(p->owned, from_stack);
  EXPECT_EQ(p->context, l->home->authorization());
  auto second = read();
  ASSERT_TRUE(std::holds_alternative<DevicePacket>(second));
  EXPECT_EQ(std::get<DevicePacket>(second).form, DevicePacket::Form::Parsed);

  for (bool from_tun : {true, false}) {
    SCOPED_TRACE(from_tun ? "woken by the TUN" : "woken by the forwarders");
    auto waiting = spawn(gateway->read_device(caller, buffer));
    EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
    if (from_tun) {
      tun->push(echo(1, 2));
    } else {
      forwarders->push(HomeForwarders::Egress{.packet = from_stack, .authorization = authorization});
    }
    for (int i = 0; i < 100 && waiting.wait_for(0s) != std::future_status::ready; ++i) poll();
    ASSERT_EQ(waiting.wait_for(0s), std::future_status::ready);
    auto woke = waiting.get();
    ASSERT_TRUE(woke && std::holds_alternative<DevicePacket>(*woke));
    EXPECT_EQ(std::get<DevicePacket>(*woke).form, from_tun ? DevicePacket::Form::Parsed : DevicePacket::Form::Owned);
  }

  forwarders->push(std::unexpected(VpnError::state("Home egress queue closed")));
  auto failed = read();
  ASSERT_TRUE(std::holds_alternative<VpnError>(failed));
  EXPECT_EQ(std::get<VpnError>(failed).detail(), "Home egress queue closed");
}

// Bound to one peer: every TUN packet, whatever it is, is that peer's, in the read buffer and
// uninspected; the forwarders are not read.
TEST_F(GatewayRead, ABoundReadReturnsEveryTunPacketWithTheBoundPeersHandles) {
  auto l = leased(2, true, 0);
  const HomeAuthorization peer(l->home->authorization());
  gateway = std::make_shared<KernelGateway>(
      tun, forwarders, ReadSide{.admission = state, .cancel = gateway_token, .mtu = 1400, .bound_peer = peer});
  forwarders->push(HomeForwarders::Egress{.packet = echo(9, 2), .authorization = peer});
  const std::vector<Bytes> packets{ipv6_to_device(), echo(2, 5), Bytes{0xde, 0xad}, echo(1, 2, 1401)};
  for (const auto& packet : packets) tun->push(packet);
  for (const auto& packet : packets) {
    auto outcome = read();
    auto* p = std::get_if<DevicePacket>(&outcome);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->form, DevicePacket::Form::InReadBuffer);
    ASSERT_EQ(p->length, packet.size());
    EXPECT_TRUE(std::equal(packet.begin(), packet.end(), buffer.begin()));
    EXPECT_EQ(p->context, l->home->authorization());
    ASSERT_NE(p->context_extra, nullptr);
    EXPECT_EQ(static_cast<const HomeAuthorization*>(p->context_extra.get())->inner(), l->home->authorization());
  }
  EXPECT_EQ(forwarders->queue.size(), 1u);
}

// The real TUN in a namespace whose kernel routes everything into it from 10.77.0.1, scapy
// sending: an echo to a leased 10.77.0.2 is routed under the lease's authorization; a 1,028-byte
// packet into a 100-byte buffer fails with the device's text and the next packet comes whole.
TEST_F(GatewayRead, ScapyEchoesFromTheHostAddressThroughARealTun) {
  auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1500, .ipv4 = "10.77.0.1", .ipv6 = "fd77:a7c1:5e3b::1"});
  if (!rig) GTEST_SKIP() << rig.error();
  auto l = leased(2, true, 0);
  gateway = std::make_shared<KernelGateway>(rig->tun, forwarders,
                                            ReadSide{.admission = state, .cancel = gateway_token, .mtu = 1500});
  support::ChildProcess scapy(
      "/usr/sbin/ip",
      {"netns", "exec", rig->ns_name(), "/usr/bin/python3", "-c",
       "import sys, logging\n"
       "logging.getLogger('scapy.runtime').setLevel(logging.ERROR)\n"
       "from scapy.all import IP, ICMP, Raw, send\n"
       "for size in (56, 1000, 24):\n"
       "    send(IP(src='10.77.0.1', dst='10.77.0.2')/ICMP(id=7, seq=size)/Raw(b'x' * size), verbose=0)\n"
       "print('sent', flush=True)\n"},
      support::child_environment({}));
  ASSERT_TRUE(scapy.wait_for_line("sent", std::chrono::seconds(30))) << scapy.errors();

  // The kernel may send packets of its own on the link (solicitations): read past them.
  auto next_echo = [&](std::span<std::uint8_t> into) -> std::optional<ReadOutcome> {
    for (int i = 0; i < 20; ++i) {
      auto f = spawn(gateway->read_device(caller, into));
      for (int j = 0; j < 2000 && f.wait_for(0s) != std::future_status::ready; ++j) {
        poll();
        std::this_thread::sleep_for(1ms);
      }
      if (f.wait_for(0s) != std::future_status::ready) return std::nullopt;
      auto outcome = *f.get();
      if (!std::holds_alternative<NoPacket>(outcome)) return outcome;
    }
    return std::nullopt;
  };
  auto first = next_echo(buffer);
  ASSERT_TRUE(first && std::holds_alternative<DevicePacket>(*first));
  const auto& routed = std::get<DevicePacket>(*first);
  EXPECT_EQ(routed.form, DevicePacket::Form::Parsed);
  EXPECT_EQ(routed.summary.length, 84u);
  EXPECT_EQ(buffer[20], 8) << "an echo request";
  EXPECT_EQ(routed.context, l->home->authorization());

  Bytes small(100);
  auto too_big = next_echo(small);
  ASSERT_TRUE(too_big && std::holds_alternative<VpnError>(*too_big));
  EXPECT_EQ(std::get<VpnError>(*too_big).kind(), VpnError::Kind::Tun);
  EXPECT_EQ(std::get<VpnError>(*too_big).detail(), "packet read failed: destination buffer too small");
  auto whole = next_echo(buffer);
  ASSERT_TRUE(whole && std::holds_alternative<DevicePacket>(*whole));
  EXPECT_EQ(std::get<DevicePacket>(*whole).summary.length, 52u);
}

}  // namespace gateway_read_test
}  // namespace mesh_vpn::kernel_gateway
