// The frames of one packet, in the order that decides who wins the room of a full packet:
// acknowledgements and control frames first, handshake data next, then stream control frames,
// connection IDs, datagrams, tokens, and stream data last.
#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"
#include "quic/core/frame_encode.h"
#include "quic/core/frame_type.h"
#include "quic/core/token.h"
#include "quic/core/varint.h"

namespace quic::core {
namespace {

namespace log = common::log;

// The ACK-delay exponent of the ACK frames this side sends (the transport parameter's default).
constexpr unsigned kAckDelayExponent = 3;
// More non-ack-eliciting packets than this since the last ACK make one due.
constexpr std::uint64_t kLazyAckThreshold = 10;
// Size bounds: a frame of the kind starts only while the packet has more room than this.
constexpr std::size_t kPathFrameBound = 9;
constexpr std::size_t kCryptoBound = 17;
constexpr std::size_t kNewCidBound = 54;
constexpr std::size_t kRetireCidBound = 9;
constexpr std::size_t kDatagramBound = 9;
constexpr std::size_t kMaxCryptoChunk = 16383;
constexpr std::uint64_t kVarIntMax = (std::uint64_t{1} << 62) - 1;

bool has_room(const std::vector<std::uint8_t>& buffer, std::size_t bound, std::size_t max_size) {
  return buffer.size() + bound < max_size;
}

ControlFrameQueue& record(PacketContents& contents) {
  if (!contents.retransmittable_frames) contents.retransmittable_frames.emplace();
  return *contents.retransmittable_frames;
}

std::uint64_t micros(Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us > 0 ? static_cast<std::uint64_t>(us) : 0;
}

}  // namespace

void Connection::write_ack_frame(Instant now, SpaceId id, PacketContents& contents, std::vector<std::uint8_t>& buffer) {
  PacketSpace& s = space(id);
  const ArrayRangeSet& ranges = s.pending_acks.ranges;
  check(!ranges.empty(), "ACK frame without ranges");
  contents.acked_up_to = ranges.max()->end - 1;
  const std::uint64_t delay_us =
      s.pending_acks.largest_received_at ? micros(congestion::since(now, *s.pending_acks.largest_received_at)) : 0;
  const std::optional<EcnCounts> ecn = receiving_ecn ? std::optional<EcnCounts>(s.ecn_counters) : std::nullopt;
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, fmt::format("ACK {}, Delay = {}us", ranges.debug_string(), delay_us));
  }
  frame::encode_ack(delay_us >> kAckDelayExponent, ranges, ecn, buffer);
  counters.frame_tx.acks = congestion::sat_add(counters.frame_tx.acks, 1);
}

