/*
 * Builds a connection from the endpoint's start data, feeds it datagrams and issued IDs, hands out
 * notices and events, and closes it. Input enters through handle_event, and its effects collect in
 * shared state: timers, pending frames, stream state and two event queues. The owner then drains
 * these queues through next_endpoint_event and poll. A local close arms a close timer and stays
 * Closed, while kill goes straight to Drained and leaves an error for poll to report. Both first
 * run close_common, which stops the timers.
 */
#include "quic/core/connection/connection.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// Copies the shared pointers out of `args` instead of moving them, because the constructor reads
// start.side again for the ID count, the preferred address and the validation flag.
SideState side_state(SideArgs& args) {
  if (auto* client = std::get_if<ClientSide>(&args)) {
    Bytes token;
    if (client->token_store) {
      // Without a store, or with nothing stored for this server name, the token stays empty.
      if (auto stored = client->token_store->take(client->server_name)) token = std::move(*stored);
    }
    return SideState{SideState::Client{std::move(token), client->token_store, client->server_name}};
  }
  return SideState{SideState::Server{std::get<ServerSide>(args).server_config}};
}

std::shared_ptr<const TransportConfig> transport_or_default(std::shared_ptr<const TransportConfig> config) {
  // The result is never null, which lets the constructor dereference `config` without a check.
  return config ? std::move(config) : std::make_shared<const TransportConfig>(TransportConfig::defaults());
}

const CidGenerator& generator_of(const ConnectionStart& start) {
  // Runs inside the constructor's initializer list, before `local_cids` asks the generator for its
  // ID length and lifetime; a check in the constructor body would come too late.
  check(start.cid_generator != nullptr, "connection started without a connection-ID generator");
  return *start.cid_generator;
}

// The handshake's local IDs: the first, and on a server the preferred address's.
std::uint64_t initial_cid_count(const SideArgs& args) {
  const auto* server = std::get_if<ServerSide>(&args);
  return server && server->preferred_address_cid ? 2 : 1;
}

}  // namespace

const Bytes& SideState::initial_token() const {
  // A static, because the function returns a reference and a local object would be gone by then.
  static const Bytes kEmpty;
  if (auto* client = std::get_if<Client>(&kind)) return client->token;
  return kEmpty;
}

// Members are initialised in the order the class declares them, so `side` and `config` must stay
// declared before `path`, `streams` and `state`, whose initializers read them. The body then needs
// the TLS session and installs the Initial keys before a client writes its first handshake data.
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
      initial_rem_cid(start.remote_cid),
      streams(side.side(), config->max_concurrent_bidi_streams.value(), config->max_concurrent_uni_streams.value(),
              config->send_window, config->receive_window.value(), config->stream_receive_window.value()),
      rem_cids(start.remote_cid),
      local_cids(generator_of(start).cid_len(), generator_of(start).cid_lifetime(), start.now,
                 initial_cid_count(start.side)),
      state{State::Handshake{HandshakeState{side.side() == Side::Server, {}, std::nullopt}}} {
  check(crypto != nullptr, "connection without a TLS session");
  space(SpaceId::Initial).keys = crypto->initial_keys(initial_dst_cid, side.side());
  // The generator's draws come in this order: key phase size, spin bit, first skipped number.
  key_phase_size = rng.uniform(10, 1000);
  // The threshold is 7/8 of the 32-bit range, so about seven connections in eight get the spin
  // bit. With allow_spin off nothing is drawn, and the packet number skipper gets the earlier
  // value.
  if (config->allow_spin) spin_enabled = rng.next_u32() < 0xE0000000u;
  packet_number_filter = PacketNumberSkipper(rng);
  // An absent value and an explicit 0 both mean no idle timeout.
  if (config->max_idle_timeout && config->max_idle_timeout->value() != 0) {
    idle_timeout = std::chrono::milliseconds(config->max_idle_timeout->value());
  }
  if (config->adaptive_loss_thresholds) {
    // Each space gets its own thresholds object, so the spaces can adapt independently from the
    // same starting values.
    for (auto& s : spaces) s.loss_thresholds = LossThresholds{config->packet_threshold, *config->adaptive_loss_thresholds};
  }

  // A client knows its server's address; a server only after a valid Retry token.
  if (const auto* server = std::get_if<ServerSide>(&start.side)) preferred_address_sent = server->preferred_address_cid.has_value();
  if (side.side() == Side::Client) {
    path.validated = true;
  } else if (std::get<ServerSide>(start.side).address_validated) {
    path.validated = true;
    const auto& server = std::get<SideState::Server>(side.kind).server_config;
    const std::uint32_t tokens = server ? server->validation_token_count : 0;
    // Queues one entry per token, all for the same address: a count of 2 leaves path.remote in the
    // list twice.
    for (std::uint32_t i = 0; i < tokens; ++i) space(SpaceId::Data).pending.new_tokens.push_back(path.remote);
  }

  if (side.side() == Side::Client) {
    write_crypto();
    prepare_early_data();
  }
}

