// The receive step of one packet: header protection off, stateless reset noticed, payload opened
// with the keys of its space and key phase, failed openings counted against the integrity limit,
// duplicates dropped, the packet booked as authenticated and processed by the connection's state;
// an error on the way becomes the terminal error (RFC 9000 sections 10.2 and 10.3, RFC 9001
// sections 5 and 6).
#include <bit>

#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// A long header that is not Handshake is 0-RTT, which shares the Data space with 1-RTT: both use
// one number sequence and one duplicate window.
SpaceId space_of(const Header& header) {
  if (const auto* l = std::get_if<Header::Long>(&header.kind)) {
    return l->kind == LongHeaderKind::Handshake ? SpaceId::Handshake : SpaceId::Data;
  }
  if (std::holds_alternative<Header::Short>(header.kind)) return SpaceId::Data;
  return SpaceId::Initial;  // Initial, and the Retry and Version Negotiation of the handshake
}

// process_decrypted_packet relies on this before it dereferences the packet number.
bool has_number(const Header& header) {
  return !std::holds_alternative<Header::Retry>(header.kind) &&
         !std::holds_alternative<Header::VersionNegotiation>(header.kind);
}

}  // namespace

void Connection::handle_packet(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                               PartialDecode partial) {
  // Taken before the packet acts, so that step 13 can tell a state entered now from one held
  // already and does its one-time work once.
  const bool was_closed = state.is_closed();
  const bool was_drained = state.is_drained();

  // 1. Header protection, and the stateless-reset test on the bytes as they arrived.
  auto head = decrypt_packet(std::move(partial), spaces, zero_rtt_crypto, peer_params.stateless_reset_token);
  if (!head) return;
  // 2.
  counters.udp_rx.ios = congestion::sat_add(counters.udp_rx.ios, 1);
  // 3.
  if (head->packet && log::enabled(log::Level::Trace, kConnectionTarget)) {
    const Packet& p = *head->packet;
    log::trace(kConnectionTarget, fmt::format("got {} packet ({} bytes) from {} using id {}", debug_string(space_of(p.header)),
                                    p.header_data.size() + p.payload.size(), remote, p.header.dst_cid().hex()));
  }
  // 4. Before anything is opened: a handshake belongs to one address.
  if (state.is_handshake() && remote != path.remote) {
    log::debug(kConnectionTarget, "discarding packet with unexpected remote during handshake");
    // Returns before the payload is opened, so the packet touches neither the failure count nor
    // the duplicate window.
    return;
  }

  // 5. The payload.
  packet_crypto::Outcome outcome = packet_crypto::Dropped{};
  // head may hold no packet; outcome then stays Dropped, and the verdict looks at stateless_reset
  // before it looks at outcome.
  if (head->packet) {
    outcome = packet_crypto::unprotect(*head->packet, spaces, zero_rtt_crypto, key_phase, prev_crypto, next_crypto);
  }
  if (const auto* result = std::get_if<packet_crypto::DecryptResult>(&outcome)) {
    const SpaceId id = space_of(head->packet->header);
    // Only a 1-RTT packet carries a key phase: it is the one that confirms our update.
    const bool one_rtt = std::holds_alternative<Header::Short>(head->packet->header.kind);
    // The number and time of the confirming packet mark where the old keys end; the timer bounds
    // how long they are kept for late packets.
    if (result->outgoing_key_update_acked && one_rtt && prev_crypto) {
      prev_crypto->end_packet = std::pair{result->number, now};
      set_key_discard_timer(now, id);
    }
    // Keys rotate only after the packet has opened: a flipped key phase bit on a packet that fails
    // to open changes nothing here.
    if (result->incoming_key_update) {
      log::trace(kConnectionTarget, "key update authenticated");
      update_keys(std::pair{result->number, now}, true);
      set_key_discard_timer(now, id);
    }
  }

  // 6. The verdict.
  common::Result<void, ConnectionError> verdict;
  // Tested first, because a reset does not open as a packet and would otherwise count as an
  // authentication failure.
  if (head->stateless_reset) {
    log::debug(kConnectionTarget, "got stateless reset");
    verdict = std::unexpected(ConnectionError::of(ConnectionError::Kind::Reset));
  } else if (const auto* e = std::get_if<TransportError>(&outcome)) {
    log::warn(kConnectionTarget, "illegal packet: " + e->text());
    verdict = std::unexpected(ConnectionError::transport(*e));
  } else if (std::holds_alternative<packet_crypto::Dropped>(outcome)) {
    log::debug(kConnectionTarget, "failed to authenticate packet");
    authentication_failures = congestion::sat_add(authentication_failures, 1);
    const auto& keys = space(highest_space).keys;
    // One count serves the whole connection, whatever the space. With a limit of 100, failures 1
    // to 100 return here and the 101st becomes an error. Without keys in the highest space there
    // is no limit to compare with. The return also skips step 13, so a packet that fails to open
    // never prompts a close in reply.
    if (!keys || authentication_failures <= keys->packet.remote->integrity_limit()) return;
    verdict = std::unexpected(ConnectionError::transport(TransportError::AEAD_LIMIT_REACHED("integrity limit violated")));
  } else {
    // Holds a packet whenever control gets here: outcome leaves Dropped only through unprotect,
    // which runs on a packet.
    Packet& packet = *head->packet;
    const SpaceId id = space_of(packet.header);
    std::optional<std::uint64_t> number;
    if (const auto* result = std::get_if<packet_crypto::DecryptResult>(&outcome)) number = result->number;
    // 7.
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      if (number) {
        log::trace(kConnectionTarget, "recv", {{"space", debug_string(id)}, {"pn", *number}});
      } else {
        log::trace(kConnectionTarget, "recv", {{"space", debug_string(id)}});
      }
    }
    // 8.
    if (number && !space(id).dedup.insert(*number)) {
      log::debug(kConnectionTarget, "discarding possible duplicate packet");
      return;
    }
    const auto* short_header = std::get_if<Header::Short>(&packet.header.kind);
    if (auto* handshake = std::get_if<State::Handshake>(&state.kind)) {
      // 9.
      if (short_header) {
        log::trace(kConnectionTarget, "dropping short packet during handshake");
        // The packet stays unacknowledged, since observe_received_packet has not run; the peer
        // sends its contents again under a new number.
        return;
      }
      // 10.
      if (const auto* initial = std::get_if<Header::Initial>(&packet.header.kind);
          initial && side.side() == Side::Server &&
          !std::ranges::equal(initial->token.span(), handshake->state.expected_token.span())) {
        log::warn(kConnectionTarget, "discarding Initial with invalid retry token");
        return;
      }
    }
    // 11.
    if (state.is_handshake() || state.is_established()) {
      // Must come before the call below: short_header points into packet, which is moved from
      // there, and processing may change the state tested here. A closed connection skips this, so
      // its packets neither restart the idle timer nor get acknowledged.
      observe_received_packet(now, id, ecn, number, short_header && short_header->spin, short_header != nullptr);
    }
    verdict = process_decrypted_packet(now, remote, number, std::move(packet));
  }

  // 12.
  if (!verdict) enter_error_state(std::move(verdict.error()));

  // 13. Close bookkeeping.
  const bool entered_closed = !was_closed && state.is_closed();
  if (entered_closed) {
    close_common();
    // is_closed() can hold for a drained connection too, which has nothing left to wait for and
    // gets no close timer.
    if (!state.is_drained()) set_close_timer(now);
  }
  if (!was_drained && state.is_drained()) {
    drain();  // queues Drained unless a kill did already
    timers.stop(Timer::Close);
  }
  if (std::holds_alternative<State::Closed>(state.kind)) {
    // A close goes back for the packet that closed the connection, then ever more rarely, so that
    // a peer (or anyone who replays its packets) cannot keep us sending (RFC 9000 section 10.2.1).
    if (remote != path.remote) {
      close_to_current_remote = false;
    } else if (entered_closed) {
      close_to_current_remote = true;
    } else {
      closed_packets_received = congestion::sat_add(closed_packets_received, 1);
      // True at 1, 2, 4, 8 and so on: of the next eight packets from this address, the first,
      // second, fourth and eighth ask for a close, the others do not.
      if (std::has_single_bit(closed_packets_received)) close_to_current_remote = true;
    }
  }
}

