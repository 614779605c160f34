// The helper tunnel's writes over a real socket pair: whole size-prefixed frames, refusals that
// write nothing, a dead or stalled peer reported without ending anything, and a frame that its
// writer gives up half-way still reaching the helper whole, once.
#include "mesh_vpn/home_helper/tunnel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "common/internet_checksum.h"
#include "common/rt/cancellation.h"
#include "common/rt/deadline.h"
#include "mesh_vpn/home_helper/home_helper.h"
#include "mesh_vpn/service/host_loop.h"
#include "mesh_vpn/service/packet_path.h"
#include "mesh_vpn_runtime/admission/admission_fixture.h"
#include "support/flatc_json.h"

namespace mesh_vpn::home_helper {
namespace helper_tunnel_test {

using namespace std::chrono_literals;
using admission::home_authorization::AdmittedEndpoint;
using admission::home_authorization::HomeAuthorization;
using admission::home_authorization::HomeAuthorizationInner;
using Bytes = std::vector<std::uint8_t>;

// UDP from the Home network (192.168.1.10) to the client's tunnel address 10.77.0.2, `size` bytes.
Bytes to_client(std::uint8_t marker, std::size_t size = 48) {
  Bytes p(size, 0);
  p[0] = 0x45, p[2] = static_cast<std::uint8_t>(size >> 8), p[3] = static_cast<std::uint8_t>(size), p[8] = 64, p[9] = 17;
  p[12] = 192, p[13] = 168, p[14] = 1, p[15] = 10;
  p[16] = 10, p[17] = 77, p[19] = 2;
  p[21] = 53, p[22] = 0x9c, p[23] = 0x40, p[24] = static_cast<std::uint8_t>((size - 20) >> 8),
  p[25] = static_cast<std::uint8_t>(size - 20);
  p[28] = marker;
  common::write_ipv4_header_checksum(std::span(p).first(20));
  return p;
}

struct HelperTunnelWrites : ::testing::Test, admission::testing::AdmissionFixture {
  std::shared_ptr<HomeAuthorizationInner> inner = HomeAuthorizationInner::create(
      grant(1, 2), AdmittedEndpoint{.deadline = clock->now() + 1h, .session_key = {}, .link = nullptr}, true, clock);
  HomeAuthorization handle{inner};
  service::ServiceContext context{.gateway_identity = "the-host", .gateway_admission = nullptr, .home_host = false,
                                  .home_client_authorization = inner};
  int peer = -1;
  std::shared_ptr<HelperTunnel> tunnel;

