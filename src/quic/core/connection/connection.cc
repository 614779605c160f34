#include "quic/core/connection/connection.h"

#include <algorithm>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"

namespace quic::core {
namespace {

namespace log = common::log;
constexpr std::string_view kTarget = "quic::core::connection";

// A routine key update is due this many packets before the new key's confidentiality limit.
constexpr std::uint64_t kKeyUpdateMargin = 10000;

SideState side_state(SideArgs& args) {
  if (auto* client = std::get_if<ClientSide>(&args)) {
    Bytes token;
    if (client->token_store) {
      if (auto stored = client->token_store->take(client->server_name)) token = std::move(*stored);
    }
    return SideState{SideState::Client{std::move(token), client->token_store, client->server_name}};
  }
  return SideState{SideState::Server{std::get<ServerSide>(args).server_config}};
}

std::shared_ptr<const TransportConfig> transport_or_default(std::shared_ptr<const TransportConfig> config) {
  return config ? std::move(config) : std::make_shared<const TransportConfig>(TransportConfig::defaults());
}

}  // namespace

std::string_view debug_string(Timer timer) {
  static constexpr std::array<std::string_view, kTimerCount> kNames{
      "LossDetection", "Idle", "Close", "KeyDiscard", "PathValidation", "KeepAlive", "Pacing", "PushNewCid",
      "MaxAckDelay"};
  return kNames[static_cast<std::size_t>(timer)];
}

std::optional<Instant> TimerTable::next() const {
  std::optional<Instant> earliest;
  for (const auto& d : deadlines_) {
    if (d && (!earliest || *d < *earliest)) earliest = d;
  }
  return earliest;
}

const Bytes& SideState::initial_token() const {
  static const Bytes kEmpty;
  if (auto* client = std::get_if<Client>(&kind)) return client->token;
  return kEmpty;
}

Connection::Connection(ConnectionStart&& start)
    : side(side_state(start.side)),
      endpoint_config(std::move(start.endpoint_config)),
      config(transport_or_default(std::move(start.transport_config))),
      version(start.version),
      rng(start.rng_seed),
      allow_mtud(start.allow_mtu_discovery),
      local_ip(start.local_ip),
      path(PathState::make(start.remote, start.allow_mtu_discovery, std::nullopt, 0, start.now, *config)),
      spaces{PacketSpace(start.now), PacketSpace(start.now), PacketSpace(start.now)},
      crypto(std::move(start.tls)),
      handshake_cid(start.local_cid),
      rem_handshake_cid(start.remote_cid),
      initial_dst_cid(start.initial_dst_cid),
      streams(side.side(), config->max_concurrent_bidi_streams.value(), config->max_concurrent_uni_streams.value(),
              config->send_window, config->receive_window.value(), config->stream_receive_window.value()),
      rem_cids(start.remote_cid),
      state{State::Handshake{HandshakeState{side.side() == Side::Server, {}, std::nullopt}}} {
  check(crypto != nullptr, "connection without a TLS session");
  space(SpaceId::Initial).keys = crypto->initial_keys(initial_dst_cid, side.side());
  // The generator's draws come in this order: key phase size, spin bit, first skipped number.
  key_phase_size = rng.uniform(10, 1000);
  if (config->allow_spin) spin_enabled = rng.next_u32() < 0xE0000000u;
  packet_number_filter = PacketNumberSkipper(rng);
  if (config->max_idle_timeout && config->max_idle_timeout->value() != 0) {
    idle_timeout = std::chrono::milliseconds(config->max_idle_timeout->value());
  }
  if (config->adaptive_loss_thresholds) {
    for (auto& s : spaces) s.loss_thresholds = LossThresholds{config->packet_threshold, *config->adaptive_loss_thresholds};
  }
}

void Connection::request_key_update() {
  if (!state.is_established()) {
    log::debug(kTarget, "ignoring forced key update in illegal state");
    return;
  }
  if (prev_crypto) {
    log::debug(kTarget, "ignoring redundant forced key update");
    return;
  }
  update_keys(std::nullopt, false);
}

void Connection::update_keys(std::optional<std::pair<std::uint64_t, Instant>> end_packet, bool remote) {
  log::trace(kTarget, "executing key update");
  auto following = crypto->next_one_rtt_keys();
  check(following.has_value() && next_crypto.has_value(), "only called for `Data` packets");
  PacketSpace& data = space(SpaceId::Data);
  check(data.keys.has_value(), "only called for `Data` packets");
  key_phase_size = congestion::sat_sub(next_crypto->local->confidentiality_limit(), kKeyUpdateMargin);
  crypto::KeyPair<crypto::PacketKey> previous = std::move(data.keys->packet);
  data.keys->packet = std::move(*next_crypto);
  next_crypto = std::move(*following);
  prev_crypto = PreviousKeys{std::move(previous), end_packet, remote};
  data.sent_with_keys = 0;
  key_phase = !key_phase;
}

void Connection::close_with(Instant, frame::Close reason) {
  if (state.is_closed()) return;
  state.kind = State::Closed{std::move(reason)};
  close_to_current_remote = true;
}

void Connection::abort_with_error(ConnectionError e) {
  const bool was_drained = state.is_drained();
  timers.stop_all();
  error = std::move(e);
  state.kind = State::Drained{};
  if (!was_drained) endpoint_events.push_back(EndpointNotice{EndpointNotice::Drained{}});
}

void Connection::reset_idle_timer(Instant now, SpaceId s) {
  ++idle_timer_resets.count;
  idle_timer_resets.last_now = now;
  idle_timer_resets.last_space = s;
}

void Connection::arm_loss_detection_timer(Instant now) {
  ++loss_timer_arms.count;
  loss_timer_arms.last_now = now;
}

std::optional<std::size_t> Connection::datagram_max_size() const {
  std::size_t tag = 16;
  if (const auto& data = space(SpaceId::Data).keys) {
    tag = data->packet.local->tag_len();
  } else if (zero_rtt_crypto) {
    tag = zero_rtt_crypto->packet->tag_len();
  }
  std::optional<std::uint64_t> peer_limit;
  if (peer_params.max_datagram_frame_size) peer_limit = peer_params.max_datagram_frame_size->value();
  return DatagramQueues::max_size(peer_limit, path.mtud.current_mtu, rem_cids.active().size(), tag);
}

}  // namespace quic::core
