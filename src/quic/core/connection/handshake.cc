// Packets of the handshake: a client's Retry and Version Negotiation, the switch to the peer's
// chosen connection ID, the frames Initial and Handshake packets may carry, the authentication of
// the connection IDs in the peer's transport parameters and the step to Established (RFC 9000
// sections 6, 7, 12.4 and 17.2, RFC 9001 sections 4 and 5.2).
#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// A Retry payload is the token and the 16-byte integrity tag.
constexpr std::size_t kRetryTagSize = 16;

// The helpers below report a bare TransportError; each failure they return to
// process_handshake_packet or on_handshake_complete is wrapped here into a ConnectionError.
std::unexpected<ConnectionError> fail(TransportError e) { return std::unexpected(ConnectionError::transport(std::move(e))); }

TransportError illegal_in_handshake(FrameType ty) {
  return TransportError::PROTOCOL_VIOLATION("illegal frame type in handshake").with_frame(ty);
}

void mismatched_cid(const ConnectionId& expected, const ConnectionId& got) {
  if (log::enabled(log::Level::Debug, kConnectionTarget)) {
    log::debug(kConnectionTarget, fmt::format("discarding packet with mismatched remote CID: {} != {}", expected.hex(), got.hex()));
  }
}

}  // namespace

// Dropped packets return success just as handled ones do, so the result tells the caller only
// whether an error came up.
common::Result<void, ConnectionError> Connection::process_handshake_packet(Instant now, const SocketAddress& remote,
                                                                         std::optional<std::uint64_t> number,
                                                                         Packet packet) {
  const Header& header = packet.header;
  if (std::holds_alternative<Header::Retry>(header.kind)) return on_retry(now, packet);

  if (const auto* h = std::get_if<Header::Long>(&header.kind); h && h->kind == LongHeaderKind::Handshake) {
    // The source ID must be the one fixed by the first Initial or by a Retry. A packet with
    // another ID is dropped before its payload can change any state.
    if (h->src_cid != rem_handshake_cid) {
      mismatched_cid(rem_handshake_cid, h->src_cid);
      return {};
    }
    // Only the peer could open our Handshake keys' packets: its address is proven.
    if (!path.validated) {
      path.validated = true;
      if (const auto* server = std::get_if<SideState::Server>(&side.kind)) {
        const std::uint32_t tokens = server->server_config ? server->server_config->validation_token_count : 0;
        // The same address is queued once per token, because fill_packet seals each entry into a
        // NEW_TOKEN frame with its own nonce: a count of 2 gives two different tokens. This runs
        // only when path.validated turns true, so later Handshake packets add none.
        for (std::uint32_t i = 0; i < tokens; ++i) space(SpaceId::Data).pending.new_tokens.push_back(path.remote);
      }
    }
    if (auto r = process_early_payload(now, packet); !r) return fail(std::move(r.error()));
    // A CONNECTION_CLOSE makes process_early_payload set Draining and still return success.
    // Without this check the code below could overwrite that state with Established.
    if (state.is_closed()) return {};
    if (crypto->is_handshaking()) {
      log::trace(kConnectionTarget, "handshake ongoing");
      return {};
    }
    return on_handshake_complete(now);
  }

  if (const auto* h = std::get_if<Header::Initial>(&header.kind)) {
    // std::get throws in any other state, so Initial packets may get here only during the
    // handshake. The reference must not be used after process_early_payload, which may replace
    // state.kind.
    auto& handshake = std::get<State::Handshake>(state.kind).state;
    // The first Initial from the peer fixes its connection ID and later ones must repeat it.
    // initial_rem_cid is kept for apply_peer_params, which compares it with the ID the peer states
    // in its transport parameters.
    if (!handshake.remote_cid_set) {
      if (log::enabled(log::Level::Trace, kConnectionTarget)) {
        log::trace(kConnectionTarget, fmt::format("switching remote CID to {}", h->src_cid.hex()));
      }
      rem_cids.replace_initial(h->src_cid);
      rem_handshake_cid = h->src_cid;
      initial_rem_cid = h->src_cid;
      handshake.remote_cid_set = true;
    } else if (h->src_cid != rem_handshake_cid) {
      mismatched_cid(rem_handshake_cid, h->src_cid);
      return {};
    }
    // Read before the payload, since handling it can raise highest_space. Comparing before and
    // after makes the server's step below run only for the packet that leaves the Initial space,
    // so the peer's parameters are not applied again by a later Initial.
    const SpaceId before = highest_space;
    if (auto r = process_early_payload(now, packet); !r) return fail(std::move(r.error()));
    // A server that read the client's first flight has its Handshake keys and the client's
    // transport parameters.
    if (side.side() == Side::Server && before == SpaceId::Initial && highest_space != SpaceId::Initial &&
        state.is_handshake()) {
      auto params = take_peer_params();
      if (!params) return fail(std::move(params.error()));
      if (auto r = apply_peer_params(*params); !r) return fail(std::move(r.error()));
      request_initial_cids(now);
      prepare_early_data();
    }
    return {};
  }

  if (const auto* h = std::get_if<Header::Long>(&header.kind); h && h->kind == LongHeaderKind::ZeroRtt) {
    // The number must be present here, as it is dereferenced unchecked. header and h refer into
    // packet, so neither may be read after the move.
    auto r = process_payload(now, remote, *number, std::move(packet));
    if (!r) return fail(std::move(r.error()));
    return {};
  }

  if (std::holds_alternative<Header::VersionNegotiation>(header.kind)) {
    // Version Negotiation carries no authentication, so it is heeded only while at most one
    // authenticated packet has been counted.
    if (total_authenticated_packets > 1) return {};
    const auto payload = packet.payload.span();
    // Each entry is a 32-bit big-endian version, so bytes 00 00 00 01 read as 1. An incomplete
    // tail is ignored: 10 bytes give the entries at 0 and 4. If our own version is listed the
    // packet is dropped; an empty list ends in VersionMismatch.
    for (std::size_t i = 0; i + 4 <= payload.size(); i += 4) {
      const std::uint32_t listed = std::uint32_t{payload[i]} << 24 | std::uint32_t{payload[i + 1]} << 16 |
                                   std::uint32_t{payload[i + 2]} << 8 | std::uint32_t{payload[i + 3]};
      if (listed == version) return {};
    }
    log::debug(kConnectionTarget, "remote doesn't support our version");
    return std::unexpected(ConnectionError::of(ConnectionError::Kind::VersionMismatch));
  }
  return {};  // short headers were dropped before
}