  HelperTunnelWrites() { make_state(); }
  ~HelperTunnelWrites() override {
    if (peer >= 0) ::close(peer);
  }
  void open(std::optional<HomeAuthorization> binding, int send_buffer = 0) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    if (send_buffer) {
      ASSERT_EQ(::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer), 0);
    }
    peer = pair[1];
    tunnel = std::make_shared<HelperTunnel>(io.get_executor(), platform::unix_stream::Descriptor(pair[0]),
                                            std::move(binding), clock);
  }
  // The packet as the Home packet gate lets it through on a Home client.
  service::ValidatedHomePacket validated(const Bytes& bytes) {
    auto inspected = admission::inspection::inspect_tunnel_packet(bytes, 1500);
    EXPECT_TRUE(inspected) << inspected.error().text();
    service::BatchSender sender;
    auto packet = run(service::home_packet_gate(*inspected, context, sender, handle));
    EXPECT_TRUE(packet) << packet.error().text();
    return *packet;
  }
  // What the helper end holds now, without waiting.
  Bytes drain() {
    Bytes out;
    ::fcntl(peer, F_SETFL, O_NONBLOCK);
    for (;;) {
      std::uint8_t chunk[65536];
      ssize_t n = ::read(peer, chunk, sizeof chunk);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }
  // The frames in `stream`, each checked whole.
  static std::vector<Bytes> frames(std::span<const std::uint8_t> stream) {
    std::vector<Bytes> out;
    while (stream.size() >= 4) {
      const std::size_t length = stream[0] | stream[1] << 8 | stream[2] << 16 | std::size_t(stream[3]) << 24;
      EXPECT_LE(4 + length, stream.size()) << "a torn frame";
      if (4 + length > stream.size()) break;
      out.emplace_back(stream.begin(), stream.begin() + 4 + length);
      stream = stream.subspan(4 + length);
    }
    EXPECT_TRUE(stream.empty()) << "bytes outside a frame";
    return out;
  }
  static Bytes packet_of(const Bytes& frame) {
    auto inner_bytes = decode_tunnel_packet(frame);
    EXPECT_TRUE(inner_bytes) << inner_bytes.error().text();
    return inner_bytes ? Bytes(inner_bytes->begin(), inner_bytes->end()) : Bytes{};
  }
  // Fills the socket's buffers until it takes nothing more.
  std::size_t fill_peer(int own_end) {
    std::vector<std::uint8_t> filler(4096, 0xee);
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::send(own_end, filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }
  void poll_a_while() {
    for (int i = 0; i < 50; ++i) poll();
  }
};

TEST_F(HelperTunnelWrites, TwoPacketsAreTwoWholeFramesInOrderThatFlatcReadsAsTunnelPackets) {
  open(handle);
  const Bytes first = to_client(1), second = to_client(2, 1500);
  for (const Bytes* bytes : {&first, &second}) {
    auto delivered = run(service::deliver_home_packet(*tunnel, validated(*bytes), handle));
    ASSERT_TRUE(delivered && *delivered) << (delivered ? "refused" : delivered.error().text());
  }
  auto got = frames(drain());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(packet_of(got[0]), first);
  EXPECT_EQ(packet_of(got[1]), second);
  const std::string json = support::flatc_json("home_helper.fbs", got[0], {.size_prefixed = true});
  EXPECT_NE(json.find("\"payload_type\": \"TunnelPacket\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"packet\": [\n      69,"), std::string::npos) << json;
}

TEST_F(HelperTunnelWrites, RefusalsWriteNothing) {
  open(std::nullopt);
  auto forwarded = run(tunnel->forward_home_packet(validated(to_client(1)), handle));
  ASSERT_FALSE(forwarded);
  EXPECT_EQ(forwarded.error().text(), "service state error: Packet device does not support Home forwarding");
  for (std::size_t size : {std::size_t(0), std::size_t(1501)}) {
    auto written = run(tunnel->write_packet(Bytes(size, 0x45)));
    ASSERT_FALSE(written) << size;
    EXPECT_EQ(written.error().text(), "IP packet rejected: tunnel packet exceeds the Home tunnel MTU");
  }
  EXPECT_TRUE(drain().empty());
  // The tunnel is still whole after the refusals.
  auto written = run(tunnel->write_packet(to_client(3)));
  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(frames(drain()).size(), 1u);
}

TEST_F(HelperTunnelWrites, AClosedHelperFailsEachWriteAndTheTunnelGoesOn) {
  open(handle);
  ::close(peer);
  peer = -1;
  for (int i = 0; i < 2; ++i) {
    auto written = run(tunnel->write_packet(to_client(1)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), VpnError::Kind::Tun);
    EXPECT_TRUE(written.error().text().starts_with("TUN device error: Home tunnel relay write failed: "))
        << written.error().text();
  }
}

TEST_F(HelperTunnelWrites, AStalledHelperTimesOutAfterTwoSecondsAndTheSocketIsClosed) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer = pair[1];
  const std::size_t filled = fill_peer(pair[0]);
  tunnel = std::make_shared<HelperTunnel>(io.get_executor(), platform::unix_stream::Descriptor(pair[0]), handle, clock);
  auto writing = spawn(tunnel->write_packet(to_client(1)));
  ASSERT_TRUE(clock->wait_for_sleeper(clock->now() + kFrameWriteBound));
  clock->advance(1999ms);
  poll_a_while();
  EXPECT_EQ(writing.wait_for(0s), std::future_status::timeout);
  clock->advance(1ms);
  poll_a_while();
  ASSERT_EQ(writing.wait_for(0s), std::future_status::ready);
  auto written = *writing.get();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "TUN device error: Home tunnel relay write failed: timed out");
  // The helper sees the filler, then the end: no part of the frame it could take for another.
  Bytes stream = drain();
  EXPECT_EQ(stream.size(), filled);
  EXPECT_EQ(::read(peer, stream.data(), 1), 0) << "closed";
  // Later writes fail at once; nothing waits on the closed socket.
  auto later = run(tunnel->write_packet(to_client(2)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind(), VpnError::Kind::Tun);
}

TEST_F(HelperTunnelWrites, AFrameGivenUpHalfWayIsFinishedOnceAndTheNextFollowsIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  peer = pair[1];
  const std::size_t filled = fill_peer(pair[0]);
  tunnel = std::make_shared<HelperTunnel>(io.get_executor(), platform::unix_stream::Descriptor(pair[0]), handle, clock);
  const Bytes first = to_client(1, 1500), second = to_client(2);

  // The write waits for room under the authorization guard; the helper takes a little, then the
  // authorization is revoked while the frame is still going out.
  auto delivering = spawn(service::deliver_home_packet(*tunnel, validated(first), handle));
  poll_a_while();
  EXPECT_EQ(delivering.wait_for(0s), std::future_status::timeout);
  std::uint8_t ten[10];
  ASSERT_EQ(::read(peer, ten, sizeof ten), 10);
  poll_a_while();
  auto revoking = spawn(inner->revoke());
  poll_a_while();
  ASSERT_EQ(delivering.wait_for(0s), std::future_status::ready);
  auto delivered = *delivering.get();
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind(), VpnError::Kind::HomeReadmissionRequired);

