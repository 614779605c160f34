// Peer-session control delivery: one control payload (as a rule an encoded "VLPS" frame) from a
// registered local identity to a peer over a verified circuit. One call waits (at most the
// circuit manager's setup margin, 10 s at most) for a route, resolves the route's first-hop relay
// connection, makes sure the circuit's session is authenticated, encrypts the payload to the
// peer, wraps it in a routed block mined at command 37's difficulty and writes it on a fresh
// unidirectional stream to the first relay. It waits for no answer.
//
//   peer_sessions::ControlContext context{.manager = manager, .routes = routes};
//   auto sent = co_await peer_sessions::control(context, local, peer, frame, ControlExchange::AwaitsReply);
//   if (!sent) fail(sent.error().text());   // "Peer session transport failed: ..."
//
// What the relay connection does (its session circuit, the stream) and what the network manager
// knows of routes and first hops reach the control through ControlRoutes and ControlFirstHop, so
// that the control can be driven and recorded. The identity registry, the evidence ledger and the
// circuit manager are the manager's own. No lock is held across a wait; any number of controls
// may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "common/rt/clock.h"
#include "relay_lib/crypto/asymmetric/asymmetric.h"
#include "relay_lib/errors.h"
#include "relay_lib/pow/difficulty.h"
#include "relay_lib/pow/policy.h"
#include "relay_lib/transport/peer_authentication/peer_authentication.h"
#include "vantor_client_lib/client/owned_send.h"

namespace common::rt {
class Runtime;
}
namespace relay_lib::circuit {
class CircuitManager;
}
namespace vantor_client_lib::network {
class DeliveryTables;
}

namespace vantor_client_lib::network::peer_sessions {

using relay_lib::pow::difficulty::Difficulty;
using relay_lib::errors::PeerSessionError;

inline constexpr std::uint64_t kControlSizeAllowance = 60;
inline constexpr std::int32_t kControlStreamPriority = 1;

// AwaitsReply: a request of an exchange the local side drives, which leaves route evidence;
// Reply: the answer to a request the peer sent, which leaves none.
enum class ControlExchange : std::uint8_t { AwaitsReply = 0, Reply = 1 };
std::string_view name(ControlExchange exchange);  // "AwaitsReply", "Reply"

// The local identity's relay client on the first relay of the route's circuit.
class ControlFirstHop {
 public:
  virtual ~ControlFirstHop() = default;
  // The relay identity this connection authenticated; none before its first handshake.
  virtual std::optional<std::string> relay_identity() const = 0;
  // What the relay demands of this identity (relay_client::identity_slot_read): its assignment,
  // else the handshake's floor.
  virtual Difficulty assigned_difficulty() const = 0;
  virtual std::shared_ptr<relay_lib::circuit::CircuitManager> circuits() const = 0;
  virtual std::shared_ptr<const relay_lib::crypto::asymmetric::LocalSigningKey> signing() const = 0;
  // The runtime whose blocking pool mines the block.
  virtual common::rt::Runtime& runtime() const = 0;
  // The circuit's session authenticated (client::session::ensure_verified_circuit): its text on
  // failure.
  virtual boost::asio::awaitable<common::Result<void, std::string>> establish_session_circuit(std::string circuit_id) = 0;
  // The bytes on a fresh unidirectional stream of the connection at send priority 1, finished:
  // "Not connected" without a connection, else the QUIC layer's text.
  virtual boost::asio::awaitable<common::Result<void, std::string>> send_uni_payload(std::vector<std::uint8_t> bytes) = 0;
};

// What the network manager knows of routes and first hops for the control.
class ControlRoutes {
 public:
  virtual ~ControlRoutes() = default;
  // A circuit from the local identity to the target sized for `size` bytes, or why none.
  virtual common::Result<std::string, std::string> build_identity_route(std::string_view local, std::string_view target,
                                                                       std::uint64_t size) = 0;
  // Asks for the local identity's routes to be refreshed; nothing comes back.
  virtual void refresh_identity_circuits(std::string_view local) = 0;
  // The circuit's first hop over a connection the local identity is authenticated on, or the
  // text of why not.
  virtual common::Result<std::shared_ptr<ControlFirstHop>, std::string> resolve_first_hop(const std::string& circuit_id,
                                                                                         std::string_view local) = 0;
};

// The route wait's view of the circuit manager and the network manager's routes, for one local
// identity toward one target at one size (the controls' and the live send's).
class ControlRouteSource final : public client::owned_send::RouteSource {
 public:
  ControlRouteSource(relay_lib::circuit::CircuitManager& circuits, ControlRoutes& routes, std::string_view local,
                     std::string_view target, std::uint64_t size)
      : circuits_(circuits), routes_(routes), local_(local), target_(target), size_(size) {}
  common::rt::Clock::Duration setup_margin() const override;
  common::rt::Notify::Waiter subscribe_state_change() override;
  common::Result<std::string, std::string> build_identity_route() override {
    return routes_.build_identity_route(local_, target_, size_);
  }
  void request_route() override { routes_.refresh_identity_circuits(local_); }