std::unique_ptr<Connection> make_connection(ConnectionStart&& start) {
  return std::make_unique<Connection>(std::move(start));
}

// ---- events from the endpoint --------------------------------------------------------------

void Connection::handle_event(ConnectionInput input) {
  if (auto* d = std::get_if<ConnectionInput::Datagram>(&input.kind)) {
    on_datagram(std::move(d->datagram));
    return;
  }
  auto& issued = std::get<ConnectionInput::IssuedCids>(input.kind);
  on_issued_cids(std::move(issued.ids), issued.now);
}

// False on a client and on a server without a configuration; on_datagram then drops whatever
// arrives from an address other than the current path's.
bool Connection::remote_may_migrate() const {
  const auto* server = std::get_if<SideState::Server>(&side.kind);
  return server && server->server_config && server->server_config->migration;
}

void Connection::on_datagram(RoutedDatagram datagram) {
  const Instant now = datagram.now;
  if (datagram.remote != path.remote && !remote_may_migrate()) {
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, fmt::format("discarding packet from unrecognized peer {}", datagram.remote));
    }
    return;
  }
  // Received bytes may lift the amplification limit, which stopped the loss-detection timer.
  const bool was_blocked = anti_amplification_blocked();
  // Measured before handle_packet, which is given the packet by move. Coalesced packets count as
  // one datagram, but their bytes are added separately below.
  const std::size_t first_len = datagram.first.len();
  received_datagram_size = first_len + (datagram.rest ? datagram.rest->size() : 0);
  counters.udp_rx.datagrams = congestion::sat_add(counters.udp_rx.datagrams, 1);
  counters.udp_rx.bytes = congestion::sat_add(counters.udp_rx.bytes, first_len);

  handle_packet(now, datagram.remote, datagram.ecn, std::move(datagram.first));
  // The path that is current now: receiving may have switched it.
  path.total_recvd = congestion::sat_add(path.total_recvd, first_len);

  if (datagram.rest) {
    counters.udp_rx.bytes = congestion::sat_add(counters.udp_rx.bytes, datagram.rest->size());
    handle_coalesced_remainder(now, datagram.remote, datagram.ecn, std::move(*datagram.rest));
  }
  // Uses the state saved before receipt, since the bytes just counted may already have lifted the
  // limit. If it was not blocked, the timer was not stopped for that reason and needs no restart
  // here.
  if (was_blocked) set_loss_detection_timer(now);
}

void Connection::on_issued_cids(std::vector<IssuedConnectionId> ids, Instant now) {
  local_cids.add_issued(ids, now);
  auto& new_cids = space(SpaceId::Data).pending.new_cids;
  // Appended in reverse: IDs 4, 5, 6 are queued as 6, 5, 4, which leaves the first issued at the
  // back.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) new_cids.push_back(*it);
  const auto armed = timers.get(Timer::PushNewCid);
  // A deadline still ahead is kept. At now = 100, a timer armed for 150 stays, while one armed for
  // 100 is replaced by the next expiry or stopped when there is none.
  if (!armed || *armed <= now) {
    if (auto at = local_cids.next_expiry()) {
      timers.set(Timer::PushNewCid, *at);
    } else {
      timers.stop(Timer::PushNewCid);
    }
  }
}

// ---- events to the endpoint and the application --------------------------------------------