common::Result<void, ConnectionError> Connection::on_retry(Instant now, const Packet& packet) {
  if (side.side() == Side::Server) return fail(TransportError::PROTOCOL_VIOLATION("client sent Retry"));
  const auto& retry = std::get<Header::Retry>(packet.header.kind);
  // A payload of exactly 16 bytes would be a tag with an empty token and is discarded. The size
  // test also keeps the subtraction that cuts off the tag further down from wrapping. Validation
  // needs the connection ID in use before the Retry, so it must precede replace_initial.
  if (total_authenticated_packets > 1 || packet.payload.size() <= kRetryTagSize ||
      !crypto->is_valid_retry(rem_cids.active(), packet.header_data.span(), packet.payload.span())) {
    log::trace(kConnectionTarget, "discarding invalid Retry");
    return {};
  }
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, fmt::format("retrying with CID {}", retry.src_cid.hex()));
  }
  auto& handshake = std::get<State::Handshake>(state.kind).state;
  // Moved out now because state.kind is replaced at the end of this method, which destroys the
  // handshake state that holds it.
  Bytes client_hello = handshake.client_hello ? std::move(*handshake.client_hello) : Bytes{};
  handshake.client_hello.reset();
  retry_src_cid = retry.src_cid;
  rem_cids.replace_initial(retry.src_cid);
  rem_handshake_cid = retry.src_cid;

  // The first Initial reached the server: it is settled, not lost.
  if (auto first = space(SpaceId::Initial).take(0)) settle_acked_packet(now, SpaceId::Initial, 0, std::move(*first));
  // Packet numbers continue across a Retry instead of starting over: if only packet 0 was sent,
  // the new space begins at 1. The value has to be read before the space is replaced.
  const std::uint64_t next_number = space(SpaceId::Initial).next_packet_number;
  discard_space(now, SpaceId::Initial);
  PacketSpace fresh(now);
  fresh.keys = crypto->initial_keys(retry.src_cid, side.side());
  fresh.next_packet_number = next_number;
  // The whole ClientHello is queued again at offset 0, so new handshake data must follow it: after
  // 300 bytes the next offset is 300. The size is taken before the bytes are moved into the queue.
  fresh.crypto_offset = client_hello.size();
  // The new space has to be given its adaptive thresholds again; without them
  // loss_detection::rule_of falls back to the fixed rule.
  if (config->adaptive_loss_thresholds) {
    fresh.loss_thresholds = LossThresholds{config->packet_threshold, *config->adaptive_loss_thresholds};
  }
  fresh.pending.crypto.push_back(frame::Crypto{0, std::move(client_hello)});
  space(SpaceId::Initial) = std::move(fresh);

  // 0-RTT packets the server threw away: their frames and stream data go again.
  forget_zero_rtt_packets(true);
  streams.resend_zero_rtt_data();

  const auto payload = packet.payload.span();
  // The token is all but the tag: a payload of 80 bytes yields a token of 64.
  std::get<SideState::Client>(side.kind).token = Bytes::copy_of(payload.first(payload.size() - kRetryTagSize));
  // Starting the handshake state over clears remote_cid_set, so the server's next Initial may
  // choose its connection ID once more.
  state.kind = State::Handshake{HandshakeState{false, Bytes{}, std::nullopt}};
  return {};
}