// Records the error and picks the state that follows: Closed with a frame to send, or Draining or
// drained when none is to be sent. Step 13 of handle_packet compares the state after this call
// with the earlier one, so this has to run first.
void Connection::enter_error_state(ConnectionError e) {
  error = e;
  switch (e.kind) {
    case ConnectionError::Kind::VersionMismatch:
      state.kind = State::Draining{};
      return;
    case ConnectionError::Kind::Reset:
      drain();
      return;
    case ConnectionError::Kind::TransportError: {
      const TransportError& t = *e.transport_error();
      // Past the integrity limit the connection ends at once, without the Closed state and its
      // close frame.
      if (t.code == Code::AEAD_LIMIT_REACHED) {
        drain();
        return;
      }
      log::debug(kConnectionTarget, "closing connection due to transport error: " + t.text());
      state.kind = State::Closed{frame::Close{frame::ConnectionClose{t.code, t.frame, Bytes::copy_of(t.reason)}}};
      return;
    }
    case ConnectionError::Kind::ConnectionClosed:
      state.kind = State::Closed{frame::Close{std::get<frame::ConnectionClose>(e.payload)}};
      return;
    case ConnectionError::Kind::ApplicationClosed:
      state.kind = State::Closed{frame::Close{std::get<frame::ApplicationClose>(e.payload)}};
      return;
    case ConnectionError::Kind::TimedOut:
    case ConnectionError::Kind::LocallyClosed:
    case ConnectionError::Kind::CidsExhausted:
      return;  // never the outcome of a received packet
  }
}