  // A second write queues behind the unfinished frame.
  auto next = spawn(tunnel->write_packet(second));
  Bytes stream(ten, ten + 10);
  for (int i = 0; i < 200 && next.wait_for(0s) != std::future_status::ready; ++i) {
    Bytes more = drain();
    stream.insert(stream.end(), more.begin(), more.end());
    poll();
  }
  ASSERT_EQ(next.wait_for(0s), std::future_status::ready);
  ASSERT_TRUE(*next.get());
  Bytes rest = drain();
  stream.insert(stream.end(), rest.begin(), rest.end());
  ASSERT_GE(stream.size(), filled);
  for (std::size_t i = 0; i < filled; ++i) ASSERT_EQ(stream[i], 0xee) << i;
  auto got = frames(std::span(stream).subspan(filled));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(packet_of(got[0]), first);
  EXPECT_EQ(packet_of(got[1]), second);
  EXPECT_EQ(revoking.wait_for(0s), std::future_status::ready);
}

}  // namespace helper_tunnel_test
}  // namespace mesh_vpn::home_helper

namespace mesh_vpn::home_helper {
namespace helper_tunnel_test {

// The read half: the helper's frames become the device's packets, each whole and once, also when
// a read is stopped half-way through a frame.
TEST_F(HelperTunnelWrites, TheHelpersFramesAreReadWholeAndOnceAcrossAStoppedRead) {
  open(handle);
  const Bytes first = to_client(7), second = to_client(8, 1500);
  TunnelBuilder builder;
  auto head = *encode_tunnel_packet(builder, first);
  Bytes stream(head.begin(), head.end());
  auto tail = *encode_tunnel_packet(builder, second);
  stream.insert(stream.end(), tail.begin(), tail.end());
  std::array<std::uint8_t, 65535> buffer{};
  auto packet_of_read = [&](service::sender::ReadOutcome outcome) {
    auto* read = std::get_if<service::sender::DevicePacket>(&outcome);
    EXPECT_TRUE(read) << outcome.index();
    if (!read) return Bytes{};
    EXPECT_EQ(read->context, inner) << "under the run's own authorization";
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(read->length));
  };

  // 10 bytes, then a stop while the read waits for the rest.
  ASSERT_EQ(::write(peer, stream.data(), 10), 10);
  common::rt::CancellationToken stop;
  auto reading = spawn(tunnel->read_device(stop, buffer));
  poll_a_while();
  stop.cancel();
  poll_a_while();
  ASSERT_EQ(reading.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<service::sender::ReadCancelled>(*reading.get()));

  ASSERT_EQ(::write(peer, stream.data() + 10, stream.size() - 10), static_cast<ssize_t>(stream.size() - 10));
  common::rt::CancellationToken go;
  EXPECT_EQ(packet_of_read(run(tunnel->read_device(go, buffer))), first);
  EXPECT_EQ(packet_of_read(run(tunnel->read_device(go, buffer))), second);