// The client reads and applies the peer's parameters only here. The server did so when it left the
// Initial space, so its branch just queues HANDSHAKE_DONE and drops the Handshake space.
common::Result<void, ConnectionError> Connection::on_handshake_complete(Instant now) {
  if (side.side() == Side::Client) {
    auto params = take_peer_params();
    if (!params) return fail(std::move(params.error()));
    if (zero_rtt_enabled) {
      // An unknown answer counts as a rejection. Streams, queued control frames and sent packets
      // of the early data are then all dropped, and passing false keeps the frames of those
      // packets from being queued again.
      if (!crypto->zero_rtt_accepted().value_or(false)) {
        log::debug(kConnectionTarget, "0-RTT rejected");
        accepted_0rtt = false;
        streams.discard_zero_rtt_streams();
        space(SpaceId::Data).pending = ControlFrameQueue{};
        forget_zero_rtt_packets(false);
      } else {
        accepted_0rtt = true;
        // peer_params still holds the remembered values here, so the comparison must come before
        // apply_peer_params adopts the new ones.
        if (auto r = TransportParameters::validate_resumption(*params, peer_params); !r) return fail(std::move(r.error()));
      }
    }
    if (params->stateless_reset_token) {
      endpoint_events.push_back(EndpointNotice{EndpointNotice::ResetTokenChanged{path.remote, *params->stateless_reset_token}});
    }
    if (auto r = apply_peer_params(*params); !r) return fail(std::move(r.error()));
    request_initial_cids(now);
  } else {
    space(SpaceId::Data).pending.handshake_done = true;
    discard_space(now, SpaceId::Handshake);
  }
  events.push_back(Event{Event::Connected{}});
  state.kind = State::Established{};
  log::trace(kConnectionTarget, "established");
  return {};
}

// An error from the crypto layer and parameters that never came are separate cases: the first is
// passed on, the second becomes transport_parameters_missing.
common::Result<TransportParameters, TransportError> Connection::take_peer_params() const {
  auto params = crypto->peer_transport_parameters();
  if (!params) return std::unexpected(std::move(params.error()));
  if (!*params) return std::unexpected(TransportError::transport_parameters_missing());
  return std::move(**params);
}

