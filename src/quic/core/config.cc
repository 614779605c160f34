#include "quic/core/config.h"

#include <algorithm>
#include <cmath>

#include "quic/core/congestion/cubic.h"

namespace quic::core {

std::shared_ptr<const congestion::ControllerFactory> default_controller_factory() {
  return std::make_shared<const congestion::CubicConfig>();
}

TransportConfig TransportConfig::defaults() { return TransportConfig{}; }

TransportConfig TransportConfig::new_adaptive() {
  TransportConfig c = defaults();
  c.adaptive_loss_thresholds = 3;
  return c;
}

ClientConfig ClientConfig::make(std::shared_ptr<const crypto::CryptoClientConfig> crypto) {
  ClientConfig c;
  c.transport = std::make_shared<const TransportConfig>(TransportConfig::defaults());
  c.crypto = std::move(crypto);
  c.token_store = std::make_shared<TokenMemoryCache>(TokenMemoryCache::kDefaultMaxServerNames,
                                                     TokenMemoryCache::kDefaultMaxTokensPerServer);
  c.initial_dst_cid_provider = std::make_shared<const std::function<ConnectionId()>>(
      [] { return RandomCidGenerator(ConnectionId::kMaxSize).generate_cid(); });
  return c;
}

EndpointConfig EndpointConfig::defaults() { return make(MacKey::generate()); }

EndpointConfig EndpointConfig::make(std::shared_ptr<const MacKey> reset_key) {
  EndpointConfig c;
  c.reset_key = std::move(reset_key);
  c.connection_id_generator_factory = std::make_shared<const std::function<std::unique_ptr<CidGenerator>()>>(
      []() -> std::unique_ptr<CidGenerator> { return std::make_unique<KeyedCidGenerator>(); });
  c.supported_versions = {0x00000001, 0xff00001d, 0xff00001e, 0xff00001f, 0xff000020, 0xff000021, 0xff000022};
  return c;
}

std::optional<AckFrequencyRequest> ack_frequency_due(const AckFrequencyPolicy& policy, Duration rtt, Duration held,
                                                     std::optional<Duration> last_requested,
                                                     std::optional<Duration> peer_min_ack_delay) {
  const Duration lower = peer_min_ack_delay.value_or(Duration{0});
  const Duration upper = std::max<Duration>(rtt, std::chrono::milliseconds(25));
  // When the peer's minimum lies above the upper bound, the peer's minimum wins.
  const Duration target = std::max(std::min(policy.max_ack_delay.value_or(held), upper), lower);
  if (last_requested) {
    const float ratio = static_cast<float>(target.count()) / static_cast<float>(last_requested->count());
    if (!(std::fabs(ratio - 1.0f) > 0.2f)) return std::nullopt;
  }
  return AckFrequencyRequest{target};
}

}  // namespace quic::core
