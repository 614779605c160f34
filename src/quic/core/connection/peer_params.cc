// The peer's transport parameters taken into the connection, and the packets coalesced behind
// the first one of a datagram (RFC 9000 sections 12.2 and 18.2).
#include <array>
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "quic/core/assert.h"
#include "quic/core/congestion/convert.h"
#include "quic/core/connection/connection.h"
#include "quic/core/connection/log_targets.h"

namespace quic::core {
namespace {

namespace log = common::log;

}  // namespace

// Returns the largest UDP payload the peer accepts, cut to 16 bits; MTU discovery gets the same
// value.
std::uint16_t Connection::adopt_peer_params(const TransportParameters& params) {
  streams.apply_peer_params(params);
  // A missing local limit goes in as 0, the value that stands for no idle timeout in RFC 9000
  // section 18.2.
  const std::uint64_t local_ms = config->max_idle_timeout ? config->max_idle_timeout->value() : 0;
  idle_timeout = negotiate_idle_timeout(local_ms, params.max_idle_timeout.value());
  if (log::enabled(log::Level::Trace, kConnectionTarget)) {
    log::trace(kConnectionTarget, idle_timeout ? fmt::format("negotiated max idle timeout Some({}ms)",
                                                   std::chrono::duration_cast<std::chrono::milliseconds>(*idle_timeout).count())
                                     : std::string("negotiated max idle timeout None"));
  }
  if (const auto& preferred = params.preferred_address) {
    // Sequence number 1, retire prior to 0: number 0 belongs to the connection ID of the handshake
    // (RFC 9000 section 5.1.1).
    auto inserted = rem_cids.insert(frame::NewConnectionId{1, 0, preferred->connection_id, preferred->stateless_reset_token});
    check(inserted.has_value(), "preferred address CID is the first received, and hence is guaranteed to be legal");
  }
  ack_frequency.peer_max_ack_delay = std::chrono::milliseconds(params.max_ack_delay.value());
  // From here on handle_packet tests arriving packets against this peer's stateless reset token.
  peer_params = params;
  // The parameter can exceed 16 bits, so it is capped before the cast: 65536 would otherwise wrap
  // to 0, while 1472 passes unchanged.
  const auto ceiling = static_cast<std::uint16_t>(std::min<std::uint64_t>(params.max_udp_payload_size.value(), 65535));
  path.mtud.on_peer_payload_limit(ceiling);
  return ceiling;
}

void Connection::handle_coalesced_remainder(Instant now, const SocketAddress& remote, std::optional<EcnCodepoint> ecn,
                                            Bytes remainder) {
  // All of the datagram counts towards the amplification allowance, decodable or not.
  path.total_recvd = congestion::sat_add(path.total_recvd, remainder.size());
  const std::array<std::uint32_t, 1> versions{version};
  while (!remainder.empty()) {
    auto parsed = PartialDecode::parse(std::move(remainder), local_cids.cid_len(), versions,
                                       endpoint_config->grease_quic_bit);
    // Without a readable header the end of this packet is unknown, so whatever follows it is given
    // up too; packets handled in earlier rounds stand.
    if (!parsed) {
      if (log::enabled(log::Level::Trace, kConnectionTarget)) log::trace(kConnectionTarget, "malformed header: " + parsed.error().text());
      return;
    }
    // This may close the connection; later packets of the datagram then meet the new state.
    handle_packet(now, remote, ecn, std::move(parsed->decode));
    if (!parsed->rest) return;
    remainder = std::move(*parsed->rest);
  }
}

}  // namespace quic::core