// Call it after apply_peer_params, since it reads the peer's limit. One ID is already in use: a
// limit of 2 asks for 1 and a limit of 20 for 7. A preferred address brings an ID of its own and
// takes one more off.
void Connection::request_initial_cids(Instant now) {
  if (local_cids.cid_len() == 0) return;
  // The reader guarantees a limit of at least 2.
  std::uint64_t count = std::min<std::uint64_t>(peer_params.active_connection_id_limit.value(), 8) - 1;
  if (preferred_address_sent && count > 0) --count;
  endpoint_events.push_back(EndpointNotice{EndpointNotice::NeedCids{now, count}});
}

// Empties the Data space of sent packets, so it is valid only while all of them are 0-RTT. With
// keep_frames their control frames are queued again; stream data is not, which is why on_retry
// also calls resend_zero_rtt_data.
void Connection::forget_zero_rtt_packets(bool keep_frames) {
  PacketSpace& data = space(SpaceId::Data);
  const std::uint64_t first_counted = data.first_counted_packet;
  ControlFrameQueue owed;
  data.take_all([&](std::uint64_t pn, SentPacketRecord& record) {
    // The controller counted only the ack-eliciting packets of the current path.
    if (record.path_generation == path.generation && pn >= first_counted && record.ack_eliciting && record.size != 0) {
      path.congestion->on_inflight_removed(record.size, pn, SpaceId::Data);
    }
    remove_from_flight(record);
    if (keep_frames && record.frames.retransmittable_frames) owed.merge(std::move(*record.frames.retransmittable_frames));
  });
  if (keep_frames) data.pending.merge(std::move(owed));
}

// Any header other than Initial is taken as Handshake, so callers pass only these two kinds.
// Frames take effect one by one, and those before a bad frame are not undone.
common::Result<void, TransportError> Connection::process_early_payload(Instant now, const Packet& packet) {
  const SpaceId id = std::holds_alternative<Header::Initial>(packet.header.kind) ? SpaceId::Initial : SpaceId::Handshake;
  if (packet.payload.empty()) return std::unexpected(TransportError::PROTOCOL_VIOLATION("packet payload is empty"));
  bool ack_eliciting = false;
  frame::Iter it(packet.payload);
  while (auto item = it.next()) {
    if (!*item) return std::unexpected(item->error().to_transport_error());
    const frame::Frame& f = **item;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    counters.frame_rx.count(f);
    const FrameType ty = frame::type_of(f);
    if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, "frame", {{"ty", to_string(ty)}});
    if (const auto* crypto_frame = std::get_if<frame::Crypto>(&f)) {
      ack_eliciting = true;
      if (auto r = read_crypto(id, *crypto_frame); !r) return r;
    } else if (const auto* ack = std::get_if<frame::Ack>(&f)) {
      if (auto r = on_ack_received(now, id, *ack); !r) return r;
    } else if (const auto* close = std::get_if<frame::Close>(&f)) {
      // Only the transport form may travel without end-to-end protection (RFC 9000 section 12.4).
      const auto* transport = std::get_if<frame::ConnectionClose>(&close->close);
      if (!transport) return std::unexpected(illegal_in_handshake(ty));
      error = ConnectionError::closed(*transport);
      state.kind = State::Draining{};
      // Frames after the close are ignored, and neither an ACK nor crypto data is prepared.
      return {};
    } else if (std::holds_alternative<frame::Ping>(f)) {
      ack_eliciting = true;
    } else {
      return std::unexpected(illegal_in_handshake(ty));
    }
  }
  // Early packets are acknowledged without delay: PADDING with a PING sets this, an ACK alone does
  // not.
  if (ack_eliciting) space(id).pending_acks.immediate_ack_required = true;
  write_crypto();
  return {};
}

// Both sides check the peer's source ID; the client also checks its original destination ID and
// the Retry's ID. Nothing is adopted unless all of them match.
common::Result<void, TransportError> Connection::apply_peer_params(const TransportParameters& params) {
  bool authentic = params.initial_source_connection_id == initial_rem_cid;
  if (side.side() == Side::Client) {
    authentic = authentic && params.original_destination_connection_id == initial_dst_cid &&
                params.retry_source_connection_id == retry_src_cid;
  }
  if (!authentic) return std::unexpected(TransportError::TRANSPORT_PARAMETER_ERROR("CID authentication failure"));
  adopt_peer_params(params);
  return {};
}

}  // namespace quic::core
