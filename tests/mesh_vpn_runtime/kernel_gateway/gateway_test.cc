// The kernel gateway's road for a paired device's packets: the host's own stack through the TUN
// device, or the device's Home forwarder, by destination and the granted Home DNS addresses.
#include "mesh_vpn/kernel_gateway/gateway.h"

#include <gtest/gtest.h>

#include "common/hex.h"
#include "common/internet_checksum.h"
#include "common/log.h"
#include "common/rt/notify.h"
#include "mesh_vpn/admission/inspection.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn/status.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "support/child_process.h"
#include "support/log_clock.h"
#include "support/tun_rig.h"

namespace mesh_vpn::kernel_gateway {
namespace gateway_test {

using Bytes = std::vector<std::uint8_t>;
using admission::home_authorization::HomeAuthorization;

// Takes every packet, or only the first `takes` bytes of each; a call of write_packets is kept
// whole in `calls`, and waits for `release` while `hold` is set.
struct RecordingTun final : platform::tun::TunDevice {
  std::vector<Bytes> written;
  std::vector<std::vector<Bytes>> calls;
  std::optional<std::size_t> takes;
  bool hold = false;
  common::rt::Notify release;
  std::string name_ = "tun-test";
  const std::string& name() const override { return name_; }
  std::uint32_t interface_index() const override { return 1; }
  boost::asio::awaitable<common::Result<std::size_t, platform::tun::TunError>> read_packet(std::span<std::uint8_t>) override {
    co_return std::unexpected(platform::tun::TunError{});
  }
  common::Result<std::optional<std::size_t>, platform::tun::TunError> try_read_packet(std::span<std::uint8_t>) override {
    return std::unexpected(platform::tun::TunError{});
  }
  boost::asio::awaitable<void> wait_readable() override { co_return; }
  boost::asio::awaitable<common::Result<void, platform::tun::TunError>> write_packet(std::span<const std::uint8_t> p) override {
    if (takes && *takes < p.size())
      co_return std::unexpected(platform::tun::TunError{
          .kind = platform::tun::TunError::Kind::ShortWrite, .code = 0, .step = {}, .accepted = *takes, .length = p.size()});
    written.emplace_back(p.begin(), p.end());
    co_return common::Result<void, platform::tun::TunError>{};
  }
  boost::asio::awaitable<common::Result<std::size_t, platform::tun::TunError>> write_packets(
      std::span<const std::span<const std::uint8_t>> packets, std::span<const bool> partial) override {
    auto& call = calls.emplace_back();
    for (const auto& p : packets) call.emplace_back(p.begin(), p.end());
    if (hold) {
      auto waiter = release.waiter();
      co_await waiter.wait();
    }
    co_return co_await TunDevice::write_packets(packets, partial);
  }
};

struct RecordingForwarders final : HomeForwarders {
  std::vector<Bytes> taken;
  std::vector<std::string> retired;
  boost::asio::awaitable<common::Result<bool, VpnError>> check_packet_source(const service::ValidatedHomePacket& packet,
                                                                            const HomeAuthorization&) override {
    taken.emplace_back(packet.packet.bytes.begin(), packet.packet.bytes.end());
    co_return true;
  }
  boost::asio::awaitable<common::Result<void, VpnError>> retire_session(const admission::LeaseHandle& lease) override {
    co_await lease->home->authorization()->revoke();
    retired.push_back(lease->identity);
    co_return common::Result<void, VpnError>{};
  }
};

// A 40-byte IPv4 packet from the device 10.77.0.2 to `to`, protocol `protocol`, port 40000 ->
// `port`; or an IPv6 UDP packet to fd77:a7c1:5e3b::1.
Bytes ipv4(std::string_view to, std::uint8_t protocol, std::uint16_t port) {
  Bytes p(40, 0);
  p[0] = 0x45, p[3] = 40, p[8] = 64, p[9] = protocol;
  p[12] = 10, p[13] = 77, p[15] = 2;
  auto d = boost::asio::ip::make_address_v4(to).to_bytes();
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = 0x9c, p[21] = 0x40;
  p[22] = static_cast<std::uint8_t>(port >> 8), p[23] = static_cast<std::uint8_t>(port);
  if (protocol == 17) p[25] = 20;    // UDP length
  if (protocol == 6) p[32] = 0x50;   // TCP data offset
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}
Bytes ipv6_udp_dns() {
  Bytes p(48, 0);
  p[0] = 0x60, p[5] = 8, p[6] = 17, p[7] = 64;
  const std::array<std::uint8_t, 6> net{0xfd, 0x77, 0xa7, 0xc1, 0x5e, 0x3b};
  std::copy(net.begin(), net.end(), p.begin() + 8);
  p[23] = 2;
  std::copy(net.begin(), net.end(), p.begin() + 24);
  p[39] = 1;
  p[43] = 53;
  p[45] = 8;  // UDP length
  return p;
}

struct Gateway : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<RecordingTun> tun = std::make_shared<RecordingTun>();
  std::shared_ptr<RecordingForwarders> forwarders = std::make_shared<RecordingForwarders>();
  KernelGateway gateway{tun, forwarders};
  std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> record;
  Gateway() { make_state(); }
  void grant_dns(std::vector<std::string_view> granted) {
    auto g = grant(0x61, 2);
    for (auto a : granted) g.route_set.virtual_dns.push_back(boost::asio::ip::make_address(a));
    record = admission::home_authorization::HomeAuthorizationInner::create(
        g, {.deadline = clock->now() + std::chrono::hours(1), .session_key = {}, .link = nullptr}, false, clock);
    ASSERT_TRUE(record->activate());
  }
  common::Result<bool, VpnError> forward(const Bytes& bytes, HomePacketDirection direction = HomePacketDirection::FromDevice,
                                         std::shared_ptr<admission::home_authorization::HomeAuthorizationInner> validated = nullptr) {
    auto inspected = admission::inspection::inspect_tunnel_packet(bytes, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    auto key = service::sender::flow_key(*inspected);
    HomeTransportSummary transport;
    if (key.ports) transport = {.has_ports = true, .source_port = key.ports->first, .destination_port = key.ports->second};
    const service::ValidatedHomePacket packet{
        .transport = transport, .packet = *inspected, .authorization = validated ? validated : record, .direction = direction};
    return run(gateway.forward_home_packet(packet, HomeAuthorization(record)));
  }
};

// Where each packet goes, by its destination, port and the granted Home DNS addresses.
TEST_F(Gateway, EachPacketGoesToTheHostOrToTheForwarderByItsDestination) {
  struct Case {
    std::string name;
    std::vector<std::string_view> granted;
    Bytes packet;
    bool to_tun;
  };
  const std::vector<Case> cases{
      {"UDP DNS to a granted 10.77.0.1", {"10.77.0.1"}, ipv4("10.77.0.1", 17, 53), false},
      {"TCP DNS to 10.77.0.1, not granted", {"fd77:a7c1:5e3b::1"}, ipv4("10.77.0.1", 6, 53), true},
      {"anything to 10.77.0.1 with no DNS granted", {}, ipv4("10.77.0.1", 17, 8080), true},
      {"another tunnel address", {}, ipv4("10.77.0.3", 17, 8080), false},
      {"the LAN", {}, ipv4("192.168.1.10", 6, 443), false},
      {"IPv6 to the host's own tunnel address", {}, ipv6_udp_dns(), false},
      {"IPv6 DNS to a granted address", {"fd77:a7c1:5e3b::1"}, ipv6_udp_dns(), false},
  };
  for (const auto& c : cases) {
    tun->written.clear();
    forwarders->taken.clear();
    grant_dns(c.granted);
    auto delivered = forward(c.packet);
    ASSERT_TRUE(delivered) << c.name << ": " << delivered.error().text();
    EXPECT_TRUE(*delivered) << c.name;
    EXPECT_EQ(tun->written, c.to_tun ? std::vector<Bytes>{c.packet} : std::vector<Bytes>{}) << c.name;
    EXPECT_EQ(forwarders->taken, c.to_tun ? std::vector<Bytes>{} : std::vector<Bytes>{c.packet}) << c.name;
  }
}

TEST_F(Gateway, RefusalsAndTunFailuresHaveTheirTexts) {
  grant_dns({});
  tun->takes = 10;
  auto short_write = forward(ipv4("10.77.0.1", 6, 22));
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().text(), "TUN device error: short packet write: 10/40");
  tun->takes.reset();