std::optional<EndpointNotice> Connection::next_endpoint_event() {
  if (endpoint_events.empty()) return std::nullopt;
  EndpointNotice notice = std::move(endpoint_events.front());
  endpoint_events.pop_front();
  return notice;
}

// Queued events go first, then stream notices; the error is looked at only when both have nothing,
// so a caller must poll until none to see it.
std::optional<Event> Connection::poll() {
  settle_never_first_packetized();
  if (!events.empty()) return events.pop_front();
  if (auto notice = streams.poll_notice(!streams.admission_active())) return Event{Event::Stream{*notice}};
  if (error) {
    Event lost{Event::ConnectionLost{std::move(*error)}};
    // Moving the value out leaves the optional engaged, so without this reset every later poll
    // would report the loss again.
    error.reset();
    return lost;
  }
  return std::nullopt;
}

ConnectionStats Connection::stats() const {
  // Works on a copy: the live path values go into the snapshot and `counters` stays unchanged.
  ConnectionStats snapshot = counters;
  snapshot.path.rtt = path.rtt.current();
  snapshot.path.cwnd = path.congestion->window();
  snapshot.path.current_mtu = path.mtud.current_mtu;
  return snapshot;
}

SendStream Connection::send_stream(StreamId id) {
  // A bidirectional stream passes on either side; a unidirectional one only has a sending half on
  // the side that opened it.
  check(id.dir() == Dir::Bi || id.initiator() == side.side(), "id.dir() == Dir::Bi || id.initiator() == self.side.side()");
  settle_never_first_packetized();
  // The closed flag is evaluated when the handle is made, so take a fresh handle after the state
  // may have changed.
  return SendStream(streams, space(SpaceId::Data).pending, id, state.is_closed());
}

RecvStream Connection::recv_stream(StreamId id) {
  check(id.dir() == Dir::Bi || id.initiator() != side.side(), "id.dir() == Dir::Bi || id.initiator() != self.side.side()");
  settle_never_first_packetized();
  return RecvStream(streams, space(SpaceId::Data).pending, id);
}

// ---- close and drain -------------------------------------------------------------------------

void Connection::close(Instant now, VarInt error_code, Bytes reason) {
  close_inner(now, frame::Close{frame::ApplicationClose{error_code, std::move(reason)}});
}

void Connection::close_inner(Instant now, frame::Close reason) {
  // The first close wins: a later one neither replaces the reason nor restarts the close timer.
  if (state.is_closed()) return;
  close_common();
  // Must follow close_common, whose stop_all would otherwise clear this timer too.
  set_close_timer(now);
  close_to_current_remote = true;
  state.kind = State::Closed{std::move(reason)};
}

void Connection::close_common() {
  // The admission block is finalised once; a connection that never activated admission has none.
  if (streams.admission) streams.close_accounting();
  log::trace(kConnectionTarget, "connection closed");
  timers.stop_all();
}

void Connection::drain() {
  if (state.is_drained()) return;  // the endpoint hears of it exactly once
  state.kind = State::Drained{};
  endpoint_events.push_back(EndpointNotice{EndpointNotice::Drained{}});
}

// Unlike close_inner, it has no guard against a closed state and arms no close timer. The error
// waits for poll, while drain queues the endpoint's Drained notice unless that was already sent.
void Connection::kill(ConnectionError e) {
  close_common();
  error = std::move(e);
  drain();
}

std::optional<std::size_t> Connection::datagram_max_size() const {
  // Tag length assumed until keys exist; 1-RTT keys take precedence over 0-RTT keys.
  std::size_t tag = 16;
  if (const auto& data = space(SpaceId::Data).keys) {
    tag = data->packet.local->tag_len();
  } else if (zero_rtt_crypto) {
    tag = zero_rtt_crypto->packet->tag_len();
  }
  std::optional<std::uint64_t> peer_limit;
  if (peer_params.max_datagram_frame_size) peer_limit = peer_params.max_datagram_frame_size->value();
  // The result follows the current MTU, the length of the active remote ID and the keys in use, so
  // it can change during the connection and should not be cached. An unset `peer_limit` means the
  // peer's parameters gave no datagram frame size.
  return DatagramQueues::max_size(peer_limit, path.mtud.current_mtu, rem_cids.active().size(), tag);
}

}  // namespace quic::core
