// The three settings records of the QUIC stack, immutable once shared: TransportConfig (per
// connection: flow control, timers, loss detection, MTU, ACK frequency, datagrams, the congestion
// controller), ClientConfig (how a client starts a connection) and EndpointConfig (per endpoint:
// stateless-reset key, versions, UDP payload limit, connection-ID generator).
//
//   auto transport = quic::core::TransportConfig::new_adaptive();
//   transport.set_congestion_controller_factory(std::make_shared<congestion::Bbr3Config>());
//   auto shared = std::make_shared<const quic::core::TransportConfig>(std::move(transport));
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "quic/core/cid_generator.h"
#include "quic/core/congestion/controller.h"
#include "quic/core/mac_key.h"
#include "quic/core/time.h"
#include "quic/core/token_store.h"
#include "quic/core/varint.h"

namespace quic::core {

namespace crypto {
class CryptoClientConfig;  // starts the TLS sessions of outgoing connections
}

struct MtuSearchConfig {
  Duration interval = std::chrono::seconds(600);
  Duration black_hole_cooldown = std::chrono::seconds(60);
  std::uint16_t upper_bound = 1452;
  std::uint16_t minimum_change = 20;
  friend bool operator==(const MtuSearchConfig&, const MtuSearchConfig&) = default;
};

struct AckFrequencyPolicy {
  VarInt ack_eliciting_threshold;
  VarInt reordering_threshold;
  std::optional<Duration> max_ack_delay;
  friend bool operator==(const AckFrequencyPolicy&, const AckFrequencyPolicy&) = default;
};

// Cubic with an initial window of 12,000 bytes: the controller of a connection whose settings
// name no other.
std::shared_ptr<const congestion::ControllerFactory> default_controller_factory();

struct TransportConfig {
  VarInt max_concurrent_bidi_streams = VarInt::from_u32(100);
  VarInt max_concurrent_uni_streams = VarInt::from_u32(100);
  std::optional<VarInt> max_idle_timeout = VarInt::from_u32(30000);  // milliseconds
  VarInt stream_receive_window = VarInt::from_u32(1250000);
  VarInt receive_window = VarInt::from_u64_checked(VarInt::kMax);
  std::uint64_t send_window = 10000000;
  bool send_fairness = true;
  std::uint32_t packet_threshold = 3;
  float time_threshold = 1.125f;
  std::optional<std::uint32_t> adaptive_loss_thresholds;
  Duration initial_rtt = std::chrono::milliseconds(333);
  std::uint16_t initial_mtu = 1200;
  std::uint16_t min_mtu = 1200;
  std::optional<MtuSearchConfig> mtu_discovery = MtuSearchConfig{};
  bool pad_to_mtu = false;
  std::optional<AckFrequencyPolicy> ack_frequency;
  std::uint32_t persistent_congestion_threshold = 3;
  std::optional<Duration> keep_alive_interval;
  std::size_t crypto_buffer_size = 16384;
  bool allow_spin = true;
  std::optional<std::size_t> datagram_receive_buffer_size = 1250000;
  std::size_t datagram_send_buffer_size = 1048576;
  std::shared_ptr<const congestion::ControllerFactory> congestion_controller_factory = default_controller_factory();
  bool enable_segmentation_offload = true;

  // The plain defaults, with Cubic (initial window 12000); the same as a value-initialised one.
  static TransportConfig defaults();
  // The defaults with adaptive loss thresholds (exponent 3).
  static TransportConfig new_adaptive();
  void set_congestion_controller_factory(std::shared_ptr<const congestion::ControllerFactory> factory) {
    congestion_controller_factory = std::move(factory);
  }
};

struct ClientConfig {
  std::shared_ptr<const TransportConfig> transport;
  std::shared_ptr<const crypto::CryptoClientConfig> crypto;
  std::shared_ptr<NewTokenStore> token_store;
  std::shared_ptr<const std::function<ConnectionId()>> initial_dst_cid_provider;
  std::uint32_t version = 1;

  static ClientConfig make(std::shared_ptr<const crypto::CryptoClientConfig> crypto);
};

struct EndpointConfig {
  std::shared_ptr<const MacKey> reset_key;
  VarInt max_udp_payload_size = VarInt::from_u32(1472);
  std::shared_ptr<const std::function<std::unique_ptr<CidGenerator>()>> connection_id_generator_factory;
  std::vector<std::uint32_t> supported_versions;
  bool grease_quic_bit = true;
  Duration min_reset_interval = std::chrono::milliseconds(20);
  // A fixed seed of the endpoint's random generator (tests); none: the crypto random source.
  std::optional<std::array<std::uint8_t, 32>> rng_seed;

  // A fresh 64-byte reset key from the crypto random source.
  static EndpointConfig defaults();
  static EndpointConfig make(std::shared_ptr<const MacKey> reset_key);
};

// Whether a new ACK_FREQUENCY frame is due, and the delay it requests.
struct AckFrequencyRequest {
  Duration max_ack_delay;
};
// `held` is the delay the connection's ACK-frequency state holds; `last_requested` the delay of
// the last ACK_FREQUENCY frame sent (none yet: a frame is due).
std::optional<AckFrequencyRequest> ack_frequency_due(const AckFrequencyPolicy& policy, Duration rtt, Duration held,
                                                     std::optional<Duration> last_requested,
                                                     std::optional<Duration> peer_min_ack_delay);

}  // namespace quic::core