  auto other = lease("other", 3);
  auto differs = forward(ipv4("10.77.0.1", 6, 22), HomePacketDirection::FromDevice, other->home->authorization());
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().text(), "security validation failed: Validated Home packet authorization differs");
  auto direction = forward(ipv4("10.77.0.1", 6, 22), HomePacketDirection::ToDevice);
  ASSERT_FALSE(direction);
  EXPECT_EQ(direction.error().text(), "security validation failed: Validated Home packet authorization or direction differs");

  run(record->revoke());
  auto revoked = forward(ipv4("10.77.0.1", 6, 22));
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_TRUE(tun->written.empty());

  const Bytes classic = ipv4("10.77.0.1", 6, 22);
  auto plain = run(gateway.write_packet(classic));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "security validation failed: kernel gateway forwards only authorized Home packets");
  EXPECT_TRUE(tun->written.empty());

  EXPECT_EQ(kernel_gateway::cancelled_error().text(), "service state error: kernel gateway cancelled");
  EXPECT_EQ(kernel_gateway::cancelled_error().kind(), VpnError::from_message("x").kind());
}

// The same road over a real TUN device whose kernel holds 10.77.0.1: what the kernel receives on
// it is captured inside its namespace, byte for byte.
TEST_F(Gateway, OnARealTunOnlyPacketsForTheHostReachTheKernel) {
  auto rig = support::TunRig::create(io.get_executor(), {.mtu = 1500, .ipv4 = "10.77.0.1", .ipv6 = "fd77:a7c1:5e3b::1"});
  if (!rig) GTEST_SKIP() << rig.error();
  gateway = KernelGateway(rig->tun, forwarders);
  support::ChildProcess capture("/usr/sbin/ip", {"netns", "exec", rig->ns_name(), "/usr/bin/python3", "-c", support::TunRig::receive_capture_script()},
                                support::child_environment({}));
  ASSERT_TRUE(capture.wait_for_line("ready", std::chrono::seconds(10))) << capture.errors();

  const Bytes udp_dns = ipv4("10.77.0.1", 17, 53);
  const Bytes tcp_dns = ipv4("10.77.0.1", 6, 53);
  const Bytes to_host_ipv6 = ipv6_udp_dns();
  const Bytes marker = ipv4("10.77.0.1", 17, 9);
  // 10.77.0.1 granted as Home DNS: its UDP query goes to the forwarder. Then only an IPv6 address
  // granted: the TCP query to 10.77.0.1 goes to the kernel, IPv6 to the host's address never does.
  const std::vector<std::pair<std::string_view, const Bytes*>> sent{
      {"10.77.0.1", &udp_dns}, {"fd77:a7c1:5e3b::1", &tcp_dns}, {"fd77:a7c1:5e3b::1", &to_host_ipv6},
      {"fd77:a7c1:5e3b::1", &marker}};
  for (const auto& [granted, packet] : sent) {
    grant_dns({granted});
    auto delivered = forward(*packet);
    ASSERT_TRUE(delivered && *delivered) << (delivered ? "not taken" : delivered.error().text());
  }
  ASSERT_TRUE(capture.wait_for_line("done", std::chrono::seconds(10))) << capture.errors();
  EXPECT_EQ(capture.output(), "ready\n" + common::hex::encode(tcp_dns) + "\n" + common::hex::encode(marker) + "\ndone\n")
      << capture.errors();
  EXPECT_EQ(forwarders->taken, (std::vector<Bytes>{udp_dns, to_host_ipv6}));
}

