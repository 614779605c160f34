// CRYPTO data received from the peer, in order into the TLS session, and 0-RTT from a resumption
// ticket.
#include <fmt/format.h>

#include "common/log.h"
#include "common/result.h"
#include "quic/core/assert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

// Compares enumerator values, so SpaceId must list its spaces in handshake order.
bool earlier(SpaceId a, SpaceId b) { return static_cast<int>(a) < static_cast<int>(b); }

}  // namespace

// Checks the encryption level and the buffer bound before storing anything, then feeds the TLS
// session whatever has become contiguous.
common::Result<void, TransportError> Connection::read_crypto(SpaceId id, const frame::Crypto& frame) {
  // A server keeps expecting Handshake data even after its highest space became Data.
  SpaceId expected = SpaceId::Data;
  if (state.is_handshake()) expected = highest_space == SpaceId::Initial ? SpaceId::Initial : SpaceId::Handshake;
  ReceiveAssembler& buffer = space(id).crypto_stream;
  const std::uint64_t end = frame.offset + frame.data.size();  // both below 2^62
  // Retransmissions from an earlier space are tolerated if they end within what was already read.
  // With 300 bytes read, a frame covering 200 to 300 passes, while 250 to 350 is an error.
  if (earlier(id, expected) && end > buffer.read_offset()) {
    log::warn(kConnectionTarget, fmt::format("received new {} CRYPTO data when expecting {}", debug_string(id),
                                   debug_string(expected)));
    return std::unexpected(TransportError::PROTOCOL_VIOLATION("new data at unexpected encryption level"));
  }
  // Measured from the read offset to the frame's end, so a gap before the frame counts too. A pure
  // duplicate gives 0, where a plain subtraction would wrap.
  const std::uint64_t ahead = end > buffer.read_offset() ? end - buffer.read_offset() : 0;
  if (ahead > config->crypto_buffer_size) return std::unexpected(TransportError::CRYPTO_BUFFER_EXCEEDED(""));
  if (!buffer.insert(frame.offset, frame.data, frame.data.allocation_size())) {
    return std::unexpected(TransportError::INTERNAL_ERROR("too many gaps in crypto stream buffer"));
  }
  // Runs until no contiguous data is left; bytes behind a gap wait for a later frame to fill it.
  // One frame can therefore release several chunks.
  while (auto chunk = buffer.read(SIZE_MAX, true)) {
    if (log::enabled(log::Level::Trace, kConnectionTarget)) {
      log::trace(kConnectionTarget, fmt::format("consumed {} CRYPTO bytes", chunk->bytes.size()));
    }
    auto ready = crypto->read_handshake(chunk->bytes.span());
    // A TLS failure ends the loop at once, and the error goes to the caller.
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (*ready) events.push_back(Event{Event::HandshakeInfoReady{}});
  }
  return {};
}

// Turns on 0-RTT if the TLS session has keys for it. A client must first restore the server's
// remembered transport parameters, since it sends before the new ones arrive; a server skips that
// step.
void Connection::prepare_early_data() {
  auto keys = crypto->zero_rtt_keys();
  if (!keys) return;
  if (side.side() == Side::Client) {
    auto remembered = crypto->peer_transport_parameters();
    if (!remembered) {
      log::error(kConnectionTarget, fmt::format("session ticket has malformed transport parameters: {}", remembered.error().text()));
      // Returning here leaves the flag and the keys unset, so a bad ticket costs only 0-RTT.
      return;
    }
    // The outer result says whether parsing worked, the inner optional whether there were
    // parameters at all.
    check(remembered->has_value(), "crypto layer didn't supply transport parameters with ticket");
    TransportParameters params = std::move(**remembered);
    // What a client may not remember from an earlier connection (RFC 9000 section 7.4.1).
    params.initial_source_connection_id.reset();
    params.original_destination_connection_id.reset();
    params.retry_source_connection_id.reset();
    params.preferred_address.reset();
    params.stateless_reset_token.reset();
    params.min_ack_delay.reset();
    // These two go back to the protocol defaults, an exponent of 3 (ACK delays in units of 8
    // microseconds) and 25 ms, instead of being cleared.
    params.ack_delay_exponent = VarInt::from_u32(3);
    params.max_ack_delay = VarInt::from_u32(25);
    adopt_peer_params(params);
  }
  log::trace(kConnectionTarget, "0-RTT enabled");
  zero_rtt_enabled = true;
  // On a client, write_crypto drops these keys once the 1-RTT keys are installed.
  zero_rtt_crypto = std::move(*keys);
}

}  // namespace quic::core