  ::close(peer);
  peer = -1;
  auto ended = run(tunnel->read_device(go, buffer));
  ASSERT_TRUE(std::holds_alternative<VpnError>(ended));
  EXPECT_EQ(std::get<VpnError>(ended).text(), "TUN device error: The Ostrevane VPN service closed the Home tunnel");
}

// A size prefix past any helper frame cannot be skipped: the read fails and the socket closes.
TEST_F(HelperTunnelWrites, AFrameLongerThanAnyHelperFrameEndsTheReads) {
  open(handle);
  const std::uint8_t huge[] = {0xff, 0xff, 0xff, 0x7f, 1, 2, 3};
  ASSERT_EQ(::write(peer, huge, sizeof huge), static_cast<ssize_t>(sizeof huge));
  std::array<std::uint8_t, 65535> buffer{};
  common::rt::CancellationToken go;
  auto ended = run(tunnel->read_device(go, buffer));
  ASSERT_TRUE(std::holds_alternative<VpnError>(ended));
  EXPECT_EQ(std::get<VpnError>(ended).text(), "VPN protocol error: Ostrevane VPN service frame exceeds its size limit");
  // Closed with the frame's unread rest still queued: the helper sees the end as a reset.
  char probe;
  const auto got = ::read(peer, &probe, 1);
  EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "the tunnel closed its end: " << got << " " << errno;
}

}  // namespace helper_tunnel_test
}  // namespace mesh_vpn::home_helper

namespace mesh_vpn::home_helper {
namespace helper_tunnel_test {

// The frame bounds of the tunnel and how the helper's end of it shows: each case written to a
// fresh tunnel (and the helper's end then closed, where it says so), read until the first error.
TEST_F(HelperTunnelWrites, FrameBoundsAndTheHelpersEndsReadAsTheServiceSaysThem) {
  TunnelBuilder builder;
  auto frame_of = [&](const Bytes& packet) {
    auto view = encode_tunnel_packet(builder, packet);
    EXPECT_TRUE(view);
    return Bytes(view->begin(), view->end());
  };
  // A whole tunnel packet frame grown to L = 2,048 (the verifier takes the padding behind it).
  Bytes longest = frame_of(to_client(5, 1500));
  longest.resize(4 + 2048, 0);
  longest[0] = 0x00, longest[1] = 0x08, longest[2] = 0, longest[3] = 0;
  const Bytes one = frame_of(to_client(6));
  struct Case {
    const char* name;
    Bytes written;
    bool close;
    std::size_t buffer;
    std::vector<std::string> reads;
  };
  const std::string closed = "TUN device error: The Ostrevane VPN service closed the Home tunnel";
  const std::vector<Case> cases = {
      {"L = 2,048", longest, false, 65535, {"packet of 1500"}},
      {"L = 2,049, nothing behind it", {0x01, 0x08, 0, 0}, false, 65535,
       {"VPN protocol error: Ostrevane VPN service frame exceeds its size limit"}},
      {"closed after a frame", one, true, 65535, {"packet of 48", closed}},
      {"closed inside a frame", Bytes(one.begin(), one.begin() + 3), true, 65535,
       {"VPN protocol error: Ostrevane VPN service frame was truncated"}},
      {"a packet longer than the buffer", frame_of(to_client(7, 1500)), false, 1499,
       {"IP packet rejected: Home tunnel packet exceeds the receive buffer"}},
      {"not a tunnel packet", {4, 0, 0, 0, 'V', 'L', 'H', 'H'}, false, 65535,
       {"VPN protocol error: malformed Ostrevane VPN service message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (peer >= 0) ::close(peer);
    open(handle);
    ASSERT_EQ(::write(peer, c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    if (c.close) {
      ::close(peer);
      peer = -1;
    }
    std::vector<std::uint8_t> buffer(c.buffer);
    common::rt::CancellationToken go;
    std::vector<std::string> reads;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      auto outcome = run(tunnel->read_device(go, buffer));
      if (auto* error = std::get_if<VpnError>(&outcome)) {
        reads.push_back(error->text());
        break;
      }
      auto* packet = std::get_if<service::sender::DevicePacket>(&outcome);
      ASSERT_TRUE(packet) << "read " << i << ": " << outcome.index();
      reads.push_back("packet of " + std::to_string(packet->length));
    }
    EXPECT_EQ(reads, c.reads);
  }
}

}  // namespace helper_tunnel_test
}  // namespace mesh_vpn::home_helper

namespace mesh_vpn::home_helper {
namespace helper_tunnel_test {

// The host loop's guarded write of a Home packet: one whose deadline (the bound endpoint's) has
// already passed when it starts is never begun, and ends with that deadline, not a timer's.
TEST_F(HelperTunnelWrites, AGuardedWritePastItsDeadlineWritesNothing) {
  open(handle);
  const auto packet = validated(to_client(1));
  clock->advance(1h);
  auto delivered = run(service::deliver_home_packet(*tunnel, packet, handle));
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().kind(), VpnError::Kind::HomeReadmissionRequired);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(clock->sleepers(), 0u) << "no timer was set for it";
}

}  // namespace helper_tunnel_test
}  // namespace mesh_vpn::home_helper
