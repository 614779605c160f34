// The relays' notices to this client: membership (JOINED 25, LEFT 26, RECONNECTED 27) and the
// relay's report that it cannot reach a peer (RELAY_ERROR 31). A notice counts only when the
// relay of the delivering connection signed it and it did not travel over a circuit; a repeat
// within 5 s acts once; what it changes goes to the route graph, the peer sessions and the
// circuits, and what happened to the diagnostics and the application's events. RECONNECTED
// resets a peer's sessions at most once per 10 s. A RELAY_ERROR that names one of the client's own
// identities announces that identity to the relay again, on the connection it came by.
//
//   receiver::control::handle_relay_event({.manager = manager, .apply_relay_error = applier},
//                                         kind, block_bytes, {.signer = s, .connection_relay = r, .routed = false});
//
// Text a relay wrote (a node's address) is shown with control characters and ill-formed bytes
// escaped. `peer_last_seen` keeps at most 4,096 nodes; a new one beyond that evicts the oldest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "vantor_client_lib/network/membership.h"

namespace relay_lib::circuit {
class CircuitManager;
}

namespace vantor_client_lib::network {
class NetworkManager;
class RelayTable;
}

namespace vantor_client_lib::network::receiver::control {

inline constexpr std::size_t kMaxPeerLastSeen = 4'096;

// What the circuit manager made of a RELAY_ERROR payload.
struct RelayErrorOutcome {
  enum class Kind : std::uint8_t { Routed, RelayMismatch, Stale, Malformed, Applied };
  Kind kind = Kind::Malformed;
  std::string peer{};  // Applied: the unreachable peer
  std::size_t quarantined = 0;
};
using RelayErrorApplier = std::function<RelayErrorOutcome(relay_lib::circuit::CircuitManager&, const SenderContext&,
                                                          std::span<const std::uint8_t>)>;

// The circuit manager's check and quarantine of a RELAY_ERROR, in the terms above: the applier the
// relay task passes.
RelayErrorOutcome apply_relay_error(relay_lib::circuit::CircuitManager& circuits, const SenderContext& sender,
                                    std::span<const std::uint8_t> payload);

struct NoticeContext {
  std::shared_ptr<NetworkManager> manager;
  // Checks and applies a RELAY_ERROR; none: such notices are dropped as malformed.
  RelayErrorApplier apply_relay_error = nullptr;
};

// Kinds other than 25 to 27 and 31 have no effect.
void handle_relay_event(const NoticeContext& context, std::uint16_t kind, std::span<const std::uint8_t> payload,
                        const SenderContext& sender);

// Records the node as seen now; false when it was seen within the last 60 s (no new line).
bool record_peer_seen(RelayTable& manager, const std::string& node);

}  // namespace vantor_client_lib::network::receiver::control