TEST_F(Gateway, RetiringALeaseGoesThroughItsForwarder) {
  auto l = lease("member", 2);
  auto retired = run(gateway.retire_home(l));
  ASSERT_TRUE(retired);
  EXPECT_EQ(forwarders->retired, std::vector<std::string>{"member"});
  EXPECT_TRUE(l->home->authorization()->revocation().is_cancelled());
}

// The host loop's batches over the gateway: a device granted 10.77.0.1 as its Home DNS, whose
// packets for the host (but DNS) are held and written together at the batch's end.
struct Batches : Gateway {
  // The refusals are counted through the process-wide warning limit: a clock of its own keeps
  // the lines of an earlier test's flood, in the same second, from using up this test's.
  support::LogClock log_clock;
  admission::LeaseHandle device;
  std::shared_ptr<status::VpnRuntimeState> runtime = status::VpnRuntimeState::create();
  std::shared_ptr<common::log::CaptureSink> sink = std::make_shared<common::log::CaptureSink>();
  Batches() {
    auto g = grant(0x62, 2);
    g.route_set.routes.push_back(admission::testing::net("10.77.0.1/32"));
    g.route_set.virtual_dns = {boost::asio::ip::make_address("10.77.0.1")};
    device = lease("device", 2, true, 0x62, false, 0, g);
    index(device);
    common::log::install(*common::log::Filter::parse("warn"), {sink});
  }
  ~Batches() override { common::log::install(*common::log::Filter::parse("off"), {}); }
  boost::asio::awaitable<void> deliver(const std::vector<Bytes>& packets) {
    const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    const service::ServiceContext context{.gateway_identity = std::nullopt, .gateway_admission = state, .home_host = true};
    service::BatchSender sender{.sender = {.lease = device}};
    const HomeAuthorization validated(device->home->authorization());
    co_await service::deliver_home_batch(gateway, service::HomeBatch{.packets = views,
                                                                     .frame = packets[0],
                                                                     .sender = sender,
                                                                     .validated = validated,
                                                                     .context = context,
                                                                     .mtu = 1500,
                                                                     .runtime = *runtime});
  }
  std::vector<std::string> rejections() const {
    std::vector<std::string> errors;
    for (const auto& r : sink->records())
      if (r.message == "Home packet delivery rejected" && r.field("error")) errors.push_back(*r.field("error"));
    return errors;
  }
};

