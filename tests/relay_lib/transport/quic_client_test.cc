// The relay client configuration and endpoint against the test relay over loopback: handshakes
// with certificates TLS would refuse, what the relay sees of the client, the exporter, a
// handshake signed by another key; the transport settings derived from the relay values; and the
// client socket's set-up through a stand-in socket layer (capped buffers, no IPv4, no runtime).

#include "relay_lib/transport/quic_client/quic_client.h"

#include <thread>

#include <boost/asio/use_awaitable.hpp>

#include "common/result.h"
#include "quic/core/congestion/bbr3.h"
#include "quic/runtime/connection/connection.h"
#include "relay_lib/transport/quic.h"
#include "relay_lib/transport/support.h"
#include "support/test_relay.h"

namespace transport_quic_client_test {

using namespace relay_transport_test;
namespace core = quic::core;
namespace quic_config = relay_lib::transport::quic;
using relay_lib::transport::quic_client::QuicClient;
using relay_lib::transport::quic_client::build_client_config;
namespace client_socket = relay_lib::transport::quic_client::client_socket;
using support::RelayCertificate;
using support::TestRelay;

// Port 0 leaves the choice of port to the system when the address is bound. The parse result is
// dereferenced unchecked, so `ip` must be a valid literal.
core::SocketAddress addr(std::string_view ip, std::uint16_t port = 0) { return {*core::IpAddress::parse(ip), port, 0, 0}; }

// A view without a copy; the characters must outlive the span, as string literals do.
std::span<const std::uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Connects a real client to a test relay and hands back either the connection or the handshake
// error, so that tests can assert on both. Every connect() replaces the client of the one before.
class RelayHandshake : public RuntimeTest {
 protected:
  // A client from the compiled-in settings connects to `relay` as "relay".
  common::Result<quic::runtime::Connection, core::ConnectionError> connect(const TestRelay& relay) {
    // Built on the runtime because the same call outside one fails with "No async runtime found".
    // value() throws if the settings are refused, which ends the test at once.
    client_.emplace(on_runtime([] { return build_client_config(compiled_in_quic()); }).value());
    // The endpoint is picked by the relay's address family; a client whose own endpoint is IPv4
    // needs another one to reach "::1".
    auto endpoint = on_runtime([&] { return client_->endpoint_for(relay.address()); });
    EXPECT_TRUE(endpoint) << endpoint.error().text();
    // The name goes out in the handshake, and the relay reports it back as server_name.
    auto connecting = endpoint->connect(relay.address(), "relay");
    EXPECT_TRUE(connecting) << connecting.error().text();
    // connect() only starts the handshake; its outcome, good or bad, arrives through
    // established().
    return await(connecting->established());
  }
  std::optional<QuicClient> client_;
};

// Three bind addresses times three certificates make nine handshakes, each with its own relay and
// client. Expired, self-signed and wrongly named certificates must all be accepted.
TEST_F(RelayHandshake, CertificatesTlsWouldRefuseCompleteOnBothFamilies) {
  for (std::string_view bind : {"127.0.0.1", "127.0.0.2", "::1"}) {
    for (auto certificate : {RelayCertificate::SelfSigned, RelayCertificate::Expired, RelayCertificate::WrongName}) {
      SCOPED_TRACE(testing::Message() << bind << " certificate " << static_cast<int>(certificate));
      TestRelay relay({.bind = std::string(bind), .certificate = certificate});
      auto connection = connect(relay);
      ASSERT_TRUE(connection) << connection.error().text();
      // The relay keeps its own record of the connection, which may appear a little after the
      // client's side is done, so the test polls for it.
      ASSERT_TRUE(TestRelay::wait([&] { return relay.connections().size() == 1; }));

      const auto offers = relay.alpn_offers();
      ASSERT_FALSE(offers.empty());
      for (const auto& offer : offers) {
        // The whole list is compared, so a missing, added or reordered protocol fails as well.
        EXPECT_EQ(offer, std::vector<std::string>(quic_config::kAlpnProtocols.begin(), quic_config::kAlpnProtocols.end()));
      }
      const auto seen = relay.connections()[0];
      EXPECT_EQ(seen.protocol, "vantorlink-session-batch-v1");
      EXPECT_EQ(seen.server_name, "relay");
      // These are the transport parameters as the relay decoded them from the handshake, so they
      // show what was really sent and not just what was configured. The timeout is in
      // milliseconds, the data limits in bytes.
      EXPECT_EQ(seen.client_params.max_idle_timeout.value(), 15'000u);
      EXPECT_EQ(seen.client_params.initial_max_data.value(), 16'777'216u);
      EXPECT_EQ(seen.client_params.initial_max_stream_data_uni.value(), 8'388'608u);
      EXPECT_EQ(seen.client_params.initial_max_streams_uni.value(), 1'025u);
      EXPECT_EQ(seen.client_params.initial_max_streams_bidi.value(), 17u);

      std::array<std::uint8_t, 32> ours{};
      // Both ends derive the exporter value from the TLS secrets of this one handshake, so equal
      // bytes mean equal keys. Label, context and length all enter the derivation and must match
      // what the relay uses.
      ASSERT_TRUE(connection->export_keying_material(ours, bytes("EXPORTER-test-relay"), {}));
      EXPECT_EQ(ours, seen.exporter);
      // Equality alone would also hold if both arrays had stayed at their initial zeros.
      EXPECT_NE(ours, (std::array<std::uint8_t, 32>{}));
    }
  }
}

// The relay's choice need not be the first protocol offered: "hq-29" stands at the end of the
// client's list and is still accepted.
TEST_F(RelayHandshake, ARelayChoosingTheLastProtocolCompletes) {
  TestRelay relay({.protocol = "hq-29"});
  auto connection = connect(relay);
  ASSERT_TRUE(connection) << connection.error().text();
  auto data = connection->handshake_data();
  // The handshake data and the protocol in it are both optional, so both are checked before the
  // name is read.
  ASSERT_TRUE(data && data->protocol);
  EXPECT_EQ(std::string(data->protocol->begin(), data->protocol->end()), "hq-29");
}

// Accepting any certificate does not extend to the signature: the handshake must be signed with
// the key that belongs to the certificate presented, or the client ends it with a transport error.
TEST_F(RelayHandshake, AHandshakeSignedWithAnotherKeyFails) {
  TestRelay relay({.certificate = RelayCertificate::ForeignSigner});
  auto connection = connect(relay);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().kind, core::ConnectionError::Kind::TransportError) << connection.error().text();
  // The relay must not count a connection that the client gave up during the handshake.
  EXPECT_TRUE(relay.connections().empty());
}

TEST_F(RelayHandshake, ARelayThatChoosesNoOfferedProtocolIsRefused) {
  TestRelay relay({.protocol = ""});
  auto connection = connect(relay);
  ASSERT_FALSE(connection);
  // The relay did receive the client's offer, so the failure belongs to the protocol choice and
  // not to an unreachable relay.
  EXPECT_FALSE(relay.alpn_offers().empty());
  EXPECT_TRUE(relay.connections().empty());
}

// ---- transport settings ------------------------------------------------------------------------

TEST(RelayTransportConfig, TheCompiledInValuesOnTheAdaptiveDefaults) {
  // Compiled-in settings are validated first, and the transport configuration is then derived from
  // the validated form. Every value is pinned here, so a changed default shows up as a failing
  // line.
  auto settings = relay_lib::config::relay_transport_settings(compiled_in_quic());
  ASSERT_TRUE(settings);
  const core::TransportConfig t = quic_config::transport_config(*settings);
  // An untouched configuration to compare with: fields the relay settings do not cover must equal
  // it at the end of the test.
  const core::TransportConfig adaptive = core::TransportConfig::new_adaptive();
  EXPECT_EQ(t.max_idle_timeout, core::VarInt::from_u32(15'000));
  EXPECT_EQ(t.keep_alive_interval, std::chrono::seconds(5));
  EXPECT_EQ(t.initial_rtt, std::chrono::milliseconds(1));
  ASSERT_TRUE(t.ack_frequency);
  EXPECT_EQ(*t.ack_frequency, (core::AckFrequencyPolicy{core::VarInt::from_u32(1), core::VarInt::from_u32(2),
                                                        std::chrono::milliseconds(1)}));
  EXPECT_EQ(t.max_concurrent_bidi_streams, core::VarInt::from_u32(17));
  EXPECT_EQ(t.max_concurrent_uni_streams, core::VarInt::from_u32(1'025));
  EXPECT_EQ(t.stream_receive_window, core::VarInt::from_u32(8'388'608));
  EXPECT_EQ(t.receive_window, core::VarInt::from_u32(16'777'216));
  EXPECT_EQ(t.send_window, 16'777'216u);
  EXPECT_FALSE(t.send_fairness);
  EXPECT_EQ(t.datagram_receive_buffer_size, 32'768u);
  // The factory is held through a base type; the cast gives null for any other congestion
  // controller, and the assertion then stops the test before the pointer is used.
  auto* bbr = dynamic_cast<const core::congestion::Bbr3Config*>(t.congestion_controller_factory.get());
  ASSERT_NE(bbr, nullptr);
  EXPECT_EQ(bbr->initial_window, 14'720u);
  // All three are optional overrides, and a single one that is set fails the check.
  EXPECT_FALSE(bbr->cwnd_gain || bbr->startup_pacing_gain || bbr->rng_seed);
  // What the relay values do not name stays as the adaptive defaults have it.
  EXPECT_EQ(t.adaptive_loss_thresholds, adaptive.adaptive_loss_thresholds);
  EXPECT_EQ(t.packet_threshold, adaptive.packet_threshold);
  EXPECT_EQ(t.mtu_discovery, adaptive.mtu_discovery);
  EXPECT_EQ(t.datagram_send_buffer_size, adaptive.datagram_send_buffer_size);
  EXPECT_EQ(t.persistent_congestion_threshold, adaptive.persistent_congestion_threshold);
}

// The stream limit comes out one higher than the setting: 0 gives 1 and 1,024 gives 1,025. With
// 4,294,967,294 the result is 4,294,967,295, the largest 32-bit value, so that is the highest
// setting that still fits.
TEST(RelayTransportConfig, KeepAliveSplitsIntoSecondsAndNanosecondsAndLimitsReachTheEdge) {
  struct Case {
    std::uint64_t keep_alive_ms;
    std::uint32_t uni;
    std::chrono::nanoseconds keep_alive;
    std::uint32_t uni_limit;
  } cases[] = {
      {1'500, 0, std::chrono::milliseconds(1'500), 1},
      {5'000, 4'294'967'294u, std::chrono::seconds(5), 4'294'967'295u},
      {0, 1'024, std::chrono::nanoseconds(0), 1'025},
  };
  for (const auto& c : cases) {
    // Starts each case from a fresh default record, so only the two fields under test differ from
    // it.
    auto quic = relay_lib::config::QuicConfig::default_record();
    quic.keep_alive_interval_ms = c.keep_alive_ms;
    quic.max_concurrent_uni_streams = c.uni;
    auto settings = relay_lib::config::relay_transport_settings(quic);
    ASSERT_TRUE(settings) << settings.error();
    const auto t = quic_config::transport_config(*settings);
    EXPECT_EQ(t.keep_alive_interval, c.keep_alive) << c.keep_alive_ms;
    EXPECT_EQ(t.max_concurrent_uni_streams.value(), c.uni_limit);
  }
}

TEST(RelayTransportConfig, TheClientConfigSharesTheTransportAndTheCryptoGuardRunsOnce) {
  auto settings = relay_lib::config::default_relay_transport_settings();
  std::vector<std::thread> threads;
  // Eight threads race for the one-time set-up; all are joined before a configuration is built.
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { quic_config::ensure_crypto_provider(); });
  for (auto& t : threads) t.join();
  const auto client = quic_config::client_config(quic_config::transport_config(settings));
  ASSERT_TRUE(client.transport && client.crypto);
  EXPECT_EQ(client.transport->initial_rtt, std::chrono::milliseconds(1));
  EXPECT_EQ(client.version, 1u);
  const auto copy = client;
  // Copying the configuration copies a shared pointer: both copies refer to the same transport
  // object, not to equal ones.
  EXPECT_EQ(copy.transport.get(), client.transport.get());
  // 27 bytes is the length of "vantorlink-session-batch-v1".
  EXPECT_EQ(quic_config::alpn_protocols().front().size(), 27u);
  EXPECT_EQ(quic_config::alpn_protocols().back(), (std::vector<std::uint8_t>{'h', 'q', '-', '2', '9'}));
}

// This runs outside any runtime, where valid settings fail with "No async runtime found". Getting
// the settings message instead shows that the settings are checked before a runtime is looked for.
TEST(RelayTransportConfig, InvalidSettingsBuildNothingAndKeepTheirMessage) {
  auto quic = compiled_in_quic();
  quic.idle_timeout_ms = 0;
  EXPECT_EQ(build_client_config(quic).error(), "quic.idle_timeout_ms must fit a positive transport timeout");
  // Starts over from valid settings; otherwise the zero timeout would still be there and could be
  // the error reported.
  quic = compiled_in_quic();
  // One more than the highest stream setting accepted in the table above.
  quic.max_concurrent_bidi_streams = 4'294'967'295u;
  EXPECT_EQ(build_client_config(quic).error(), "quic concurrent stream limits exceed transport range");
}

// ---- the client socket -------------------------------------------------------------------------

// The system's calls, with a receive buffer and IPv4 as a test says.
class StandInSockets final : public client_socket::SocketApi {
 public:
  // Refuses IPv4 alone; IPv6 sockets still come from the system. It is read at every open, so a
  // test may change it between calls.
  bool refuse_ipv4 = false;
  std::optional<int> fixed_buffer;  // every read reports this
  // Sizes asked for, in call order. Mutable because the overridden methods are const.
  mutable std::vector<int> requests;

  common::Result<common::UniqueFd, common::IoError> open_udp(core::IpAddress::Family family) const override {
    if (refuse_ipv4 && family == core::IpAddress::Family::V4) return std::unexpected(common::IoError(EAFNOSUPPORT));
    return SocketApi::open_udp(family);
  }
  common::Result<int, common::IoError> receive_buffer(int fd) const override {
    // A fixed value hides the effect of set_receive_buffer, which is how a system that caps the
    // buffer looks to the client.
    if (fixed_buffer) return *fixed_buffer;
    return SocketApi::receive_buffer(fd);
  }
  common::Result<void, common::IoError> set_receive_buffer(int fd, int bytes) const override {
    // Recorded before the real call, so a request counts even if the system refuses it.
    requests.push_back(bytes);
    return SocketApi::set_receive_buffer(fd, bytes);
  }
};

class ClientSocket : public RuntimeTest {
 protected:
  QuicClient client(const StandInSockets& api) {
    auto config = quic_config::client_config(quic_config::transport_config(relay_lib::config::default_relay_transport_settings()));
    auto made = on_runtime([&] { return QuicClient::create(config, api); });
    EXPECT_TRUE(made) << made.error().text();
    return std::move(*made);
  }
  // Gives the sizes before the request, requested and in effect, in that order. All three fields
  // must be present, as they are dereferenced unchecked.
  static std::vector<std::string> capacity(const log::CaptureSink::Record& r) {
    return {*r.field("receive_buffer_before_bytes"), *r.field("receive_buffer_requested_bytes"),
            *r.field("receive_buffer_effective_bytes")};
  }
};

// 1,048,576 bytes is already above the wanted 524,288, so no request goes to the system. The
// wanted size is logged all the same, and before and effective are equal.
TEST_F(ClientSocket, ABufferAlreadyLargeEnoughGetsNoRequest) {
  LogCapture log("relay_lib::transport=debug");
  StandInSockets api;
  api.fixed_buffer = 1'048'576;
  auto made = client(api);
  EXPECT_TRUE(api.requests.empty());
  auto info = log.records("QUIC client UDP receive capacity configured");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].level, log::Level::Info);
  EXPECT_EQ(info[0].target, "relay_lib::transport::quic_client::client_socket");
  EXPECT_EQ(field_names(info[0]), (std::vector<std::string>{"receive_buffer_before_bytes", "receive_buffer_requested_bytes",
                                                            "receive_buffer_effective_bytes"}));
  EXPECT_EQ(capacity(info[0]), (std::vector<std::string>{"1048576", "524288", "1048576"}));
}

// 65,536 is below the wanted 524,288, so one request is made. Reading again still gives 65,536,
// and that shortfall makes the record a warning but not an error.
TEST_F(ClientSocket, ACappedBufferIsWarnedAboutAndTheEndpointStillMade) {
  LogCapture log("relay_lib::transport=debug");
  StandInSockets api;
  api.fixed_buffer = 65'536;
  auto made = client(api);
  EXPECT_EQ(api.requests, std::vector<int>{524'288});
  auto warn = log.records("Operating system limited QUIC client UDP receive capacity");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::Warn);
  EXPECT_EQ(capacity(warn[0]), (std::vector<std::string>{"65536", "524288", "65536"}));
  // Also shows the order of choice: with both families available the client's own endpoint is
  // IPv4.
  EXPECT_TRUE(made.endpoint().local_addr()->ip.is_v4());
}

TEST_F(ClientSocket, TheSystemsOwnBufferIsLoggedAsReported) {
  LogCapture log("relay_lib::transport=debug");
  StandInSockets api;
  auto made = client(api);
  auto all = log.all();
  // The filter lets debug records through, so exactly one record also means that the IPv4 fallback
  // message was not written.
  ASSERT_EQ(all.size(), 1u);  // INFO or WARN, whatever this machine's limit gives
  const auto values = capacity(all[0]);
  std::printf("system receive buffer: %s: before %s, requested %s, effective %s\n", all[0].message.c_str(),
              values[0].c_str(), values[1].c_str(), values[2].c_str());
  EXPECT_EQ(*all[0].field("receive_buffer_requested_bytes"), "524288");
}

// First the fallback at creation, then the choice per relay address. An endpoint of the matching
// family is reused, otherwise one is made, and comparing inner() tells the two apart.
TEST_F(ClientSocket, WithoutIpv4TheClientTakesIpv6AndEachFamilyGetsItsEndpoint) {
  LogCapture log("relay_lib::transport=debug");
  StandInSockets api;
  api.refuse_ipv4 = true;
  auto v6_client = client(api);
  auto fallback = log.records("IPv4 QUIC client endpoint creation failed; trying IPv6");
  ASSERT_EQ(fallback.size(), 1u);
  EXPECT_EQ(fallback[0].level, log::Level::Debug);
  EXPECT_EQ(fallback[0].target, "relay_lib::transport::quic_client");
  // The record carries the error of the IPv4 attempt that failed, although creation as a whole
  // succeeds.
  EXPECT_EQ(*fallback[0].field("error"), common::IoError(EAFNOSUPPORT).text());
  EXPECT_FALSE(v6_client.endpoint().local_addr()->ip.is_v4());

  // A dual-stack IPv6 endpoint still gets an IPv4 one for an IPv4 relay, with the same settings.
  api.refuse_ipv4 = false;
  auto for_v4 = on_runtime([&] { return v6_client.endpoint_for(addr("127.0.0.1", 4433)); });
  ASSERT_TRUE(for_v4) << for_v4.error().text();
  EXPECT_TRUE(for_v4->local_addr()->ip.is_v4());
  auto same = on_runtime([&] { return v6_client.endpoint_for(addr("::1", 4433)); });
  ASSERT_TRUE(same);
  // Same inner object: for an IPv6 address the client hands out its existing endpoint and does not
  // open a second socket.
  EXPECT_EQ(same->inner(), v6_client.endpoint().inner());

  // The reverse case, with nothing refused: an IPv4 client is asked for an IPv6 endpoint and must
  // make a new one.
  StandInSockets plain;
  auto v4_client = client(plain);
  auto for_v6 = on_runtime([&] { return v4_client.endpoint_for(addr("::1", 4433)); });
  ASSERT_TRUE(for_v6) << for_v6.error().text();
  EXPECT_FALSE(for_v6->local_addr()->ip.is_v4());
  EXPECT_NE(for_v6->inner(), v4_client.endpoint().inner());
  // The new endpoint connects with the client's configuration (a refusal would name its absence).
  EXPECT_TRUE(for_v6->connect(addr("::1", 4433), "relay"));
}

// Each family fails with its own code, so the result shows which error is kept: EMFILE from the
// second attempt, not EAFNOSUPPORT from the first.
TEST_F(ClientSocket, BothFamiliesRefusedGiveTheIpv6Error) {
  struct NoSockets final : client_socket::SocketApi {
    common::Result<common::UniqueFd, common::IoError> open_udp(core::IpAddress::Family family) const override {
      return std::unexpected(common::IoError(family == core::IpAddress::Family::V4 ? EAFNOSUPPORT : EMFILE));
    }
  } none;
  auto config = quic_config::client_config(quic_config::transport_config(relay_lib::config::default_relay_transport_settings()));
  auto made = on_runtime([&] { return QuicClient::create(config, none); });
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), EMFILE);
}

// No on_runtime here, on purpose of the check: endpoint, client and full configuration are each
// tried on a plain thread and must return an error.
TEST(ClientSocketOutsideARuntime, IsRefused) {
  LogCapture log("relay_lib::transport=debug");
  auto endpoint = client_socket::create_endpoint(addr("0.0.0.0"));
  ASSERT_FALSE(endpoint);
  EXPECT_EQ(endpoint.error().text(), "No async runtime found");
  auto config = quic_config::client_config(quic_config::transport_config(relay_lib::config::default_relay_transport_settings()));
  auto client = QuicClient::create(config);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().text(), "No async runtime found");
  // The settings are valid this time, so the call gets past their check and fails on the lacking
  // runtime.
  EXPECT_EQ(build_client_config(compiled_in_quic()).error(), "No async runtime found");
}

}  // namespace transport_quic_client_test
