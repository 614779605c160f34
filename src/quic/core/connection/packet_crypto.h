// Opening a received packet, in two steps: Connection::decrypt_packet removes header protection
// (and notices a stateless reset); packet_crypto::unprotect expands the packet number, picks the
// packet key of the right key phase, opens the payload in place and checks the reserved bits and
// an incoming key update. Neither step changes the connection: the caller acts on the outcome.
//
//   auto head = connection.decrypt_packet(std::move(partial));
//   if (!head || !head->packet) return;   // dropped, or a reset candidate that did not decode
//   auto outcome = packet_crypto::unprotect(*head->packet, connection.spaces, connection.zero_rtt_crypto,
//                                           connection.key_phase, prev, next);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "quic/core/connection/spaces.h"
#include "quic/core/crypto/keys.h"
#include "quic/core/packet.h"
#include "quic/core/time.h"
#include "quic/core/transport_error.h"

namespace quic::core {

// The 1-RTT packet keys of the phase before the current one, kept until the key-discard timer.
struct PreviousKeys {
  crypto::KeyPair<crypto::PacketKey> keys;
  // The packet number and arrival time at which the update took effect; none until then.
  std::optional<std::pair<std::uint64_t, Instant>> end_packet;
  bool update_unacked = false;  // the peer started the update and it is not yet confirmed
};

namespace packet_crypto {

// What header unprotection yields for a packet it did not drop.
struct HeaderResult {
  std::optional<Packet> packet;  // none: did not decode, but may be a stateless reset
  bool stateless_reset = false;  // the packet ends with the peer's reset token
};

struct DecryptResult {
  std::uint64_t number = 0;
  bool outgoing_key_update_acked = false;
  bool incoming_key_update = false;
  friend bool operator==(const DecryptResult&, const DecryptResult&) = default;
};
// Retry and Version Negotiation: nothing to open.
struct Unprotected {
  friend bool operator==(Unprotected, Unprotected) = default;
};
// The payload did not open: ignored, nothing is said to the peer.
struct Dropped {
  friend bool operator==(Dropped, Dropped) = default;
};
using Outcome = std::variant<Unprotected, DecryptResult, Dropped, TransportError>;

// The payload is opened in place. `next` is the key pair of the following phase.
Outcome unprotect(Packet& packet, std::array<PacketSpace, 3>& spaces,
                  const std::optional<crypto::ZeroRttKeys>& zero_rtt, bool key_phase,
                  const std::optional<PreviousKeys>& previous,
                  const std::optional<crypto::KeyPair<crypto::PacketKey>>& next);

}  // namespace packet_crypto

}  // namespace quic::core