// The batch's packets for the host go to the TUN in one call, in their order, between the
// forwarder's; every packet is counted once.
TEST_F(Batches, TheHostsPacketsOfABatchGoToTheTunInOneCallInTheirOrder) {
  const Bytes first = ipv4("10.77.0.1", 17, 9000), lan = ipv4("192.168.1.10", 6, 443), second = ipv4("10.77.0.1", 17, 9001),
              dns = ipv4("10.77.0.1", 17, 53), third = ipv4("10.77.0.1", 6, 22);
  run(deliver({first, lan, second, dns, third}));
  EXPECT_EQ(tun->calls, (std::vector<std::vector<Bytes>>{{first, second, third}}));
  EXPECT_EQ(tun->written, (std::vector<Bytes>{first, second, third}));
  EXPECT_EQ(forwarders->taken, (std::vector<Bytes>{lan, dns}));
  EXPECT_EQ(runtime->packets_received.load(), 5u);
  EXPECT_EQ(runtime->bytes_received.load(), 5u * 40);
  EXPECT_TRUE(rejections().empty());
  // A batch with nothing for the host makes no TUN call.
  run(deliver({lan}));
  EXPECT_EQ(tun->calls.size(), 1u);
}

// The held packets' write keeps the guard and the TUN's errors: each held packet is refused with
// them (and not counted as delivered), the forwarder's packets are delivered all the same.
TEST_F(Batches, AFailedOrRevokedHeldWriteRefusesEachHeldPacket) {
  const Bytes first = ipv4("10.77.0.1", 17, 9000), lan = ipv4("192.168.1.10", 6, 443), second = ipv4("10.77.0.1", 17, 9001);

  tun->takes = 10;
  run(deliver({first, lan, second}));
  EXPECT_EQ(rejections(), (std::vector<std::string>(2, "TUN device error: short packet write: 10/40")));
  EXPECT_EQ(runtime->packets_received.load(), 1u);
  tun->takes.reset();

  // Revoked while the write waits: aborted, nothing written.
  tun->hold = true;
  auto delivered = spawn(deliver({first, lan, second}));
  for (int i = 0; i < 100 && tun->calls.size() < 2; ++i) poll();
  ASSERT_EQ(tun->calls.size(), 2u) << "the held write began";
  auto revoked = spawn(device->home->authorization()->revoke());
  for (int i = 0; i < 1000 && delivered.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i) poll();
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  tun->release.notify_waiters();
  poll();
  EXPECT_TRUE(tun->written.empty());
  EXPECT_EQ(runtime->packets_received.load(), 2u) << "the second batch's LAN packet only";
  const auto errors = rejections();
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[2], "Home authorization needs to be renewed");
  EXPECT_EQ(errors[3], errors[2]);
}

}  // namespace gateway_test
}  // namespace mesh_vpn::kernel_gateway