 private:
  relay_lib::circuit::CircuitManager& circuits_;
  ControlRoutes& routes_;
  // The caller's texts: a source serves one route wait of the send that holds them.
  std::string_view local_, target_;
  std::uint64_t size_;
};

struct ControlContext {
  std::shared_ptr<DeliveryTables> manager;
  std::shared_ptr<ControlRoutes> routes;
  std::shared_ptr<common::rt::Clock> clock = common::rt::Clock::steady();  // the route wait's
};

// StateUnavailable at once when `local` is not registered; every later failure is Transport
// with the failing step's text (the last route error seen before the wait's deadline, the first
// hop's, "session circuit first hop is unavailable", "connected relay is not the session circuit
// first hop", the session circuit's, the key's, the encryption's, the rules', the preparation's,
// "peer session control changed circuits", the proof's, the stream's). A failure after an
// AwaitsReply control recorded its route evidence withdraws that record, unless a newer one
// replaced it. On success the circuit's use counter is raised by one.
boost::asio::awaitable<common::Result<void, PeerSessionError>> control(ControlContext context, std::string local,
                                                                      std::string target,
                                                                      std::vector<std::uint8_t> payload,
                                                                      ControlExchange exchange);

// The identity text of the circuit's first relay (its path's second entry); none for a circuit
// that is unknown, draining or only the owner.
std::optional<std::string> first_relay_of(const relay_lib::circuit::CircuitManager& circuits, std::string_view circuit_id);

// The connection's relay must be the circuit's first relay: "session circuit first hop is
// unavailable" (no first relay), "connected relay is not the session circuit first hop".
common::Result<void, std::string> require_connected_first_hop(const ControlFirstHop& first_hop,
                                                                           std::string_view circuit_id);
// The same check for a connection whose relay identity is `connected` (none when unknown), with
// the circuit's first relay compared where it is kept.
common::Result<void, std::string> require_first_relay(const relay_lib::circuit::CircuitManager& circuits,
                                                      std::string_view circuit_id,
                                                      std::optional<std::string_view> connected);

// What a control's block is mined at: command 37's requirement raised to what the relay
// assigned. The one place that asks the rules for it.
common::Result<Difficulty, relay_lib::pow::policy::PowClaimError> control_difficulty(
    const relay_lib::pow::policy::PowPolicy& rules, const Difficulty& assigned);

// The peer authentication's transport for one local identity: each request frame as an
// AwaitsReply control.
class ControlRequests final : public relay_lib::transport::peer_authentication::ControlTransport {
 public:
  ControlRequests(ControlContext context, std::string local) : context_(std::move(context)), local_(std::move(local)) {}
  boost::asio::awaitable<common::Result<void, PeerSessionError>> send(const std::string& peer,
                                                                    std::vector<std::uint8_t> frame) override;

 private:
  ControlContext context_;
  std::string local_;
};

}  // namespace vantor_client_lib::network::peer_sessions
