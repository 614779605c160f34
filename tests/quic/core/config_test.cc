/*
 * Pins the default configuration values and the small pieces of behaviour that come with them.
 * Transport settings are compared between the plain and adaptive presets, and their congestion
 * factory is passed to ControllerFactory to see which controller results. Client and endpoint
 * defaults are checked through the objects they carry: connection ID generators and the reset key.
 * The last tests cover keyed connection IDs, which a generator can recognise as its own, and the
 * rule for when a new ACK frequency request is due.
 */
#include "quic/core/config.h"

#include <gtest/gtest.h>

#include "quic/core/congestion/bbr3.h"
#include "quic/core/congestion/cubic.h"

namespace core_config_test {

using namespace quic::core;
using std::chrono::milliseconds;

TEST(TransportConfig, DefaultsAndAdaptiveDifferOnlyInLossThresholds) {
  auto plain = TransportConfig::defaults();
  auto adaptive = TransportConfig::new_adaptive();
  EXPECT_FALSE(plain.adaptive_loss_thresholds);
  EXPECT_EQ(adaptive.adaptive_loss_thresholds, 3u);
  // Removes the one intended difference, so that the comparison below must find the presets equal.
  adaptive.adaptive_loss_thresholds.reset();
  adaptive.congestion_controller_factory = plain.congestion_controller_factory;
  EXPECT_EQ(plain.max_idle_timeout->value(), 30000u);
  EXPECT_EQ(plain.initial_rtt, milliseconds(333));
  EXPECT_EQ(plain.receive_window.value(), VarInt::kMax);
  EXPECT_EQ(plain.mtu_discovery, MtuSearchConfig{});
  EXPECT_EQ(plain.mtu_discovery->upper_bound, 1452);
  EXPECT_EQ(plain.datagram_receive_buffer_size, 1250000u);
  // A field takes part in the comparison just when it is listed here, so a new setting has to be
  // added by hand.
  auto fields = [](const TransportConfig& c) {
    return std::tuple(c.max_concurrent_bidi_streams, c.max_concurrent_uni_streams, c.max_idle_timeout,
                      c.stream_receive_window, c.receive_window, c.send_window, c.send_fairness, c.packet_threshold,
                      c.time_threshold, c.adaptive_loss_thresholds, c.initial_rtt, c.initial_mtu, c.min_mtu,
                      c.mtu_discovery, c.pad_to_mtu, c.ack_frequency, c.persistent_congestion_threshold,
                      c.keep_alive_interval, c.crypto_buffer_size, c.allow_spin, c.datagram_receive_buffer_size,
                      c.datagram_send_buffer_size, c.enable_segmentation_offload);
  };
  EXPECT_EQ(fields(plain), fields(adaptive));
  // The factory is held through a base pointer; the dynamic cast shows that the default is CUBIC.
  auto cubic = std::dynamic_pointer_cast<const congestion::CubicConfig>(plain.congestion_controller_factory);
  ASSERT_TRUE(cubic);
  EXPECT_EQ(cubic->initial_window, 12000u);

  // A value-initialised configuration builds the same controller.
  const TransportConfig value{};
  auto built = congestion::ControllerFactory::build(value.congestion_controller_factory, Instant{}, 1200);
  ASSERT_TRUE(std::dynamic_pointer_cast<const congestion::CubicConfig>(value.congestion_controller_factory));
  EXPECT_EQ(built->initial_window(), 12000u);

  plain.set_congestion_controller_factory(std::make_shared<congestion::Bbr3Config>());
  auto cc = congestion::ControllerFactory::build(plain.congestion_controller_factory, Instant{}, 1200);
  // A rate hint tells the two controllers apart: BBR gives one, while CUBIC returns
  // PacingHint::None.
  EXPECT_TRUE(std::holds_alternative<congestion::PacingHint::Rate>(cc->pacing_hint().hint));
}

TEST(ClientAndEndpointConfig, Defaults) {
  auto client = ClientConfig::make(nullptr);
  EXPECT_EQ(client.version, 1u);
  EXPECT_EQ((*client.initial_dst_cid_provider)().size(), 20u);
  // The provider is called anew for each ID, and two calls must not repeat one.
  EXPECT_NE((*client.initial_dst_cid_provider)(), (*client.initial_dst_cid_provider)());
  ASSERT_TRUE(client.token_store);

  auto endpoint = EndpointConfig::defaults();
  EXPECT_EQ(endpoint.supported_versions,
            (std::vector<std::uint32_t>{1, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022}));
  EXPECT_EQ(endpoint.max_udp_payload_size.value(), 1472u);
  EXPECT_TRUE(endpoint.grease_quic_bit);
  EXPECT_EQ(endpoint.min_reset_interval, milliseconds(20));
  auto gen = (*endpoint.connection_id_generator_factory)();
  EXPECT_EQ(gen->cid_len(), 8u);
  EXPECT_FALSE(gen->cid_lifetime());

  const std::uint8_t data[] = {1, 2, 3};
  auto tag = endpoint.reset_key->sign(data);
  EXPECT_TRUE(endpoint.reset_key->verify(data, tag));
  // Flipping a single bit of the tag is enough for verification to fail.
  tag[0] ^= 1;
  EXPECT_FALSE(endpoint.reset_key->verify(data, tag));
  // Each call to defaults() makes its own reset key, so two endpoints sign the same data
  // differently. Tokens that must outlive one configuration need a shared key.
  EXPECT_NE(EndpointConfig::defaults().reset_key->sign(data), endpoint.reset_key->sign(data));
}

TEST(KeyedCidGenerator, ValidatesItsOwnIdsOnly) {
  KeyedCidGenerator gen;
  for (int i = 0; i < 50; ++i) {
    auto cid = gen.generate_cid();
    ASSERT_EQ(cid.size(), 8u);
    EXPECT_TRUE(gen.validate(cid));
    // Visits bits 0, 13, 26 and 39 of the last five bytes, which means bytes 3, 4, 6 and 7 of the
    // ID.
    for (int bit = 0; bit < 40; bit += 13) {
      std::array<std::uint8_t, 8> flipped{};
      std::copy(cid.span().begin(), cid.span().end(), flipped.begin());
      flipped[3 + static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      EXPECT_FALSE(gen.validate(ConnectionId(flipped)));
    }
  }
  // A generator made without arguments has its own key, so IDs from one are rejected by another.
  EXPECT_FALSE(KeyedCidGenerator().validate(gen.generate_cid()));  // another key
  // IDs of a length other than 8 are refused, including the empty one, which has no bytes to
  // check.
  for (std::size_t len : {0, 1, 2, 7, 9}) {
    std::vector<std::uint8_t> b(len, 0x5a);
    EXPECT_FALSE(gen.validate(ConnectionId(b))) << len;
  }
  RandomCidGenerator random(12);
  EXPECT_EQ(random.generate_cid().size(), 12u);
}

TEST(AckFrequency, UpdateRule) {
  AckFrequencyPolicy policy{VarInt::from_u32(2), VarInt::from_u32(1), milliseconds(10)};
  // Nothing sent yet: due, with the configured delay.
  auto first = ack_frequency_due(policy, milliseconds(40), milliseconds(25), std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->max_ack_delay, milliseconds(10));
  // The last requested delay was 11 ms and 10 ms is wanted now. That change is too small for a new
  // request, while 13 ms against 10 ms is large enough.
  EXPECT_FALSE(ack_frequency_due(policy, milliseconds(40), milliseconds(25), milliseconds(11), std::nullopt));
  EXPECT_TRUE(ack_frequency_due(policy, milliseconds(40), milliseconds(25), milliseconds(13), std::nullopt));
  // Bounded above by max(RTT, 25 ms) and below by the peer's min_ack_delay.
  AckFrequencyPolicy big{VarInt::from_u32(2), VarInt::from_u32(1), milliseconds(100)};
  // The wanted 100 ms is cut to max(10, 25) = 25 ms.
  EXPECT_EQ(ack_frequency_due(big, milliseconds(10), milliseconds(25), std::nullopt, std::nullopt)->max_ack_delay,
            milliseconds(25));
  // The wanted 10 ms is raised to the peer's minimum of 15 ms.
  EXPECT_EQ(ack_frequency_due(policy, milliseconds(10), milliseconds(25), std::nullopt, milliseconds(15))->max_ack_delay,
            milliseconds(15));
  // Crossing bounds do not fail: the peer's minimum wins.
  EXPECT_EQ(ack_frequency_due(policy, milliseconds(10), milliseconds(25), std::nullopt, milliseconds(40))->max_ack_delay,
            milliseconds(40));
  // Without a configured delay the held one is used.
  AckFrequencyPolicy held{VarInt::from_u32(2), VarInt::from_u32(1), std::nullopt};
  // The held 20 ms lies below the 40 ms RTT, so it passes unchanged.
  EXPECT_EQ(ack_frequency_due(held, milliseconds(40), milliseconds(20), std::nullopt, std::nullopt)->max_ack_delay,
            milliseconds(20));
}

}  // namespace core_config_test