PacketContents Connection::fill_packet(Instant now, SpaceId id, std::vector<std::uint8_t>& buffer, std::size_t max_size,
                                       std::uint64_t pn) {
  PacketSpace& s = space(id);
  FrameStats& sent = counters.frame_tx;
  const bool data = id == SpaceId::Data;
  const bool zero_rtt = data && !s.keys;
  PacketContents contents;

  // 1. A long run of non-ack-eliciting packets is acknowledged without waiting for a timer.
  if (s.pending_acks.non_ack_eliciting_since_last_ack > kLazyAckThreshold) s.pending_acks.immediate_ack_required = true;

  // 2. HANDSHAKE_DONE
  if (!zero_rtt && s.pending.handshake_done) {
    s.pending.handshake_done = false;
    varint::encode(FrameType::HANDSHAKE_DONE.value, buffer);
    record(contents).handshake_done = true;
    sent.count_handshake_done();
  }
  // 3. PING
  if (s.ping_pending) {
    s.ping_pending = false;
    log::trace(kConnectionTarget, "PING");
    varint::encode(FrameType::PING.value, buffer);
    contents.unretransmittable = true;
    sent.ping = congestion::sat_add(sent.ping, 1);
  }
  // 4. IMMEDIATE_ACK
  if (s.immediate_ack_pending) {
    s.immediate_ack_pending = false;
    log::trace(kConnectionTarget, "IMMEDIATE_ACK");
    varint::encode(FrameType::IMMEDIATE_ACK.value, buffer);
    contents.unretransmittable = true;
    sent.immediate_ack = congestion::sat_add(sent.immediate_ack, 1);
  }
  // 5. ACK: when one is due, and in any packet that goes anyway while an ack-eliciting packet
  // waits for its acknowledgement, so that the ACK the delayed-acknowledgement timer or the next
  // packet would make due needs no packet of its own (a ping-pong's reply carries it). A 0-RTT
  // packet carries none.
  const bool ack_owed = s.pending_acks.immediate_ack_required || s.pending_acks.ack_eliciting_since_last_ack > 0;
  if (!zero_rtt && ack_owed && !s.pending_acks.ranges.empty()) {
    write_ack_frame(now, id, contents, buffer);
  }
  // 6. ACK_FREQUENCY
  if (s.pending.ack_frequency) {
    s.pending.ack_frequency = false;
    check(config->ack_frequency.has_value(), "ACK_FREQUENCY queued without ACK-frequency settings");
    const AckFrequencyPolicy& policy = *config->ack_frequency;
    const std::uint64_t sequence = ack_frequency.next_sequence;
    ack_frequency.next_sequence = std::min(sequence + 1, kVarIntMax);
    // The lower bound wins over crossed bounds: the peer cannot acknowledge sooner than its minimum.
    const Duration lower = peer_params.min_ack_delay
                               ? Duration(std::chrono::microseconds(peer_params.min_ack_delay->value()))
                               : Duration{0};
    const Duration upper = std::max<Duration>(path.rtt.current(), std::chrono::milliseconds(25));
    const Duration requested =
        std::max(std::min(policy.max_ack_delay.value_or(ack_frequency.peer_max_ack_delay), upper), lower);
    const std::uint64_t requested_us = std::min(micros(requested), kVarIntMax);
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, "ACK_FREQUENCY", {{"max_ack_delay", fmt::format("{}us", requested_us)}});
    }
    varint::encode(FrameType::ACK_FREQUENCY.value, buffer);
    varint::encode(sequence, buffer);
    varint::encode(policy.ack_eliciting_threshold, buffer);
    varint::encode(requested_us, buffer);
    varint::encode(policy.reordering_threshold, buffer);
    record(contents).ack_frequency = true;
    path.congestion->on_ack_frequency(policy.ack_eliciting_threshold.value(), requested);
    ack_frequency.in_flight = AckFrequencyState::InFlight{pn, requested};
    sent.ack_frequency = congestion::sat_add(sent.ack_frequency, 1);
  }
  // 7. PATH_CHALLENGE: every Data packet carries it while the path is being validated.
  if (data && has_room(buffer, kPathFrameBound, max_size) && path.challenge) {
    path.challenge_pending = false;
    contents.unretransmittable = true;
    contents.needs_padding = true;
    if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, fmt::format("PATH_CHALLENGE {:08x}", *path.challenge));
    varint::encode(FrameType::PATH_CHALLENGE.value, buffer);
    put_uint_be(*path.challenge, 8, buffer);
    sent.path_challenge = congestion::sat_add(sent.path_challenge, 1);
  }
  // 8. PATH_RESPONSE for the current remote; others leave in datagrams of their own.
  if (data && has_room(buffer, kPathFrameBound, max_size)) {
    if (const auto* latest = path_responses.latest(); latest && latest->remote == path.remote) {
      const std::uint64_t token = path_responses.pop_latest().token;
      contents.unretransmittable = true;
      contents.needs_padding = true;
      if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, fmt::format("PATH_RESPONSE {:08x}", token));
      varint::encode(FrameType::PATH_RESPONSE.value, buffer);
      put_uint_be(token, 8, buffer);
      sent.path_response = congestion::sat_add(sent.path_response, 1);
    }
  }
  // 9. CRYPTO
  while (!zero_rtt && has_room(buffer, kCryptoBound, max_size) && !s.pending.crypto.empty()) {
    frame::Crypto chunk = std::move(s.pending.crypto.front());
    s.pending.crypto.erase(s.pending.crypto.begin());
    const std::size_t room = max_size - buffer.size() - 1 - varint::size(chunk.offset) - 2;
    const std::size_t len = std::min({chunk.data.size(), kMaxCryptoChunk, room});
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, fmt::format("CRYPTO: off {} len {}", chunk.offset, len));
    }
    frame::encode_crypto(chunk.offset, chunk.data.span().first(len), buffer);
    sent.crypto = congestion::sat_add(sent.crypto, 1);
    record(contents).crypto.push_back(frame::Crypto{chunk.offset, chunk.data.slice(0, len)});
    if (len < chunk.data.size()) {
      s.pending.crypto.insert(s.pending.crypto.begin(),
                              frame::Crypto{chunk.offset + len, chunk.data.slice(len, chunk.data.size())});
    }
  }
  // 10. RESET_STREAM, STOP_SENDING, MAX_DATA, MAX_STREAM_DATA, MAX_STREAMS
  if (data) streams.fill_control_frames(buffer, s.pending, contents.retransmittable_frames, sent, max_size);
  // 11. NEW_CONNECTION_ID, the most recently queued first
  while (has_room(buffer, kNewCidBound, max_size) && !s.pending.new_cids.empty()) {
    IssuedConnectionId issued = std::move(s.pending.new_cids.back());
    s.pending.new_cids.pop_back();
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, "NEW_CONNECTION_ID", {{"sequence", issued.sequence}, {"id", issued.id.hex()}});
    }
    frame::encode_new_connection_id(issued.sequence, local_cids.retire_prior_to(), issued.id, issued.reset_token, buffer);
    record(contents).new_cids.push_back(std::move(issued));
    sent.new_connection_id = congestion::sat_add(sent.new_connection_id, 1);
  }
  // 12. RETIRE_CONNECTION_ID, the most recently queued first
  while (has_room(buffer, kRetireCidBound, max_size) && !s.pending.retire_cids.empty()) {
    const std::uint64_t sequence = s.pending.retire_cids.back();
    s.pending.retire_cids.pop_back();
    if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, "RETIRE_CONNECTION_ID", {{"sequence", sequence}});
    varint::encode(FrameType::RETIRE_CONNECTION_ID.value, buffer);
    varint::encode(sequence, buffer);
    record(contents).retire_cids.push_back(sequence);
    sent.retire_connection_id = congestion::sat_add(sent.retire_connection_id, 1);
  }
  // 13. DATAGRAM, oldest first, until one does not fit
  if (data) {
    bool wrote = false;
    while (has_room(buffer, kDatagramBound, max_size) && datagrams.write(buffer, max_size)) {
      sent.datagram = congestion::sat_add(sent.datagram, 1);
      contents.unretransmittable = true;
      wrote = true;
    }
    // A sender refused for lack of room may try again.
    if (wrote && datagrams.take_unblocked()) events.push_back(Event{Event::DatagramRoomAvailable{}});
  }
  // 14. NEW_TOKEN (a server's), the most recently queued first; a token binds to the address.
  while (!s.pending.new_tokens.empty()) {
    const auto* server = std::get_if<SideState::Server>(&side.kind);
    check(server != nullptr, "NEW_TOKEN frames should not be enqueued by clients");
    const SocketAddress remote = s.pending.new_tokens.back();
    s.pending.new_tokens.pop_back();
    // A server without a token key has no token to give.
    if (remote != path.remote || !server->server_config || !server->server_config->token_key) continue;
    const ServerConfig& settings = *server->server_config;
    AddressToken token{AddressToken::Validation{remote.ip, settings.time_source->now()}, {}};
    rng.fill(token.nonce);
    const std::vector<std::uint8_t> sealed = token::encode(token, *settings.token_key);
    const std::size_t frame_size = 1 + varint::size(sealed.size()) + sealed.size();
    if (buffer.size() + frame_size >= max_size) {
      s.pending.new_tokens.push_back(remote);
      break;
    }
    varint::encode(FrameType::NEW_TOKEN.value, buffer);
    varint::encode(sealed.size(), buffer);
    buffer.insert(buffer.end(), sealed.begin(), sealed.end());
    record(contents).new_tokens.push_back(remote);
    sent.new_token = congestion::sat_add(sent.new_token, 1);
  }
  // 15. STREAM
  if (data) {
    contents.stream_frames = streams.fill_stream_frames(buffer, max_size, config->send_fairness);
    sent.stream = congestion::sat_add(sent.stream, contents.stream_frames.size());
  }
  return contents;
}

}  // namespace quic::core
