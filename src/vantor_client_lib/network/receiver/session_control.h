// The relay network's own traffic to this client among the envelopes of a relay stream: session
// control frames, told apart by their command. Peer-session controls (37) addressed to a local
// identity are opened for it and answered by a response task; the relay's bandwidth updates (20),
// membership notices and relay errors (25 to 27, 31) and circuit verification responses (36) are
// checked and acted on. A control frame is never passed on as data; every refusal is one
// diagnostic line ("SESSION DROP: ...", "SECURITY: ...").
//
//   auto verified = envelope::verify_signed(bytes, {.before_proof = true});
//   if (verified && receiver::handle_session_control(manager, verified->envelope, bytes, {&client, views}))
//     continue;                       // consumed; otherwise the envelope is data
//
// The envelope has passed `envelope::verify_signed` (its signer, signature and command binding):
// nothing here checks a signature of the envelope itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "common/sharded_map.h"
#include "relay_lib/access_control.h"
#include "relay_lib/schema/wire_envelope.h"
#include "vantor_client_lib/network/peer_sessions/open_control.h"
#include "vantor_client_lib/network/peer_sessions/response.h"
#include "vantor_client_lib/network/receiver/control/relay_event.h"

namespace vantor_client_lib::client {
struct RelayClient;
}
namespace vantor_client_lib::network {
class NetworkManager;
struct IdentityView;
}  // namespace vantor_client_lib::network

namespace vantor_client_lib::network::receiver {

inline constexpr std::uint16_t kBandwidthUpdateCommand = 20;
inline constexpr std::uint16_t kCircuitVerificationResponseCommand = 36;

// The connection a frame arrived on: its relay client (whose identity slot the channel handshake
// fixed) and the views of the local identities on it (the receive context of endpoint lookups).
struct ControlConnection {
  const client::RelayClient* client = nullptr;
  const common::ShardedMap<std::string, IdentityView>* views = nullptr;
};

// What the handling calls beyond the manager; the defaults are the relay client's own.
struct SessionControlCalls {
  using Open = std::function<common::Result<std::optional<std::vector<std::uint8_t>>, common::Error>(
      const peer_sessions::ReceivingEndpoint&, const relay_lib::schema::wire_envelope::EnvelopeView&,
      const relay_lib::access_control::AccessControl&)>;
  Open open = nullptr;  // none: peer_sessions::open_control
  // The answer's send; none: a Reply control over the manager's own routes, bounded on its clock.
  std::optional<peer_sessions::ResponseSender> respond = std::nullopt;
  control::RelayErrorApplier apply_relay_error = control::apply_relay_error;
  // Runs between the endpoint lookup of a peer-session control and its second registry lookup.
  std::function<void()> after_endpoint_lookup = nullptr;
};

// True when the envelope was a control frame (consumed, whatever came of it); false when it is
// data (no command, or a command that is no session control). `raw` is the envelope's bytes.
bool handle_session_control(const std::shared_ptr<NetworkManager>& manager,
                            const relay_lib::schema::wire_envelope::EnvelopeView& envelope,
                            std::span<const std::uint8_t> raw, const ControlConnection& connection,
                            const SessionControlCalls& calls = {});

}  // namespace vantor_client_lib::network::receiver