common::Result<void, ConnectionError> Connection::process_decrypted_packet(Instant now, const SocketAddress& remote,
                                                                         std::optional<std::uint64_t> number,
                                                                         Packet packet) {
  if (state.is_handshake()) return process_handshake_packet(now, remote, number, std::move(packet));
  if (state.is_established()) {
    // A late Retry or Version Negotiation has no number, so this guard must precede the
    // dereference of number below.
    if (!has_number(packet.header)) {
      log::trace(kConnectionTarget, "discarding unexpected pre-handshake packet");
      return {};
    }
    if (space_of(packet.header) == SpaceId::Data) {
      auto r = process_payload(now, remote, *number, std::move(packet));
      if (!r) return std::unexpected(ConnectionError::transport(std::move(r.error())));
      return {};
    }
    // What remains are Initial and Handshake packets that arrive after the connection is
    // established.
    auto r = process_early_payload(now, packet);
    if (!r) return std::unexpected(ConnectionError::transport(std::move(r.error())));
    return {};
  }
  if (std::holds_alternative<State::Closed>(state.kind)) return process_closed_packet(packet);
  return {};  // draining or drained: nothing more is read
}

// A closed connection reads a packet only to learn whether the peer has closed too; other frames
// have no effect beyond the counters.
common::Result<void, ConnectionError> Connection::process_closed_packet(const Packet& packet) {
  if (packet.payload.empty()) {
    return std::unexpected(ConnectionError::transport(TransportError::PROTOCOL_VIOLATION("packet payload is empty")));
  }
  frame::Iter it(packet.payload);
  while (auto item = it.next()) {
    if (!*item) {
      log::debug(kConnectionTarget, "frame decoding error: " + item->error().text());
      continue;
    }
    const frame::Frame& f = **item;
    if (std::holds_alternative<frame::Padding>(f)) continue;
    counters.frame_rx.count(f);
    if (std::holds_alternative<frame::Close>(f)) {
      log::trace(kConnectionTarget, "draining");
      // Leaving Closed also stops the replies of step 13, which are made in that state alone.
      state.kind = State::Draining{};
      break;
    }
  }
  return {};
}

}  // namespace quic::core
